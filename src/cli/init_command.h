// `vrel init`: creating a Vrel name (and, on first use, the Free account).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vrel {

Status runInit(const std::vector<std::string>& args);
Error handleInitServerError(const Error& err, const std::string& name);

}  // namespace vrel
