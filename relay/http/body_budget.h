// The memory that request bodies (and the answers they wait for) may hold
// at once. A request first states the most it may hold, its claim: its
// body's declared size plus what handling it takes. It then holds bytes as
// its body arrives, a step ahead of what it has received, so that a slow
// body holds only what it has sent, not what it declared.
//
// Bodies that each hold part of what they claim could all wait for more
// with nothing left to finish any of them. A step is therefore granted
// only when, after it, the claims still in progress can all be finished
// one after another with the memory the finished ones give back (the
// banker's rule); otherwise the step waits. Steps that wait are granted in
// order; a request that holds nothing yet never overtakes another such
// request, or a stream of small bodies could starve a large one for ever,
// while a body part-way through may go ahead of them when its step fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace vrel::relay {

class BodyBudget {
 public:
  // Called once a queued step is granted; from the thread that released
  // the room, so it should only hand the news to the waiting connection.
  using Granted = std::move_only_function<void()>;
  using ClaimID = std::uint64_t;
  enum class Outcome { kReserved, kQueued };

  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  // Registers a request that may hold up to `most` bytes, holding none
  // yet; nullopt when that is more than the whole budget.
  std::optional<ClaimID> open(std::size_t most);
  // Raises what the claim holds to `bytes` (at most its claim). kReserved:
  // held now. kQueued: `granted` runs once it is held, unless cancel(id)
  // withdraws the step first.
  Outcome grow(ClaimID id, std::size_t bytes, Granted granted);
  // Withdraws a queued step; false when it was granted meanwhile (its
  // `granted` has run or is running, and the bytes are held).
  bool cancel(ClaimID id);
  // Sets what the claim holds, and may hold, to `bytes` at once: an
  // answer's real size is charged when it is built, even past the limit
  // (the memory is taken already), and later steps wait until it is gone.
  void settle(ClaimID id, std::size_t bytes);
  // Gives back all the claim holds and ends it (a queued step with it).
  void close(ClaimID id);

  std::size_t used() const;
  std::size_t limit() const { return limit_; }

 private:
  struct Claim {
    std::size_t Most = 0;
    std::size_t Held = 0;
  };
  struct Waiter {
    ClaimID ID;
    std::size_t Bytes;
    Granted OnGranted;
  };
  using Partial = std::pair<std::size_t, std::size_t>;  // (still to take, held)

  // Sets what a claim holds, keeping used_ and partial_ in step.
  void hold(Claim& c, std::size_t held, std::size_t most);
  // Whether the claim may hold `bytes` now: it fits the limit, and every
  // claim in progress can still be finished.
  bool mayHold(Claim& c, std::size_t bytes);
  bool finishable() const;
  // Grants the queued steps that may go now; their callbacks land in `run`.
  void grantWaiting(std::deque<Granted>& run);

  mutable std::mutex mu_;
  const std::size_t limit_;
  std::size_t used_ = 0;
  ClaimID next_id_ = 1;
  std::unordered_map<ClaimID, Claim> claims_;
  // Claims that hold part of what they may take, ordered by what is left.
  std::multiset<Partial> partial_;
  std::size_t partial_held_ = 0;
  std::deque<Waiter> waiting_;
};

}  // namespace vrel::relay
