/*
 * Hands queued jobs to a fixed set of threads, each sleeping on its own condition variable so that
 * a submit can choose which one wakes. The queue, the idle stack and the Woken flags are all
 * guarded by one mutex, while jobs run outside it.
 */
#include "relay/http/worker_pool.h"

namespace vrel::relay {

WorkerPool::WorkerPool(int threads) {
  if (threads < 1) threads = 1;
  auto n = static_cast<std::size_t>(threads);
  // Every slot exists before the first thread starts, because run reads slots_ without the lock.
  for (std::size_t i = 0; i < n; ++i) slots_.push_back(std::make_unique<Idle>());
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { run(i); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(Job job) {
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      if (!idle_.empty()) {
        Idle& w = *slots_[idle_.back()];
        idle_.pop_back();
        w.Woken = true;
        w.Wake.notify_one();
      }
      return;
    }
  }
  job();
}

void WorkerPool::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    for (auto& w : slots_) {
      w->Woken = true;
      w->Wake.notify_one();
    }
    idle_.clear();
  }
  // Joined without the lock, which the workers need to drain the queue.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

void WorkerPool::run(std::size_t index) {
  Idle& me = *slots_[index];
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      while (jobs_.empty()) {
        if (stopping_) return;  // drained
        me.Woken = false;
        idle_.push_back(index);
        // A busy worker may take the job first; the woken one then finds the queue empty and goes
        // idle again.
        me.Wake.wait(lk, [&] { return me.Woken; });
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace vrel::relay
