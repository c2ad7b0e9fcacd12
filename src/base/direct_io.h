// Writing and reading files past the page cache (direct I/O), where the
// file system takes it, for files written once, flushed, and read at most
// once: a received file, flushed piece by piece, and a relay's stored
// pieces. Copying such a file through the page cache costs more CPU than
// the rest of handling it, and fills the cache with what is not read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace vrel {

class DirectAppender {
 public:
  // `fd` is open for appending and stays open while this is used; the path
  // is for messages.
  DirectAppender(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // Writes `data` at the file's end, `end` bytes from its start. The part
  // that starts and ends on a block boundary goes past the page cache,
  // through a small aligned buffer; the rest, and everything once the file
  // system has refused direct I/O, is written as usual. On failure part of
  // `data` may have been written.
  Status append(std::span<const std::uint8_t> data, std::int64_t end);

  // The granularity of direct writes: file offsets, lengths and memory.
  static constexpr std::size_t kBlock = 4096;
  // The most written by one direct write, and the aligned buffer's size.
  static constexpr std::size_t kStagingBytes = std::size_t{1} << 20;
  // Frees what std::aligned_alloc gave.
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };

 private:
  Status setDirect(bool on);

  int fd_;
  std::string path_;
  bool refused_ = false;  // the file system does not take direct I/O
  bool direct_ = false;   // the descriptor is in direct mode now
  std::unique_ptr<std::uint8_t, Free> staging_;
};

// The whole file after what `out` holds, read past the page cache through
// an aligned buffer where the file system allows, as usual otherwise.
Status appendFileDirect(const std::string& path, std::string& out);

}  // namespace vrel
