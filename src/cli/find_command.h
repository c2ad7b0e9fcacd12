// `vrel find`: looking a Vrel name up on the relay.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "context/command_context.h"

namespace vrel {

Status runFind(CommandContext& ctx, const std::vector<std::string>& args);

}  // namespace vrel
