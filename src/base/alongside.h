// Two pieces of work side by side: `side` on a thread of its own while
// `main` runs on this one, so a piece costs the slower of the two rather
// than their sum. Gives main's result once both have finished; `side`
// reports through what it captures. When no thread can be started, side
// runs first, then main, on this thread.
#pragma once

#include <functional>
#include <future>
#include <system_error>

namespace vrel {

template <class Main>
auto alongside(const std::function<void()>& side, Main&& main) -> decltype(main()) {
  std::future<void> done;
  try {
    done = std::async(std::launch::async, side);
  } catch (const std::system_error&) {
    side();
    return main();
  }
  // The side's thread is joined before anything it uses goes, whatever
  // main does.
  struct Join {
    std::future<void>& done;
    ~Join() { done.wait(); }
  } join{done};
  return main();
}

}  // namespace vrel
