// `vrel find`: looking a Vrel name up on the relay.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vrel {

Status runFind(const std::vector<std::string>& args);

}  // namespace vrel
