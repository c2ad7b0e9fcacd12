// An exclusive lock over the local records of one data directory. Every
// read-modify-write of the records (init, the default name, an account
// refresh, pinned keys) holds it, so two commands at once cannot lose each
// other's writes. Released when the object goes away (or the process ends).
#pragma once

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

}  // namespace vrel
