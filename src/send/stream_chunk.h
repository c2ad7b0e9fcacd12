// The streaming piece format both ends share: the layout of a file in
// pieces and the associated data that binds each piece to its place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrel {

inline constexpr char kStreamVersion[] = "1";
inline constexpr char kStreamTransferPrefix[] = "stream_";

// The largest piece size a receiver accepts. The relay's word is all a
// receiver has for the size, and one piece is held in memory, so anything
// larger is refused before a byte is allocated for it.
inline constexpr std::int64_t kMaxStreamChunkSize = 64 * 1024 * 1024;

// Number of pieces of `size` bytes cut into `chunk_size` pieces, rounded up,
// without overflow. Requires size >= 0 and chunk_size >= 1.
constexpr std::int64_t streamChunkCount(std::int64_t size, std::int64_t chunk_size) {
  return size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

// "<transfer aad>|file=<file id>|chunk=<n>", n counted from 0. Moving a
// ciphertext to another transfer, file or position fails authentication.
std::string streamChunkAAD(std::string_view transfer_aad, std::string_view file_id,
                           std::int64_t chunk_number);

}  // namespace vrel
