// `vrel names`: listing the local Vrel names and choosing the default.
#pragma once

#include <string>
#include <vector>

#include <cstdio>

#include "base/error.h"
#include "context/command_context.h"

namespace vrel {

Status runNames(CommandContext& ctx, const std::vector<std::string>& args);
Status listNames(std::FILE* out = stdout);

}  // namespace vrel
