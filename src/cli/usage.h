// The usage text, the version line and the front end's error exit.
#pragma once

#include "wire/version.h"

#include "base/error.h"

namespace vrel {

inline constexpr char kProductName[] = "Vrel";

// Writes the usage text to standard output.
void printHelp();
// Writes "Vrel 1.0.1" and a line break to standard output.
void printVersion();

// Returns at once on success; otherwise writes the error's text and a line
// break to standard error and ends the process with status 1.
void must(const Status& status);

}  // namespace vrel
