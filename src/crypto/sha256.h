// SHA-256, whole-buffer and streaming.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vrel {

using Digest256 = std::array<std::uint8_t, 32>;

Digest256 sha256Of(const void* data, std::size_t size);
inline Digest256 sha256Of(std::string_view s) { return sha256Of(s.data(), s.size()); }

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

}  // namespace vrel
