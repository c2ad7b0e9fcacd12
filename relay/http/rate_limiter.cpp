/*
 * Decides whether a request may go ahead by keeping a bucket of tokens per key, refilled from
 * elapsed time only when the key is next seen. One mutex covers the check and the spending, so two
 * requests cannot use the same token.
 */
#include "relay/http/rate_limiter.h"

#include <algorithm>

namespace vrel::relay {

namespace {
// Beyond this many addresses, buckets that have refilled are dropped: a
// full bucket says nothing a fresh one would not.
constexpr std::size_t kPruneAbove = 10000;
}  // namespace

bool RateLimiter::allow(const std::string& key, double& retry_after_seconds) {
  return allow(std::span<const std::string>(&key, 1), retry_after_seconds);
}

RateLimiter::Bucket& RateLimiter::refreshed(const std::string& key, Clock::time_point now) {
  // A key not seen before starts with a full bucket.
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst_, now});
  Bucket& b = it->second;
  if (!fresh) {
    double elapsed = std::chrono::duration<double>(now - b.Updated).count();
    b.Tokens = std::min(burst_, b.Tokens + elapsed * per_second_);
    b.Updated = now;
  }
  return b;
}

bool RateLimiter::allow(std::span<const std::string> keys, double& retry_after_seconds) {
  auto now = Clock::now();
  std::lock_guard lk(mu_);
  if (buckets_.size() > kPruneAbove) forgetFullBuckets(now);
  double lowest = burst_;
  for (const auto& key : keys) lowest = std::min(lowest, refreshed(key, now).Tokens);
  if (lowest >= 1.0) {
    // Spending waits until every key has passed, so a refusal costs no tokens.
    for (const auto& key : keys) buckets_[key].Tokens -= 1.0;
    return true;
  }
  // At 6 per hour, a bucket holding 0.25 lacks 0.75 tokens and waits 450 seconds.
  retry_after_seconds = per_second_ > 0 ? (1.0 - lowest) / per_second_ : 3600.0;
  return false;
}

void RateLimiter::forgetFullBuckets(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    double elapsed = std::chrono::duration<double>(now - it->second.Updated).count();
    if (it->second.Tokens + elapsed * per_second_ >= burst_) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vrel::relay
