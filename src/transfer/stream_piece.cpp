/*
 * Formats a piece's associated data; the number is plain decimal, so piece 12 ends in "|chunk=12".
 */
#include "transfer/stream_piece.h"

#include <fmt/format.h>

namespace vrel {

std::string streamChunkAAD(std::string_view transfer_aad, std::string_view file_id,
                           std::int64_t chunk_number) {
  return fmt::format("{}|file={}|chunk={}", transfer_aad, file_id, chunk_number);
}

}  // namespace vrel
