// The client profile: the default Vrel name.
#pragma once

#include <string>

#include "base/error.h"

namespace vrel {

// The default Vrel name; empty when there is no profile or no valid line.
Result<std::string> loadClientProfile();
// Rewrites profile.toml (mode 0600) with the name as the default.
Status saveClientProfile(const std::string& default_vrel_name);

}  // namespace vrel
