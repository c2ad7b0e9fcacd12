// The memory of large request bodies and piece answers, kept for the next
// one. A fresh buffer the size of a piece costs a page fault for every page
// it fills, more than the copy that fills it; a few kept buffers let a
// stream of pieces land in the same pages. At most `count` buffers are
// kept, none larger than `largest` bytes, so the idle memory stays bounded.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace vrel::relay {

class BufferPool {
 public:
  // Bodies smaller than this come and go through the allocator as usual.
  static constexpr std::size_t kSmallest = std::size_t{1} << 20;

  BufferPool(std::size_t count, std::size_t largest) : count_(count), largest_(largest) {}

  // An empty string with room for `capacity` bytes when a kept one has it;
  // otherwise an empty new one.
  std::string take(std::size_t capacity);
  // Keeps `buffer`'s memory for a later take, when it is worth keeping and
  // there is room.
  void give(std::string buffer);

 private:
  std::mutex mu_;
  std::vector<std::string> kept_;
  const std::size_t count_;
  const std::size_t largest_;
};

}  // namespace vrel::relay
