// Requests of one kind kept open side by side, up to a width, each on its
// own connection to the relay, for links where a round trip costs more
// than a piece takes to travel.
//
// Requests start in the order they are submitted (a free connection takes
// the oldest waiting one), and their outcomes are taken back in that same
// order, whichever finishes first. A request counts against the width from
// submit() until its outcome is taken, so at most `width` requests are open
// and at most `width` outcomes are held. The first connection is the
// relay's own transport (its owner must not use it meanwhile); the others
// are opened with relay.connect on first use. Destroying the window waits
// for the open requests and drops their outcomes. When no thread can be
// started, each request runs inside submit().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "relay_client/relay_api.h"

namespace vrel {

template <class Out>
class RequestWindow {
 public:
  using Work = std::move_only_function<Out(const Relay& relay)>;

  RequestWindow(const Relay& relay, std::size_t width) : relay_(relay), width_(width) {
    // Without a way to open more connections, one request at a time.
    if (width_ < 1 || !relay.connect) width_ = 1;
    for (std::size_t i = 0; i < width_; ++i) {
      try {
        threads_.emplace_back([this, i] { run(i); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~RequestWindow() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      waiting_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  RequestWindow(const RequestWindow&) = delete;
  RequestWindow& operator=(const RequestWindow&) = delete;

  std::size_t width() const { return width_; }
  // Whether width() requests are open (submitted, outcome not yet taken).
  bool full() const {
    std::lock_guard lock(mu_);
    return slots_.size() >= width_;
  }
  bool empty() const {
    std::lock_guard lock(mu_);
    return slots_.empty();
  }

  // Starts `work` once a connection is free; the window must not be full.
  void submit(Work work) {
    std::unique_lock lock(mu_);
    auto slot = std::make_shared<Slot>();
    slots_.push_back(slot);
    if (threads_.empty()) {
      lock.unlock();
      slot->out.emplace(work(relay_));
      return;
    }
    waiting_.push_back({std::move(work), slot});
    lock.unlock();
    cv_.notify_all();
  }

  // The outcome of the oldest open request, once it has finished; nothing
  // when none is open.
  std::optional<Out> take() {
    std::unique_lock lock(mu_);
    if (slots_.empty()) return std::nullopt;
    std::shared_ptr<Slot> slot = slots_.front();
    cv_.wait(lock, [&] { return slot->out.has_value(); });
    slots_.pop_front();
    return std::move(slot->out);
  }

 private:
  struct Slot {
    std::optional<Out> out;
  };
  struct Job {
    Work work;
    std::shared_ptr<Slot> slot;
  };

  void run(std::size_t index) {
    std::unique_ptr<Transport> own;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        job = std::move(waiting_.front());
        waiting_.pop_front();
      }
      // The first connection is the relay's own; the others are opened
      // when first needed, by the thread that uses them.
      if (index > 0 && !own && relay_.connect) own = relay_.connect();
      const Relay relay{index > 0 && own ? *own : relay_.transport, relay_.credential};
      Out out = job.work(relay);
      {
        std::lock_guard lock(mu_);
        job.slot->out.emplace(std::move(out));
      }
      cv_.notify_all();
    }
  }

  const Relay& relay_;
  std::size_t width_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Slot>> slots_;
  std::deque<Job> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vrel
