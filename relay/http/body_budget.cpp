#include "relay/http/body_budget.h"

#include <vector>

namespace vrel::relay {

BodyBudget::Outcome BodyBudget::reserve(std::size_t bytes, Granted granted, std::uint64_t& ticket) {
  std::lock_guard lk(mu_);
  if (bytes > limit_) return Outcome::kNever;
  // Nobody overtakes a waiting request, or a stream of small bodies could
  // starve a large one for ever.
  if (waiting_.empty() && used_ + bytes <= limit_) {
    used_ += bytes;
    return Outcome::kReserved;
  }
  ticket = next_ticket_++;
  waiting_.push_back(Waiter{ticket, bytes, std::move(granted)});
  return Outcome::kQueued;
}

bool BodyBudget::cancel(std::uint64_t ticket) {
  std::vector<Granted> run;
  bool found = false;
  {
    std::lock_guard lk(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->Ticket != ticket) continue;
      waiting_.erase(it);
      found = true;
      break;
    }
    // The head may have been the one blocking those behind it.
    while (found && !waiting_.empty() && used_ + waiting_.front().Bytes <= limit_) {
      used_ += waiting_.front().Bytes;
      run.push_back(std::move(waiting_.front().OnGranted));
      waiting_.pop_front();
    }
  }
  for (auto& g : run) g();
  return found;
}

void BodyBudget::release(std::size_t bytes) {
  std::vector<Granted> run;
  {
    std::lock_guard lk(mu_);
    used_ = bytes > used_ ? 0 : used_ - bytes;
    while (!waiting_.empty() && used_ + waiting_.front().Bytes <= limit_) {
      used_ += waiting_.front().Bytes;
      run.push_back(std::move(waiting_.front().OnGranted));
      waiting_.pop_front();
    }
  }
  for (auto& g : run) g();
}

void BodyBudget::resize(std::size_t from, std::size_t to) {
  if (to < from) return release(from - to);
  std::lock_guard lk(mu_);
  used_ += to - from;
}

std::size_t BodyBudget::used() const {
  std::lock_guard lk(mu_);
  return used_;
}

}  // namespace vrel::relay
