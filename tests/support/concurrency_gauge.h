// Connections that all lead to one stand-in relay, counting how many
// exchanges of one operation are open at once across them: what a window of
// piece requests is checked with. Each exchange of that operation is held
// for a moment, so requests that may overlap do.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "relay_client/relay_api.h"
#include "wire/routes.h"

namespace vrel::testing {

class ConcurrencyGauge {
 public:
  ConcurrencyGauge(Transport& target, wire::Operation op,
                   std::chrono::milliseconds hold = std::chrono::milliseconds(20))
      : target_(target), op_(op), hold_(hold) {}

  // One more connection.
  std::unique_ptr<Transport> connect() {
    std::lock_guard lock(mu_);
    ++connections_;
    return std::make_unique<Connection>(*this);
  }
  TransportFactory factory() {
    return [this] { return connect(); };
  }
  // The most exchanges of the operation open at once so far.
  int most() const {
    std::lock_guard lock(mu_);
    return most_;
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  class Connection : public Transport {
   public:
    explicit Connection(ConcurrencyGauge& gauge) : gauge_(gauge) {}
    Status exchange(const wire::Route& route, std::string_view name_segment,
                    const std::string* body, std::string* answer) override {
      if (route.Op != gauge_.op_) return gauge_.target_.exchange(route, name_segment, body, answer);
      {
        std::lock_guard lock(gauge_.mu_);
        gauge_.most_ = std::max(gauge_.most_, ++gauge_.open_);
      }
      std::this_thread::sleep_for(gauge_.hold_);
      Status st = gauge_.target_.exchange(route, name_segment, body, answer);
      std::lock_guard lock(gauge_.mu_);
      --gauge_.open_;
      return st;
    }

   private:
    ConcurrencyGauge& gauge_;
  };

  Transport& target_;
  wire::Operation op_;
  std::chrono::milliseconds hold_;
  mutable std::mutex mu_;
  int open_ = 0;
  int most_ = 0;
  int connections_ = 0;
};

}  // namespace vrel::testing
