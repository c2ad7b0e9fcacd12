/*
 * Writes bytes to a stdio stream and reports a failed write, flush or sync as an Error.
 */
#include "receive/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vrel {
namespace {

Error outputError(int err) {
  return Error::fromErrno(err != 0 ? err : EIO, "write standard output");
}

Status flushOutput(std::FILE* out) {
  // Cleared first so that an older errno is not reported. If the stream's error flag is set but
  // errno stays 0, outputError falls back to EIO.
  errno = 0;
  if (std::fflush(out) != 0 || std::ferror(out)) return fail(outputError(errno));
  return {};
}

}  // namespace

Status writeOutput(std::FILE* out, std::span<const std::uint8_t> data) {
  errno = 0;
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), out) != data.size()) {
    return fail(outputError(errno));
  }
  return flushOutput(out);
}

Status finishOutput(std::FILE* out) {
  if (auto st = flushOutput(out); !st) return st;
  const int fd = ::fileno(out);
  struct stat st {};
  // A descriptor that cannot be inspected counts as nothing to sync.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd) != 0) {
    return fail(Error::fromErrno(errno, "sync standard output"));
  }
  return {};
}

}  // namespace vrel
