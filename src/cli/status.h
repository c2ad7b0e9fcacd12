// `vrel status`: a summary of the local installation, from local files only.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "context/command_context.h"

namespace vrel {

Status runStatus(CommandContext& ctx, const std::vector<std::string>& args);

}  // namespace vrel
