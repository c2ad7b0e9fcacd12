// The relay's counters and gauges, rendered in the Prometheus text format
// for the separate --metrics-listen address.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vrel::relay {

// Values read at scrape time from the parts that own them.
struct Gauges {
  std::uint64_t BodyBytesInMemory = 0;
  std::uint64_t BodyBudgetBytes = 0;
  std::uint64_t Connections = 0;
  std::optional<std::int64_t> StoredBytes;
  std::optional<std::uint64_t> FreeDiskBytes;
  std::uint64_t QueuedRequests = 0;
};

class Metrics {
 public:
  // `seconds` is the request's duration, from its first byte to its
  // answer written, observed in a histogram per operation.
  void countRequest(std::string_view operation, int status, std::uint64_t bytes_in,
                    std::uint64_t bytes_out, double seconds);
  // `limit` names the limit that refused: header_size, body_size,
  // body_memory, rate, disk, connections, header_timeout, body_rate.
  void countRefusal(std::string_view limit);
  void countConnection() { connections_total_.fetch_add(1, std::memory_order_relaxed); }

  std::string render(const Gauges& g) const;

  // The upper bounds of the duration histogram's buckets, in seconds: from
  // a cached lookup to a 144 MiB upload at the minimum body rate.
  static constexpr double kDurationBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                1,     2.5,  5,     10,   30,  60,   300};

 private:
  struct Histogram {
    // Observations at or below each bound (not yet cumulative).
    std::uint64_t Buckets[std::size(kDurationBuckets)] = {};
    std::uint64_t Count = 0;
    double Sum = 0;
  };

  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, std::uint64_t> requests_;
  std::map<std::string, std::uint64_t, std::less<>> bytes_in_;
  std::map<std::string, std::uint64_t, std::less<>> bytes_out_;
  std::map<std::string, std::uint64_t, std::less<>> refusals_;
  std::map<std::string, Histogram, std::less<>> durations_;
  std::atomic<std::uint64_t> connections_total_{0};
};

}  // namespace vrel::relay
