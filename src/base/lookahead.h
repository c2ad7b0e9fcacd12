// A sequence produced one item ahead on a second thread: while the
// consumer works on item k, item k + 1 is being made. The producer starts
// item k + 1 only once item k has been handed over, so at most two items
// exist at a time (the consumer's and the one being made), whatever the
// length of the sequence; the consumer must drop its item before asking for
// the next one.
//
// The producer is called strictly one item after another and never
// concurrently with itself. Errors travel inside the items as values.
// Destroying the Lookahead stops the producer after the item it is making
// (if any) and joins the thread, so a consumer that stops early leaves no
// thread behind. When no thread can be started, items are made on the
// consumer's thread instead.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace vrel {

template <class T>
class Lookahead {
 public:
  // `produce` returns the next item, or nothing at the end of the sequence.
  explicit Lookahead(std::function<std::optional<T>()> produce) : produce_(std::move(produce)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }
  ~Lookahead() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Lookahead(const Lookahead&) = delete;
  Lookahead& operator=(const Lookahead&) = delete;

  // The next item, or nothing once the producer has ended the sequence.
  std::optional<T> next() {
    if (inline_) return done_ ? std::nullopt : produceInline();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return slot_.has_value() || done_; });
    if (!slot_) return std::nullopt;
    std::optional<T> item = std::move(slot_);
    slot_.reset();
    lock.unlock();
    cv_.notify_all();
    return item;
  }

 private:
  std::optional<T> produceInline() {
    auto item = produce_();
    if (!item) done_ = true;
    return item;
  }

  void run() {
    for (;;) {
      auto item = produce_();
      std::unique_lock lock(mu_);
      if (!item) {
        done_ = true;
        cv_.notify_all();
        return;
      }
      slot_ = std::move(item);
      cv_.notify_all();
      // The next item is started only once this one has been taken.
      cv_.wait(lock, [this] { return !slot_.has_value() || cancelled_; });
      if (cancelled_) return;
    }
  }

  std::function<std::optional<T>()> produce_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool done_ = false;
  bool cancelled_ = false;
  bool inline_ = false;
  std::thread thread_;
};

}  // namespace vrel
