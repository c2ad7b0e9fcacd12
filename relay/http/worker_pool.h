// A fixed set of threads that run the relay's blocking work (SQLite, blob
// writes with fsync), so that a slow disk never stalls the threads that
// move bytes on the network.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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
  // The most recently idle thread takes the next job: under a light load
  // the work stays on a few threads, whose per-thread buffers (the JSON
  // parser keeps one the size of a piece) stay warm, and the others never
  // grow theirs, so memory does not scale with the pool size.
  void stop();
  // Jobs queued and not yet started.
  std::size_t queued() const;

 private:
  struct Idle {
    std::condition_variable Wake;
    bool Woken = false;
  };
  void run(std::size_t index);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Idle>> slots_;
  std::vector<std::size_t> idle_;  // a stack: most recently idle last
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vrel::relay
