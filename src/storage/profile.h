// The client profile: the default Vrel name.
#pragma once

#include <string>

#include "base/error.h"
#include "storage/local_state.h"

namespace vrel {

// The default Vrel name; empty when there is no profile or no valid line.
Result<std::string> loadClientProfile(LocalState& local);
// Rewrites profile.toml (mode 0600) with the name as the default.
Status saveClientProfile(LocalState& local, const std::string& default_vrel_name);

}  // namespace vrel
