// A file's flush to stable storage that runs on a thread of its own, so the
// caller goes on writing the next part of the file meanwhile. One flush at a
// time: start() begins one, wait() gives its outcome.
#pragma once

#include <future>
#include <optional>
#include <string>

#include "base/error.h"

namespace vrel {

class BackgroundSync {
 public:
  // `fd` must stay open while a flush runs; the path is for messages.
  BackgroundSync(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Waits for a flush still running, dropping its outcome.
  ~BackgroundSync() { (void)wait(); }
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // Flushes everything written to the file so far; the flush started
  // before must have been waited for. When no thread can be started, the
  // flush runs here.
  void start();
  // The outcome of the flush started last (success when none was), once
  // it has finished; an outcome is given only once.
  Status wait();

 private:
  int fd_;
  std::string path_;
  std::future<Status> running_;
  std::optional<Status> finished_;
};

}  // namespace vrel
