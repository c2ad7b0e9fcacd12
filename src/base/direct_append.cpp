/*
 * Appends data in direct mode where offset and length allow it, and by ordinary writes otherwise.
 * Whole blocks are copied through an aligned staging buffer; whatever remains goes to writeAll
 * after direct mode is switched off. A refusal is remembered in the object, so later appends skip
 * the attempt.
 */
#include "base/direct_append.h"

#include <fcntl.h>
#include <unistd.h>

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
    // Whole blocks only: 10000 bytes give 8192 here and leave 1808 for the ordinary write.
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
  // The remainder may have an unaligned length or address, which a descriptor still in direct mode
  // could refuse.
  if (auto st = setDirect(false); !st) return st;
  return writeAll(fd_, data.data() + done, data.size() - done, path_);
}

}  // namespace vrel
