// `vrel names`: listing the local Vrel names and choosing the default.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "context/command_context.h"

namespace vrel {

Status runNames(CommandContext& ctx, const std::vector<std::string>& args);
// The local names, the default marked, on ctx.output().
Status listNames(CommandContext& ctx);

}  // namespace vrel
