// An exclusive lock over the local records of one data directory. Every
// read-modify-write of the records (init, the default name, an account
// refresh, pinned keys) holds it, so two commands at once cannot lose each
// other's writes. Released when the object goes away (or the process ends).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "storage/local_state.h"

namespace vrel {

class LocalRecordsLock {
 public:
  LocalRecordsLock(LocalRecordsLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LocalRecordsLock& operator=(LocalRecordsLock&&) = delete;
  LocalRecordsLock(const LocalRecordsLock&) = delete;
  ~LocalRecordsLock();

  // Waits for the lock on ".lock" in the data directory (created 0600).
  static Result<LocalRecordsLock> acquire(LocalState& local);

 private:
  explicit LocalRecordsLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A lock that at most one process holds, on a file of its own that is
// removed when the lock is released, so none is left behind. The holder is
// whoever locked the file that stands at the path: one that locked a file
// its previous holder had just removed tries again.
class ExclusiveFileLock {
 public:
  ExclusiveFileLock(ExclusiveFileLock&& other) noexcept
      : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
  }
  ExclusiveFileLock& operator=(ExclusiveFileLock&&) = delete;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ~ExclusiveFileLock();

  // Takes the lock on `path` (created 0600) without waiting; nullopt when
  // another holds it.
  static Result<std::optional<ExclusiveFileLock>> tryAcquire(std::string path);

 private:
  ExclusiveFileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace vrel
