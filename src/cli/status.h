// `vrel status`: a summary of the local installation, from local files only.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vrel {

Status runStatus(const std::vector<std::string>& args);

}  // namespace vrel
