// `vrel names`: listing the local Vrel names and choosing the default.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vrel {

Status runNames(const std::vector<std::string>& args);
Status listNames();

}  // namespace vrel
