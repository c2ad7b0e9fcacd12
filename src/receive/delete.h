// `vrel delete ID`: discards a waiting incoming transfer without receiving
// it, once the relay's copy shows it is addressed to one of the user's
// names.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "context/command_context.h"

namespace vrel {

// An envelope goes through DeleteTransfer (as the name it is addressed
// to), a streaming transfer through its acknowledgement; its partial files
// and lock in the download directory go too, unless another vrel process
// is receiving it (then nothing is done). The ID is recorded first, so that
// a relay serving it again is answered like a replay.
Status runDelete(CommandContext& ctx, const std::vector<std::string>& args);

}  // namespace vrel
