// `vrel init`: creating a Vrel name (and, on first use, the Free account).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "context/command_context.h"

namespace vrel {

Status runInit(CommandContext& ctx, const std::vector<std::string>& args);

}  // namespace vrel
