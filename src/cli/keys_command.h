// `vrel keys`: the pinned keys of other Vrel names, and forgetting one when
// its owner really has a new key.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "context/command_context.h"

namespace vrel {

Status runKeys(CommandContext& ctx, const std::vector<std::string>& args);

}  // namespace vrel
