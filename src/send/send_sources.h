// What `vrel send -f` names, expanded for a streaming send: a file stays as
// typed; a folder becomes every regular file beneath it, each with its path
// from the folder's parent (so the recipient gets a folder named like it),
// plus the folders that hold nothing sent.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "send/stream_state.h"

namespace vrel {

// Folders are walked in name order, depth first, never through a link;
// links, devices, sockets and pipes inside them are not sent, each named in
// one warning line handed to `warn`. A path that cannot be looked up stays as
// typed, for the checks that follow to report. Refused: a name inside a
// folder that a recipient would refuse (transfer/tree_path.h), two folders
// of the same name, and more files than one transfer holds.
// A warning line, with its line break.
using WarningSink = std::function<void(std::string_view)>;

Result<StreamSources> collectSendSources(const std::vector<std::string>& typed,
                                         const WarningSink& warn);

}  // namespace vrel
