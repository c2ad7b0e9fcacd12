// Received bytes written to standard output (`get ID -o -`). A transfer is
// acknowledged only once its bytes left this process: each write is
// flushed and checked, and the end waits for the data to reach the disk
// when the output is a file (a pipe cannot be synced).
#pragma once

#include <cstdio>
#include <span>

#include "base/error.h"

namespace vrel {

// Writes and flushes; a closed pipe gives "write standard output: Broken
// pipe" (SIGPIPE is ignored while a transfer goes to standard output).
Status writeOutput(std::FILE* out, std::span<const std::uint8_t> data);
// Flushes, then syncs the output when it is a regular file.
Status finishOutput(std::FILE* out);

}  // namespace vrel
