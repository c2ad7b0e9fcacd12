// The memory that request bodies may hold at once. A request reserves its
// body's size before a byte of the body is read; one that does not fit
// waits in line (first come, first served) until earlier bodies are
// released, and gives up when its own wait runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace vrel::relay {

class BodyBudget {
 public:
  // Called once the reservation is made; from the thread that released the
  // room, so it should only hand the news to the waiting connection.
  using Granted = std::move_only_function<void()>;
  enum class Outcome { kReserved, kQueued, kNever };

  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  // kReserved: the bytes are reserved now. kQueued: `granted` runs later,
  // unless cancel(ticket) withdraws the request first. kNever: larger than
  // the whole budget.
  Outcome reserve(std::size_t bytes, Granted granted, std::uint64_t& ticket);
  // Withdraws a queued request; false when it was granted meanwhile (its
  // `granted` has run or is running, and the bytes are reserved).
  bool cancel(std::uint64_t ticket);
  void release(std::size_t bytes);
  // Moves a reservation of `from` bytes to `to`, at once: an answer's real
  // size is charged when it is built, even past the limit (the memory is
  // taken already), and later requests wait until it is written.
  void resize(std::size_t from, std::size_t to);

  std::size_t used() const;
  std::size_t limit() const { return limit_; }

 private:
  struct Waiter {
    std::uint64_t Ticket;
    std::size_t Bytes;
    Granted OnGranted;
  };

  mutable std::mutex mu_;
  const std::size_t limit_;
  std::size_t used_ = 0;
  std::uint64_t next_ticket_ = 1;
  std::deque<Waiter> waiting_;
};

}  // namespace vrel::relay
