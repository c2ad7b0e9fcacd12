// `vrel list`, and the helpers the retrieving commands share with it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "context/command_context.h"

namespace vrel {

Status runList(CommandContext& ctx, const std::vector<std::string>& args);
// "2025-03-01 13:05" in local time, "-" for empty, the text itself when it
// is not an RFC 3339 time.
std::string formatTransferExpiration(const std::string& expires_at);

}  // namespace vrel
