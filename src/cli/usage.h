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
void printHelp(TextSink& out);
// Writes "Vrel 1.0.1" and a line break to `out`.
void printVersion(TextSink& out);
// Writes the usage and options of `command` (a command word) to `out`;
// false when the word has no help of its own.
bool printCommandHelp(TextSink& out, std::string_view command);

// Returns at once on success; otherwise ends standard output (with the
// "error" record under -json), writes the error's text and a line break to
// ctx.err(), then `hint` on a line of its own when not empty, and ends the
// process with status 1.
void must(CommandContext& ctx, const Status& status, std::string_view hint = {});

}  // namespace vrel
