/*
 * Every change to a claim's held bytes goes through hold(), which keeps used_, partial_ and
 * partial_held_ in agreement. mayHold() tries a raise and undoes it when finishable() objects.
 * cancel(), settle() and close() can let queued steps through, so they collect the callbacks under
 * mu_ and run them after unlocking; a callback may then call back into the budget without
 * deadlock.
 */
#include "relay/http/body_budget.h"

#include <algorithm>

namespace vrel::relay {

std::optional<BodyBudget::ClaimID> BodyBudget::open(std::size_t most) {
  if (most > limit_) return std::nullopt;
  std::lock_guard lk(mu_);
  ClaimID id = next_id_++;
  claims_.emplace(id, Claim{most, 0});
  return id;
}

void BodyBudget::hold(Claim& c, std::size_t held, std::size_t most) {
  // The old pair is looked up by the claim's current values, so it must leave partial_ before Held
  // and Most change.
  if (c.Held > 0 && c.Held < c.Most) {
    partial_.erase(partial_.find(Partial{c.Most - c.Held, c.Held}));
    partial_held_ -= c.Held;
  }
  used_ = used_ - c.Held + held;
  c.Held = held;
  c.Most = most;
  if (c.Held > 0 && c.Held < c.Most) {
    partial_.insert(Partial{c.Most - c.Held, c.Held});
    partial_held_ += c.Held;
  }
}

bool BodyBudget::finishable() const {
  // Claims that hold all they may take finish without more, and so does
  // one that holds nothing yet once all others are done (its claim is
  // within the limit). The rest, least to take first.
  if (partial_held_ > limit_) return false;
  // With a limit of 100, claims holding 40 of 60 and 30 of 90 leave 30 free: the first needs 20
  // and gives back 40, making 70, which covers the 60 the second needs. Had the first claimed 80,
  // both would need more than 30 and the step would be refused.
  std::size_t free = limit_ - partial_held_;
  if (partial_.empty() || partial_.rbegin()->first <= free) return true;
  for (const auto& [left, held] : partial_) {
    if (left > free) return false;
    free += held;
  }
  return true;
}

bool BodyBudget::mayHold(Claim& c, std::size_t bytes) {
  if (bytes <= c.Held) return true;
  // settle() can push used_ past the limit; until it falls again, each raise fails here.
  if (used_ + (bytes - c.Held) > limit_) return false;
  const std::size_t before = c.Held;
  hold(c, bytes, c.Most);
  if (finishable()) return true;
  hold(c, before, c.Most);
  return false;
}

void BodyBudget::grantWaiting(std::deque<Granted>& run) {
  bool fresh_blocked = false;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Claim& c = claims_.at(it->ID);
    const bool fresh = c.Held == 0;
    // The first fresh waiter refused bars the fresh ones behind it, but the pass goes on for
    // claims that already hold something.
    if ((fresh && fresh_blocked) || !mayHold(c, it->Bytes)) {
      fresh_blocked = fresh_blocked || fresh;
      ++it;
      continue;
    }
    run.push_back(std::move(it->OnGranted));
    it = waiting_.erase(it);
  }
}

BodyBudget::Outcome BodyBudget::grow(ClaimID id, std::size_t bytes, Granted granted) {
  std::lock_guard lk(mu_);
  Claim& c = claims_.at(id);
  bytes = std::min(bytes, c.Most);
  // A fresh request waits behind fresh ones already waiting.
  const bool queue_ahead =
      c.Held == 0 && std::any_of(waiting_.begin(), waiting_.end(),
                                 [&](auto& w) { return claims_.at(w.ID).Held == 0; });
  if (!queue_ahead && mayHold(c, bytes)) return Outcome::kReserved;
  waiting_.push_back(Waiter{id, bytes, std::move(granted)});
  return Outcome::kQueued;
}

bool BodyBudget::cancel(ClaimID id) {
  std::deque<Granted> run;
  // Dropped outside the lock: it may hold the last reference to its request.
  Granted dropped;
  bool found = false;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](auto& w) { return w.ID == id; });
    if (it != waiting_.end()) {
      dropped = std::move(it->OnGranted);
      waiting_.erase(it);
      found = true;
      // It may have been the one holding those behind it back.
      grantWaiting(run);
    }
  }
  for (auto& g : run) g();
  return found;
}

void BodyBudget::settle(ClaimID id, std::size_t bytes) {
  std::deque<Granted> run;
  {
    std::lock_guard lk(mu_);
    auto it = claims_.find(id);
    if (it == claims_.end()) return;
    // Held equals Most afterwards, so the claim counts in used_ but leaves partial_.
    hold(it->second, bytes, bytes);
    grantWaiting(run);
  }
  for (auto& g : run) g();
}

void BodyBudget::close(ClaimID id) {
  std::deque<Granted> run;
  Granted dropped;
  {
    std::lock_guard lk(mu_);
    auto it = claims_.find(id);
    if (it == claims_.end()) return;
    auto w = std::find_if(waiting_.begin(), waiting_.end(), [&](auto& x) { return x.ID == id; });
    if (w != waiting_.end()) {
      dropped = std::move(w->OnGranted);
      waiting_.erase(w);
    }
    // Zeroing first takes the claim out of the totals; erasing alone would leave its bytes
    // counted.
    hold(it->second, 0, 0);
    claims_.erase(it);
    grantWaiting(run);
  }
  for (auto& g : run) g();
}

std::size_t BodyBudget::used() const {
  std::lock_guard lk(mu_);
  return used_;
}

}  // namespace vrel::relay
