// What a transfer reports while it runs, for whoever shows it: the progress
// line on a terminal, or records for a script. Observers are told; they
// never change the course of the transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vrel {

// An exchange with the relay failed in a way another try may cure, and is
// tried again after `wait`.
struct RetryNotice {
  std::string_view operation;  // the route's name, such as "StoreStreamChunk"
  std::string cause;           // the failure's text
  int attempt = 0;             // which retry this is, from 1
  std::chrono::milliseconds wait{0};
};

class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // A file (or an envelope) of `total` bytes begins, `done` of them already
  // in place from an earlier run. `name` is as sent or received, not yet
  // escaped for a terminal.
  virtual void fileStarted(std::string_view name, std::int64_t total, std::int64_t done) {
    (void)name, (void)total, (void)done;
  }
  // `done` of `total` bytes are through; never less than reported before
  // for the same file.
  virtual void progress(std::int64_t done, std::int64_t total) { (void)done, (void)total; }
  // `bytes` more were found already in place (they moved in an earlier run).
  virtual void skipped(std::int64_t bytes) { (void)bytes; }
  // Once per retry, before its wait.
  virtual void retrying(const RetryNotice& notice) { (void)notice; }
  // About once a second during the wait: `left` until the next try; 0 when
  // the try begins.
  virtual void waiting(const RetryNotice& notice, std::chrono::milliseconds left) {
    (void)notice, (void)left;
  }
  // The file is done (or abandoned); a line of normal output may follow.
  virtual void fileEnded() {}
};

}  // namespace vrel
