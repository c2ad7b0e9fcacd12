// Opportunistic gzip of payloads: kept only when it makes the payload
// smaller, otherwise the payload travels as "none".
//
// Written gzip is one RFC 1952 member at the fastest level with an empty
// header (no name, no comment, mtime 0), readable by any gzip reader.
// Reading verifies the CRC-32 and length trailer. Sizes handed to the
// readers come from the network, so inflation never reserves more than the
// stored bytes can possibly inflate to and stops as soon as the output
// passes a known expected size: a gzip bomb costs no more memory than the
// honest payload it claims to be.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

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
// Gzip of data into `out`, which has room for size - 1 bytes: the stored
// size, or nothing when gzip would not make the data smaller. For callers
// that keep one output buffer across payloads.
Result<std::optional<std::size_t>> gzipInto(const std::uint8_t* data, std::size_t size,
                                            std::uint8_t* out);
// expected_size < 0 means "not checked".
Result<Bytes> decompressData(std::string_view method, const Bytes& stored,
                             std::int64_t expected_size);
// The same, handing "none" bytes back without a copy.
Result<Bytes> decompressData(std::string_view method, Bytes&& stored, std::int64_t expected_size);
Result<Bytes> decompressGZIP(const Bytes& gz, std::int64_t expected_size);
// The readers above into a buffer the caller keeps across payloads: `out`
// is resized, never shrunk in capacity, and holds the payload on success
// (a "none" payload trades places with `stored`).
Status decompressInto(std::string_view method, Bytes& stored, std::int64_t expected_size,
                      Bytes& out);
Status decompressGZIPInto(const Bytes& gz, std::int64_t expected_size, Bytes& out);

// Fault injection for tests: the next compressData or decompressGZIP call
// fails at `step` as a broken gzip facility would. Never set in production.
enum class GzipStep { kNone, kCreate, kWrite, kFinish, kClose };
void failNextGzipStepForTesting(GzipStep step);

}  // namespace vrel
