// Naming received files: a sender's file name reduced to its last element,
// and the first free name in the download directory.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace vrel {

// Last path element of a sender-supplied name ("/" and "\" both separate,
// a volume prefix is dropped); nullopt when nothing usable is left
// (empty, only separators, or ".").
std::optional<std::string> reduceFileName(const std::string& name);
// dir/name, or dir/stem-N.ext for the first N that does not exist.
Result<std::string> uniqueDownloadPath(const std::string& dir, const std::string& name);

}  // namespace vrel
