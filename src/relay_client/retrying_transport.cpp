/*
 * Repeats a failed exchange on the inner transport until it succeeds, fails in a way mayRetry
 * rejects, or runs out of budget. Between tries it waits for a time drawn by backoff or given by
 * the relay's Retry-After. The budget total is shared by all exchanges on one RetryingTransport
 * and guarded by its mutex, while time and chance come from a RetryClock.
 */
#include "relay_client/retrying_transport.h"

#include <algorithm>
#include <random>
#include <thread>

namespace vrel {
namespace {

using std::chrono::milliseconds;

class SystemRetryClock : public RetryClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(milliseconds d) override { std::this_thread::sleep_for(d); }
  double random() override {
    // One clock serves the whole process, and two threads must not advance the generator at once.
    std::lock_guard<std::mutex> lock(mu_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_{std::random_device{}()};
};

// The waiting observer is told about once a second, so a countdown moves.
constexpr milliseconds kTick{1000};

}  // namespace

RetryClock& systemRetryClock() {
  static SystemRetryClock clock;
  return clock;
}

bool mayRetry(const wire::Route& route, const Error& err) {
  // The request never left, so even a route that is not safe to repeat may go again.
  if (err.has(ErrorCode::kNotSent)) return true;
  if (route.Repeats != wire::Repeat::kSafe) return false;
  return err.has(ErrorCode::kDropped) || err.has(ErrorCode::kStalled) || err.has(ErrorCode::kBusy);
}

milliseconds RetryingTransport::backoff(int retry) const {
  // With the default policy, retry 3 doubles 1 s twice to a ceiling of 4 s; retry 6 reaches 32 s
  // and is held at 30 s, so a draw of 0.5 waits 15 s.
  milliseconds ceiling = policy_.first_wait;
  for (int i = 1; i < retry && ceiling < policy_.max_wait; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, policy_.max_wait);
  return milliseconds(
      static_cast<milliseconds::rep>(static_cast<double>(ceiling.count()) * clock_.random()));
}

milliseconds RetryingTransport::spent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return spent_;
}

Status RetryingTransport::exchange(const wire::Route& route, std::string_view name_segment,
                                   const std::string* body, std::string* answer) {
  for (int retry = 0;; ++retry) {
    const auto began = clock_.now();
    Status st = inner_.exchange(route, name_segment, body, answer);
    if (st || !mayRetry(route, st.error())) return st;
    const Error& err = st.error();

    milliseconds wait = backoff(retry + 1);
    const auto asked = err.has(ErrorCode::kBusy) ? err.retryAfter() : std::nullopt;
    if (asked) wait = std::chrono::duration_cast<milliseconds>(*asked);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The first try is the exchange itself; a try that fails again was
      // time spent on the failure.
      if (retry > 0) spent_ += std::chrono::duration_cast<milliseconds>(clock_.now() - began);
      // With 2 s left, a drawn wait of 10 s is cut to 2 s, while a Retry-After of 10 s gives up at
      // once.
      const milliseconds left = policy_.budget - spent_;
      // A relay's Retry-After is honoured, never cut short.
      if (left <= milliseconds(0) || (asked && wait > left)) {
        return fail(err.mark(ErrorCode::kGaveUp));
      }
      wait = std::min(wait, left);
      // Charged under the lock before the sleep, so exchanges on other threads cannot plan their
      // waits on the same time.
      spent_ += wait;
    }

    const RetryNotice notice{route.Name, err.text(), retry + 1, wait};
    if (observer_ != nullptr) observer_->retrying(notice);
    for (milliseconds left = wait; left > milliseconds(0);) {
      if (observer_ != nullptr) observer_->waiting(notice, left);
      const milliseconds step = std::min(left, kTick);
      clock_.sleep(step);
      left -= step;
    }
    if (observer_ != nullptr) observer_->waiting(notice, milliseconds(0));
  }
}

}  // namespace vrel
