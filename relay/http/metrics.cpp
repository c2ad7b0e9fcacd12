#include "relay/http/metrics.h"

#include <fmt/format.h>

namespace vrel::relay {

void Metrics::countRequest(std::string_view operation, int status, std::uint64_t bytes_in,
                           std::uint64_t bytes_out, double seconds) {
  std::lock_guard lk(mu_);
  ++requests_[{std::string(operation), status}];
  auto add = [&](auto& m, std::uint64_t n) {
    auto it = m.find(operation);
    if (it == m.end()) it = m.emplace(std::string(operation), 0).first;
    it->second += n;
  };
  add(bytes_in_, bytes_in);
  add(bytes_out_, bytes_out);
  auto it = durations_.find(operation);
  if (it == durations_.end()) it = durations_.emplace(std::string(operation), Histogram{}).first;
  Histogram& h = it->second;
  for (std::size_t i = 0; i < std::size(kDurationBuckets); ++i) {
    if (seconds <= kDurationBuckets[i]) {
      ++h.Buckets[i];
      break;
    }
  }
  ++h.Count;
  h.Sum += seconds;
}

void Metrics::countRefusal(std::string_view limit) {
  std::lock_guard lk(mu_);
  auto it = refusals_.find(limit);
  if (it == refusals_.end()) it = refusals_.emplace(std::string(limit), 0).first;
  ++it->second;
}

std::string Metrics::render(const Gauges& g) const {
  std::string out;
  auto header = [&](std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  std::lock_guard lk(mu_);
  header("vrel_relay_requests_total", "counter",
         "Requests answered, by operation and HTTP status.");
  for (const auto& [key, n] : requests_) {
    out += fmt::format("vrel_relay_requests_total{{operation=\"{}\",status=\"{}\"}} {}\n",
                       key.first, key.second, n);
  }
  header("vrel_relay_request_body_bytes_total", "counter",
         "Request body bytes received, by operation.");
  for (const auto& [op, n] : bytes_in_) {
    out += fmt::format("vrel_relay_request_body_bytes_total{{operation=\"{}\"}} {}\n", op, n);
  }
  header("vrel_relay_response_body_bytes_total", "counter",
         "Response body bytes sent, by operation.");
  for (const auto& [op, n] : bytes_out_) {
    out += fmt::format("vrel_relay_response_body_bytes_total{{operation=\"{}\"}} {}\n", op, n);
  }
  header("vrel_relay_request_duration_seconds", "histogram",
         "Time from a request's first byte to its answer written, by operation.");
  for (const auto& [op, h] : durations_) {
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < std::size(kDurationBuckets); ++i) {
      below += h.Buckets[i];
      out += fmt::format(
          "vrel_relay_request_duration_seconds_bucket{{operation=\"{}\",le=\"{}\"}} {}\n", op,
          kDurationBuckets[i], below);
    }
    out += fmt::format(
        "vrel_relay_request_duration_seconds_bucket{{operation=\"{}\",le=\"+Inf\"}} {}\n", op,
        h.Count);
    out +=
        fmt::format("vrel_relay_request_duration_seconds_sum{{operation=\"{}\"}} {}\n", op, h.Sum);
    out += fmt::format("vrel_relay_request_duration_seconds_count{{operation=\"{}\"}} {}\n", op,
                       h.Count);
  }
  header("vrel_relay_refusals_total", "counter",
         "Requests and connections refused by a limit, by limit.");
  for (const auto& [limit, n] : refusals_) {
    out += fmt::format("vrel_relay_refusals_total{{limit=\"{}\"}} {}\n", limit, n);
  }
  header("vrel_relay_body_memory_bytes", "gauge",
         "Bytes reserved for request bodies held in memory.");
  out += fmt::format("vrel_relay_body_memory_bytes {}\n", g.BodyBytesInMemory);
  header("vrel_relay_body_memory_limit_bytes", "gauge", "The budget for request bodies in memory.");
  out += fmt::format("vrel_relay_body_memory_limit_bytes {}\n", g.BodyBudgetBytes);
  header("vrel_relay_connections", "gauge", "Open client connections.");
  out += fmt::format("vrel_relay_connections {}\n", g.Connections);
  header("vrel_relay_connections_total", "counter", "Client connections accepted.");
  out += fmt::format("vrel_relay_connections_total {}\n",
                     connections_total_.load(std::memory_order_relaxed));
  header("vrel_relay_queued_requests", "gauge", "Requests waiting for a storage worker.");
  out += fmt::format("vrel_relay_queued_requests {}\n", g.QueuedRequests);
  if (g.StoredBytes) {
    header("vrel_relay_stored_bytes", "gauge", "Bytes of envelopes and pieces the relay holds.");
    out += fmt::format("vrel_relay_stored_bytes {}\n", *g.StoredBytes);
  }
  if (g.FreeDiskBytes) {
    header("vrel_relay_free_disk_bytes", "gauge",
           "Free space on the data directory's file system.");
    out += fmt::format("vrel_relay_free_disk_bytes {}\n", *g.FreeDiskBytes);
  }
  return out;
}

}  // namespace vrel::relay
