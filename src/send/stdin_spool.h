// `vrel send NAME -f -`: standard input copied into a private file in the
// data directory first, since a streaming transfer announces each file's
// size and SHA-256 before its first piece. The copy lives in a directory of
// its own (stdin-spool-XXXXXX, mode 0700) under the name the file is sent
// by (mode 0600), so it travels like any other file. It is removed when the
// send ends, or on SIGINT, SIGTERM or SIGHUP; a send that was killed
// outright leaves one behind, which the next send removes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "storage/local_state.h"

namespace vrel {

// The name a file read from standard input is sent by when -name is not
// given.
inline constexpr char kStdinFileName[] = "stdin";

class StdinSpool {
 public:
  StdinSpool(StdinSpool&& other) noexcept;
  StdinSpool& operator=(StdinSpool&&) = delete;
  StdinSpool(const StdinSpool&) = delete;
  ~StdinSpool();

  // Copies everything `in` holds into a new spool file called `name` (a
  // plain file name). More than `max_bytes` is refused as soon as it is
  // read, with `too_large` as the error's text.
  static Result<StdinSpool> create(LocalState& local, std::FILE* in, const std::string& name,
                                   std::int64_t max_bytes, const std::string& too_large);

  const std::string& path() const { return path_; }
  // Another file that goes with the spool (the saved state of its upload,
  // which could never be resumed without it): removed with it.
  void alsoRemove(const std::string& path);

 private:
  StdinSpool(std::string dir, std::string path, int dir_fd)
      : dir_(std::move(dir)), path_(std::move(path)), dir_fd_(dir_fd) {}
  std::string dir_;
  std::string path_;
  std::string also_;
  int dir_fd_ = -1;  // holds the lock that marks the spool as in use
};

// Whether `name` can name the file sent from standard input: one path
// element, not "." or "..", no NUL.
bool usableSpoolName(const std::string& name);

// Removes the spools of sends that ended without removing theirs. A spool a
// running send holds is left alone, as is one made in the last minute
// (it may not be locked yet). Best effort: nothing here fails a send.
void removeStaleSpools(LocalState& local);

}  // namespace vrel
