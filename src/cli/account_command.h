// `vrel account`: status (refreshed from the relay), renew, upgrade and
// removal of the local account record.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vrel {

Status runAccount(const std::vector<std::string>& args);

}  // namespace vrel
