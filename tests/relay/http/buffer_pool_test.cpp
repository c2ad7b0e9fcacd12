// Kept body memory: reused when large enough, bounded in count and size.
#include "relay/http/buffer_pool.h"

#include <gtest/gtest.h>

#include <string>

namespace vrel::relay {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string withCapacity(std::size_t n) {
  std::string s;
  s.reserve(n);
  s = "left over";
  return s;
}

TEST(BufferPoolTest, ReusesKeptMemoryAndStaysBounded) {
  BufferPool pool(2, 16 * kMiB);
  std::string a = withCapacity(12 * kMiB);
  const char* memory = a.data();
  pool.give(std::move(a));
  // Too small to want it, and too large for what it holds: new buffers.
  EXPECT_LT(pool.take(1024).capacity(), BufferPool::kSmallest);
  EXPECT_LT(pool.take(13 * kMiB).capacity(), 13 * kMiB);
  std::string b = pool.take(11 * kMiB);
  EXPECT_EQ(b.data(), memory);
  EXPECT_TRUE(b.empty());

  // Small and huge buffers are not kept; two at most are.
  pool.give(withCapacity(64 * 1024));
  pool.give(withCapacity(32 * kMiB));
  pool.give(withCapacity(2 * kMiB));
  pool.give(withCapacity(3 * kMiB));
  pool.give(withCapacity(4 * kMiB));
  EXPECT_GE(pool.take(2 * kMiB).capacity(), 2 * kMiB);
  EXPECT_GE(pool.take(2 * kMiB).capacity(), 2 * kMiB);
  EXPECT_LT(pool.take(2 * kMiB).capacity(), 2 * kMiB);
}

}  // namespace
}  // namespace vrel::relay
