// SHA-256, whole-buffer, streaming, and of an open file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrel {

using Digest256 = std::array<std::uint8_t, 32>;

Digest256 sha256Of(const void* data, std::size_t size);
inline Digest256 sha256Of(std::string_view s) { return sha256Of(s.data(), s.size()); }

// The SHA-256 of what remains to be read from `fd`, read in large blocks
// (the files are streamed, often bigger than memory). `path` names the file
// in a read error.
Result<Digest256> sha256OfFile(int fd, const std::string& path);

class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Update(const void* data, std::size_t size);
  Digest256 Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Feeds `hash` with what remains to be read from `fd`, as sha256OfFile
// reads it.
Status updateFromFile(SHA256Stream& hash, int fd, const std::string& path);

}  // namespace vrel
