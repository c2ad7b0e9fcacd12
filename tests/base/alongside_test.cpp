#include "base/alongside.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"

namespace vrel {
namespace {

// Both run, side by side, and main's result comes back once the side's
// work is done too, on success and on failure alike.
TEST(Alongside, RunsBothAndGivesMainsResultOnceBothAreDone) {
  for (bool fails : {false, true}) {
    std::atomic<bool> side_done = false;
    Status st = alongside(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          side_done = true;
        },
        [&]() -> Status {
          if (fails) return failf("main failed");
          return {};
        });
    EXPECT_TRUE(side_done);
    EXPECT_EQ(static_cast<bool>(st), !fails);
  }
}

}  // namespace
}  // namespace vrel
