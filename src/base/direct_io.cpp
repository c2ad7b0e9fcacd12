#include "base/direct_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace vrel {

Status DirectAppender::setDirect(bool on) {
  if (direct_ == on) return {};
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) != 0) {
    return fail(Error::fromErrno(errno, "set direct I/O on " + path_));
  }
  direct_ = on;
  return {};
}

Status DirectAppender::append(std::span<const std::uint8_t> data, std::int64_t end) {
  std::size_t done = 0;
  if (!refused_ && end % static_cast<std::int64_t>(kBlock) == 0 && data.size() >= kBlock) {
    if (!staging_) {
      staging_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kBlock, kStagingBytes)));
    }
    if (!staging_ || !setDirect(true)) refused_ = true;
    const std::size_t aligned = data.size() / kBlock * kBlock;
    while (!refused_ && done < aligned) {
      const std::size_t n = std::min(kStagingBytes, aligned - done);
      std::memcpy(staging_.get(), data.data() + done, n);
      const ssize_t wrote = ::write(fd_, staging_.get(), n);
      if (wrote < 0 && errno == EINTR) continue;
      // Refused as a direct write (before anything is written): the rest
      // goes the usual way.
      if (wrote < 0 && errno == EINVAL) {
        refused_ = true;
        break;
      }
      if (wrote < 0) return fail(Error::fromErrno(errno, "write " + path_));
      done += static_cast<std::size_t>(wrote);
      // A short direct write leaves the end off a block boundary.
      if (static_cast<std::size_t>(wrote) < n) break;
    }
  }
  if (done == data.size()) return {};
  if (auto st = setDirect(false); !st) return st;
  return writeAll(fd_, data.data() + done, data.size() - done, path_);
}

Status appendFileDirect(const std::string& path, std::string& out) {
  FileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
  if (!f.valid() && errno == EINVAL) return appendFile(path, out);
  if (!f.valid()) return fail(Error::fromErrno(errno, "open " + path));
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return fail(Error::fromErrno(errno, "stat " + path));
  // Each reading thread keeps its buffer: a fresh one would be faulted in
  // for every file.
  thread_local std::unique_ptr<std::uint8_t, DirectAppender::Free> staging;
  if (!staging) {
    staging.reset(static_cast<std::uint8_t*>(
        std::aligned_alloc(DirectAppender::kBlock, DirectAppender::kStagingBytes)));
    if (!staging) return appendFile(path, out);
  }
  const std::size_t start = out.size();
  out.reserve(start + static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  std::int64_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(f.fd(), staging.get(), DirectAppender::kStagingBytes, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && offset == 0) {
      // Refused as a direct read: the usual way, from the start.
      out.resize(start);
      return appendFile(path, out);
    }
    if (n < 0) {
      out.resize(start);
      return fail(Error::fromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(staging.get()), static_cast<std::size_t>(n));
    offset += n;
    // A short read is the file's end; a read past it is not a block's
    // multiple either.
    if (static_cast<std::size_t>(n) < DirectAppender::kStagingBytes) break;
  }
  return {};
}

}  // namespace vrel
