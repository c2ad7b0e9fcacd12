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
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vrel {

inline constexpr char kCompressionGzip[] = "gzip";
inline constexpr char kCompressionNone[] = "none";

// One function per direction, each writing into memory the caller keeps
// across payloads, so a run of pieces allocates nothing per piece.

// Gzip of data into `out`, which has room for size - 1 bytes: the stored
// size, or nothing when gzip would not make the data smaller (the payload
// then travels as "none").
Result<std::optional<std::size_t>> compressPayload(const std::uint8_t* data, std::size_t size,
                                                   std::uint8_t* out);
// Restores `stored`, labelled `method`, into `out`. expected_size < 0 means
// "not checked". `out` is resized, never shrunk in capacity, and holds the
// payload on success; a "none" payload trades places with `stored` instead
// of being copied.
Status decompressPayload(std::string_view method, Bytes& stored, std::int64_t expected_size,
                         Bytes& out);
// The same for a payload lying in the caller's memory: a "none" payload is
// `stored` itself, a gzip one is inflated into `out`; the result views
// whichever holds it.
Result<std::span<const std::uint8_t>> restorePayload(std::string_view method,
                                                     std::span<const std::uint8_t> stored,
                                                     std::int64_t expected_size, Bytes& out);

// Fault injection for tests: the next compressPayload or decompressPayload call
// fails at `step` as a broken gzip facility would. Never set in production.
enum class GzipStep { kNone, kCreate, kWrite, kFinish, kClose };
void failNextGzipStepForTesting(GzipStep step);

}  // namespace vrel
