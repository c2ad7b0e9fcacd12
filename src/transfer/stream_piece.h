// The streaming piece format both ends share: the associated data that
// binds each sealed piece to its transfer, file and place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vrel {

// "<transfer aad>|file=<file id>|chunk=<n>", n counted from 0. Moving a
// ciphertext to another transfer, file or position fails authentication.
std::string streamChunkAAD(std::string_view transfer_aad, std::string_view file_id,
                           std::int64_t chunk_number);

// The most piece requests of one transfer kept open at once, whatever a
// relay offers: each holds a piece's encoded body (send), or its answer,
// which its cipher text is decoded in (get), in memory, and vrel stays
// within 64 MiB.
inline constexpr std::int64_t kMaxPieceWindow = 3;

// How many piece requests to keep open toward a relay that offered
// `offered` (0 when it said nothing): one, unless it offered more.
inline std::size_t pieceWindow(std::int64_t offered) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(offered, 1, kMaxPieceWindow));
}

}  // namespace vrel
