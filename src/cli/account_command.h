// `vrel account`: status (refreshed from the relay), renew, upgrade and
// removal of the local account record.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "context/command_context.h"

namespace vrel {

Status runAccount(CommandContext& ctx, const std::vector<std::string>& args);

}  // namespace vrel
