#include "base/lookahead.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vrel {
namespace {

// Counts the items alive at once, as a stand-in for piece buffers: a move
// hands the buffer on, so only the first of the two holds it.
struct Counted {
  static inline std::atomic<int> alive{0};
  static inline std::atomic<int> most{0};
  int value = 0;
  bool owns = true;
  explicit Counted(int v) : value(v) { note(++alive); }
  Counted(Counted&& o) noexcept : value(o.value), owns(o.owns) { o.owns = false; }
  Counted& operator=(Counted&& o) noexcept {
    if (owns) --alive;
    value = o.value;
    owns = o.owns;
    o.owns = false;
    return *this;
  }
  ~Counted() {
    if (owns) --alive;
  }
  static void note(int n) {
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  }
};

TEST(LookaheadTest, HandsOverEveryItemInOrderWithAtMostTwoAlive) {
  Counted::most = 0;
  int made = 0;
  std::vector<int> got;
  {
    Lookahead<Counted> items([&]() -> std::optional<Counted> {
      if (made == 20) return std::nullopt;
      // A slow consumer: the producer must wait rather than pile up items.
      return Counted(made++);
    });
    while (auto item = items.next()) {
      got.push_back(item->value);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(items.next()) << "the end stays the end";
  }
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  // The consumer's item and the one being made, never more (how often
  // both exist at once is up to the scheduler).
  EXPECT_LE(Counted::most.load(), 2);
  EXPECT_EQ(Counted::alive.load(), 0);
}

TEST(LookaheadTest, StoppingEarlyMakesAtMostOneItemMoreAndJoins) {
  std::atomic<int> made{0};
  {
    Lookahead<int> items([&]() -> std::optional<int> { return made++; });
    ASSERT_EQ(items.next(), 0);
    ASSERT_EQ(items.next(), 1);
  }  // the destructor joins; afterwards nothing runs any more
  EXPECT_LE(made.load(), 3) << "item 2 may have been made ahead, no further";
  int after = made.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(made.load(), after);
}

}  // namespace
}  // namespace vrel
