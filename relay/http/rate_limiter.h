// A token bucket per client address, for operations that must not be
// flooded (creating Free accounts): each address may spend `burst` at once,
// and earns `per_hour` back each hour.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

namespace vrel::relay {

class RateLimiter {
 public:
  RateLimiter(double per_hour, double burst) : per_second_(per_hour / 3600.0), burst_(burst) {}

  // Takes a token for `key`; false (and the seconds until one is back)
  // when the bucket is empty.
  bool allow(const std::string& key, double& retry_after_seconds);
  // Takes a token from every key's bucket, or from none when one of them
  // is empty (an address and its /64 are both counted).
  bool allow(std::span<const std::string> keys, double& retry_after_seconds);

 private:
  using Clock = std::chrono::steady_clock;
  struct Bucket {
    double Tokens = 0;
    Clock::time_point Updated;
  };
  void forgetFullBuckets(Clock::time_point now);
  Bucket& refreshed(const std::string& key, Clock::time_point now);

  std::mutex mu_;
  const double per_second_;
  const double burst_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace vrel::relay
