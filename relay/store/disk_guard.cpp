/*
 * Measures free space afresh with statvfs on each check and compares it with a floor, and keeps a
 * preallocated file whose deletion gives space back. The mutex keeps creating and deleting that
 * file from interleaving. The space checks take no lock, so their answer may be outdated by the
 * time a caller acts on it.
 */
#include "relay/store/disk_guard.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace vrel::relay {

DiskGuard::DiskGuard(std::string data_dir, std::uint64_t min_free_bytes,
                     std::uint64_t reserve_bytes)
    : dir_(std::move(data_dir)),
      reserve_path_(dir_ + "/space.reserve"),
      min_free_(min_free_bytes),
      reserve_bytes_(reserve_bytes) {}

Result<std::uint64_t> DiskGuard::freeBytes() const {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "statvfs " + dir_));
  // f_bavail: what an unprivileged writer may use, which is what the relay is.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

bool DiskGuard::belowFloor() const {
  if (min_free_ == 0) return false;
  auto free = freeBytes();
  return free && *free < min_free_;
}

bool DiskGuard::wouldCrossFloor(std::uint64_t bytes) const {
  if (min_free_ == 0 && bytes == 0) return false;
  auto free = freeBytes();
  // With a floor of 100 and 150 free, 50 more bytes pass and 51 do not.
  return free && *free < min_free_ + bytes;
}

Status DiskGuard::keepReserve() {
  if (reserve_bytes_ == 0) return {};
  std::lock_guard lk(mu_);
  if (::access(reserve_path_.c_str(), F_OK) == 0) return {};
  auto free = freeBytes();
  if (!free) return fail(free.error());
  if (*free < min_free_ + reserve_bytes_) return {};  // try again on a later sweep
  int fd = ::open(reserve_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno(errno, "create " + reserve_path_));
  FileHandle h(fd);
  // posix_fallocate really allocates the blocks (no sparse file), so that
  // deleting it really frees them.
  if (int err = ::posix_fallocate(fd, 0, static_cast<off_t>(reserve_bytes_)); err != 0) {
    // Closed before the unlink, since blocks are freed only when no descriptor holds the file. A
    // partial file left behind would pass the access check above as a reserve.
    h = FileHandle();
    ::unlink(reserve_path_.c_str());
    // posix_fallocate returns its error and does not set errno.
    return fail(Error::fromErrno(err, "allocate " + reserve_path_));
  }
  return h.Close(reserve_path_);
}

bool DiskGuard::releaseReserve() {
  std::lock_guard lk(mu_);
  return ::unlink(reserve_path_.c_str()) == 0;
}

bool isDiskFull(const Error& e) {
  if (e.errnoValue() == ENOSPC || e.errnoValue() == EDQUOT) return true;
  // Errors that carry no such errno are recognised by their message.
  std::string text = e.text();
  return text.find("disk is full") != std::string::npos ||
         text.find("No space left") != std::string::npos;
}

}  // namespace vrel::relay
