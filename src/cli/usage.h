// The usage text, the version line and the front end's error exit.
#pragma once

#include <cstdio>
#include <string_view>

#include "base/error.h"
#include "context/command_context.h"
#include "wire/version.h"

namespace vrel {

inline constexpr char kProductName[] = "Vrel";

// Writes the usage text to `out`.
void printHelp(std::FILE* out);
// Writes "Vrel 1.0.1" and a line break to `out`.
void printVersion(std::FILE* out);

// Returns at once on success; otherwise flushes ctx.out(), writes the
// error's text and a line break to ctx.err(), then `hint` on a line of its
// own when not empty, and ends the process with status 1.
void must(const CommandContext& ctx, const Status& status, std::string_view hint = {});

}  // namespace vrel
