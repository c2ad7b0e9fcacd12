// The usage text, the version line and the front end's error exit.
#pragma once

#include <string_view>

#include "base/error.h"
#include "wire/version.h"

namespace vrel {

inline constexpr char kProductName[] = "Vrel";

// Writes the usage text to standard output.
void printHelp();
// Writes "Vrel 1.0.1" and a line break to standard output.
void printVersion();

// Returns at once on success; otherwise writes the error's text and a line
// break to standard error, then `hint` on a line of its own when not empty,
// and ends the process with status 1.
void must(const Status& status, std::string_view hint = {});

}  // namespace vrel
