// Piece records decoded where they lie. A piece's cipher text is most of
// its record: the general decoder would copy it out of the text, then
// decode it into a buffer of its own. Here it is decoded from base64 in
// place, into the start of the text's own memory, and the record's other
// members are read as the general decoder reads them. Both ends use it:
// the receiver for piece answers, the relay for piece uploads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "wire/records.h"

namespace vrel::wire {

// Decodes `text` (with simdjson's padding in its capacity) when it has the
// plain form a peer writes: one object, each member once, no escape in its
// base64, nothing after it. Every member but the cipher text goes into
// `out` (whose cipher text stays empty), and `cipher_text` views the
// decoded cipher text at the start of `text`, which is no longer JSON.
// Gives nothing when the text has another form: it is then unchanged, for
// the general decoder, which has the last word on every record. Gives the
// general decoder's own error (for the caller to wrap as it wraps that
// decoder's) for a cipher text that is not base64.
std::optional<Status> decodePieceInPlace(std::string& text, StreamChunkGetResponse& out,
                                         std::span<std::uint8_t>& cipher_text);
std::optional<Status> decodePieceInPlace(std::string& text, StreamChunkRequest& out,
                                         std::span<std::uint8_t>& cipher_text);

}  // namespace vrel::wire
