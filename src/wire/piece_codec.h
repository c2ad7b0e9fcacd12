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
#include <string_view>

#include "base/error.h"
#include "base/json.h"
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

namespace vrel::wire {

// Binary piece bodies, for relays that offer them (`binary_pieces`): the
// piece's record in JSON with an empty cipher text, a line feed, then the
// cipher text's bytes as they are. Base64 would add a third to every piece
// on the wire and cost an encoding and a decoding at each end.
inline constexpr std::string_view kBinaryPieceType = "application/octet-stream";
// The record before the line feed is small; a longer one is refused before
// it is parsed.
inline constexpr std::size_t kMaxBinaryPieceHeadBytes = 16384;

// The body or answer of at most `cipher_size` bytes of cipher text.
std::size_t binaryPieceBytes(std::size_t cipher_size);

// What comes before the cipher text: `head` (whose cipher text is empty)
// and a line feed, after what `out` holds.
template <class Record>
void appendBinaryPieceHead(const Record& head, std::string& out) {
  json::Writer(out).Value(head);
  out += '\n';
}

// `head` (whose cipher text is empty), a line feed and `cipher_text`,
// into `out` (its content replaced, its capacity kept).
template <class Record>
void encodeBinaryPiece(const Record& head, std::span<const std::uint8_t> cipher_text,
                       std::string& out) {
  out.clear();
  out.reserve(binaryPieceBytes(cipher_text.size()));
  appendBinaryPieceHead(head, out);
  out.append(reinterpret_cast<const char*>(cipher_text.data()), cipher_text.size());
}

// Splits a binary piece: its record into `out` (by the general decoder),
// and `cipher_text` views the bytes after the line feed, inside `text`.
// Fails for a text without a line feed within the head's bound, a record
// that does not decode, or one that carries a cipher text of its own.
Status decodeBinaryPiece(std::string& text, StreamChunkGetResponse& out,
                         std::span<std::uint8_t>& cipher_text);
Status decodeBinaryPiece(std::string& text, StreamChunkRequest& out,
                         std::span<std::uint8_t>& cipher_text);

}  // namespace vrel::wire
