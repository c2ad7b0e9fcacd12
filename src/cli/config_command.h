// `vrel config`: showing the configuration, its file's path, and setting
// one key.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "context/command_context.h"

namespace vrel {

// With the arguments after "config": show, path or set. `set` rewrites the
// file and echoes "key = value" as stored; a failed command writes nothing.
Status runConfig(CommandContext& ctx, const std::vector<std::string>& args);

}  // namespace vrel
