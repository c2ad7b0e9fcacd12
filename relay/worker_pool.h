// A fixed set of threads that run the relay's blocking work (SQLite, blob
// writes with fsync), so that a slow disk never stalls the threads that
// move bytes on the network.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vrel::relay {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job. The queue needs no bound of its own: each connection has
  // at most one request in the pool, and connections are bounded.
  void submit(Job job);
  // Runs what is queued, then joins the threads. Later jobs run inline.
  void stop();
  // Jobs queued and not yet started.
  std::size_t queued() const;

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vrel::relay
