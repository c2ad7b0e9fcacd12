// Another try for an exchange that failed in a way a wait may cure: no
// connection, a connection that broke or went silent, a busy relay that
// said when to come back. Which requests may be repeated once they may have
// reached the relay is the route table's to say (wire::Repeat); any other
// failure, an answer included, is given back at once.
//
// Waits grow with full jitter (a random time up to 1 s, 2 s, 4 s, ... at
// most 30 s); a busy relay's Retry-After is waited out as given. All
// exchanges of a command draw on one budget, spent by the waits and by
// tries that failed again, never by an exchange that is moving bytes: a
// slow transfer is not cut off. When a failure comes with the budget spent,
// it is given back marked ErrorCode::kGaveUp, its text unchanged.
#pragma once

#include <chrono>
#include <mutex>

#include "relay_client/transport.h"

namespace vrel {

struct RetryPolicy {
  std::chrono::milliseconds budget{std::chrono::minutes(2)};
  std::chrono::milliseconds first_wait{std::chrono::seconds(1)};
  std::chrono::milliseconds max_wait{std::chrono::seconds(30)};
};

// Time and chance as the retries see them; tests put their own in place.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  // Uniform in [0, 1).
  virtual double random() = 0;
};
// The steady clock, a real sleep and a seeded generator.
RetryClock& systemRetryClock();

// Whether another try may cure `err`, a failed exchange on `route`.
bool mayRetry(const wire::Route& route, const Error& err);

class RetryingTransport : public Transport {
 public:
  // `inner` and `clock` are not owned and must outlive this.
  RetryingTransport(Transport& inner, RetryPolicy policy, RetryClock& clock = systemRetryClock())
      : inner_(inner), policy_(policy), clock_(clock) {}

  Status exchange(const wire::Route& route, std::string_view name_segment, const std::string* body,
                  std::string* answer) override;
  void setObserver(ExchangeObserver* observer) override {
    observer_ = observer;
    inner_.setObserver(observer);
  }

  // What the budget has spent so far.
  std::chrono::milliseconds spent() const;

 private:
  std::chrono::milliseconds backoff(int retry) const;

  Transport& inner_;
  RetryPolicy policy_;
  RetryClock& clock_;
  mutable std::mutex mu_;
  std::chrono::milliseconds spent_{0};
};

}  // namespace vrel
