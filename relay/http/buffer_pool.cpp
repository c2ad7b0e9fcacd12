/*
 * Hands out the first kept buffer that is large enough, not the tightest fit, under a mutex that
 * lets threads share the pool.
 */
#include "relay/http/buffer_pool.h"

#include <utility>

namespace vrel::relay {

std::string BufferPool::take(std::size_t capacity) {
  if (capacity >= kSmallest) {
    std::lock_guard lock(mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->capacity() < capacity) continue;
      std::string out = std::move(*it);
      kept_.erase(it);
      out.clear();
      return out;
    }
  }
  return {};
}

void BufferPool::give(std::string buffer) {
  if (buffer.capacity() < kSmallest || buffer.capacity() > largest_) return;
  std::lock_guard lock(mu_);
  // When the pool is full, the buffer is simply freed on return.
  if (kept_.size() < count_) kept_.push_back(std::move(buffer));
}

}  // namespace vrel::relay
