// Opportunistic gzip of payloads: kept only when it makes the payload
// smaller, otherwise the payload travels as "none".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vrel {

inline constexpr char kCompressionGzip[] = "gzip";
inline constexpr char kCompressionNone[] = "none";

struct CompressedData {
  std::string method;  // "gzip" or "none"
  Bytes data;
  std::int64_t original_size = 0;
  std::int64_t stored_size = 0;
};

Result<CompressedData> compressData(const std::uint8_t* data, std::size_t size);
inline Result<CompressedData> compressData(const Bytes& data) {
  return compressData(data.data(), data.size());
}
// expected_size < 0 means "not checked".
Result<Bytes> decompressData(std::string_view method, const Bytes& stored,
                             std::int64_t expected_size);
Result<Bytes> decompressGZIP(const Bytes& gz, std::int64_t expected_size);

}  // namespace vrel
