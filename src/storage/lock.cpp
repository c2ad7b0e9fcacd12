#include "storage/lock.h"

#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace vrel
