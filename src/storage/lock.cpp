#include "storage/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vrel {

LocalRecordsLock::~LocalRecordsLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

Result<LocalRecordsLock> LocalRecordsLock::acquire(LocalState& local) {
  auto dir = local.ensureDir();
  if (!dir) return fail(dir.error());
  auto path = local.lockPath();
  if (!path) return fail(path.error());
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::fromErrno(errno, "open lock file " + *path));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return fail(Error::fromErrno(err, "lock " + *path));
  }
  return LocalRecordsLock(fd);
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (fd_ < 0) return;
  // Removed while still locked: whoever opens the name next makes a new
  // file, and one that opened this one meanwhile finds it gone.
  ::unlink(path_.c_str());
  ::close(fd_);
}

Result<std::optional<ExclusiveFileLock>> ExclusiveFileLock::tryAcquire(std::string path) {
  // Each turn is lost only to a holder that let go meanwhile.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(Error::fromErrno(errno, "open lock file " + path));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EINTR) continue;
      if (err == EWOULDBLOCK) return std::nullopt;
      return fail(Error::fromErrno(err, "lock " + path));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return ExclusiveFileLock(std::move(path), fd);
    }
    ::close(fd);  // its holder removed it before we locked it
  }
  return fail(Error::fromErrno(EAGAIN, "lock " + path));
}

}  // namespace vrel
