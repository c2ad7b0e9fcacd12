// Lexical path handling (no file system access).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrel {

// Collapses repeated separators, removes "." elements, resolves ".." against
// the element before it and drops any trailing separator; "" becomes ".".
std::string cleanPath(std::string_view path);
// Joins with "/" and cleans; empty elements are skipped.
std::string joinPath(std::string_view a, std::string_view b);
// Last element ("" for "", "/" for "/").
std::string baseName(std::string_view path);
// All but the last element, cleaned.
std::string dirName(std::string_view path);
// Absolute against the current working directory, cleaned; links untouched.
Result<std::string> absPath(std::string_view path);

}  // namespace vrel
