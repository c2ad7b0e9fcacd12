// The relay's counters and gauges, rendered in the Prometheus text format
// for the separate --metrics-listen address.
#pragma once

#include <atomic>
#include <cstdint>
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
  void countRequest(std::string_view operation, int status, std::uint64_t bytes_in,
                    std::uint64_t bytes_out);
  // `limit` names the limit that refused: header_size, body_size,
  // body_memory, rate, disk, connections, header_timeout, body_rate.
  void countRefusal(std::string_view limit);
  void countConnection() { connections_total_.fetch_add(1, std::memory_order_relaxed); }

  std::string render(const Gauges& g) const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, std::uint64_t> requests_;
  std::map<std::string, std::uint64_t, std::less<>> bytes_in_;
  std::map<std::string, std::uint64_t, std::less<>> bytes_out_;
  std::map<std::string, std::uint64_t, std::less<>> refusals_;
  std::atomic<std::uint64_t> connections_total_{0};
};

}  // namespace vrel::relay
