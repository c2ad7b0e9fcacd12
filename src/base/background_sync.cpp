/*
 * An outcome waits in running_ after a threaded flush, or in finished_ after an inline one.
 */
#include "base/background_sync.h"

#include <system_error>

#include "base/files.h"

namespace vrel {

void BackgroundSync::start() {
  try {
    running_ =
        std::async(std::launch::async, [fd = fd_, &path = path_] { return syncFile(fd, path); });
  } catch (const std::system_error&) {
    finished_ = syncFile(fd_, path_);
  }
}

Status BackgroundSync::wait() {
  Status out;
  if (running_.valid()) {
    // get() empties the future, so a second wait() reports success.
    out = running_.get();
  } else if (finished_) {
    out = std::move(*finished_);
  }
  finished_.reset();
  return out;
}

}  // namespace vrel
