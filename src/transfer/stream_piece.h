// The streaming piece format both ends share: the associated data that
// binds each sealed piece to its transfer, file and place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrel {

// "<transfer aad>|file=<file id>|chunk=<n>", n counted from 0. Moving a
// ciphertext to another transfer, file or position fails authentication.
std::string streamChunkAAD(std::string_view transfer_aad, std::string_view file_id,
                           std::int64_t chunk_number);

}  // namespace vrel
