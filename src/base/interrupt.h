// What must happen when SIGINT or SIGTERM ends a run: a progress line
// erased, a last record written. Hooks run in the order they were added,
// inside the signal handler (so they may only call async-signal-safe
// functions), and then the signal ends the process as it would have without
// a handler, so the exit status still tells a script what happened.
#pragma once

namespace vrel {

using InterruptHook = void (*)(int signal);

// Adds `hook` (at most kMaxInterruptHooks in a run; more are ignored) and
// installs the handlers on first use.
inline constexpr int kMaxInterruptHooks = 4;
void onInterrupt(InterruptHook hook);

}  // namespace vrel
