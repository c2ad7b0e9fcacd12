/*
 * Runs the registered hooks when SIGINT or SIGTERM arrives, then restores the default action and
 * raises the signal again.
 */
#include "base/interrupt.h"

#include <signal.h>

#include <atomic>

namespace vrel {
namespace {

std::atomic<InterruptHook> g_hooks[kMaxInterruptHooks];
std::atomic<int> g_count{0};

void handle(int signal) {
  const int n = g_count.load();
  for (int i = 0; i < n && i < kMaxInterruptHooks; ++i) {
    if (InterruptHook hook = g_hooks[i].load()) hook(signal);
  }
  // The signal is blocked while its handler runs, so the raise below takes effect on return.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  ::raise(signal);
}

}  // namespace

void onInterrupt(InterruptHook hook) {
  const int i = g_count.load();
  if (i >= kMaxInterruptHooks) return;
  g_hooks[i].store(hook);
  // Raised after the store, so a handler interrupting here finds the slot filled.
  g_count.store(i + 1);
  if (i > 0) return;
  struct sigaction sa {};
  sa.sa_handler = handle;
  ::sigemptyset(&sa.sa_mask);
  for (int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &sa, nullptr);
}

}  // namespace vrel
