/*
 * Decodes a streamed piece without a second buffer for its cipher text. The JSON form carries it
 * as base64, which is decoded over the text it came from; the binary form is a JSON record, a
 * newline and the raw bytes. Either way the returned span points into the caller's `text`, which
 * must stay alive and unchanged while the span is used. The JSON functions give no value when this
 * reader cannot take the input: `text` is then untouched, but the record may be partly filled.
 */
#include "wire/piece_codec.h"

#include <simdjson.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/json.h"

namespace vrel::wire {
namespace {

using simdjson::ondemand::object;
using simdjson::ondemand::value;

bool readText(value v, std::string& into) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  // Copied, because the view lies in memory the parser reuses for its next document.
  into.assign(s);
  return true;
}

bool readNumber(value v, std::int64_t& into) { return v.get_int64().get(into) == simdjson::SUCCESS; }

// A string's text, when it has no escape (an escape is not base64 anyway,
// but the general decoder would take it). The token runs to the next
// structural character, white space included.
std::optional<std::string_view> base64Token(value v) {
  // This view lies in the input text itself, not in the parser's memory.
  std::string_view token = v.raw_json_token();
  while (!token.empty() && token.back() != '"') token.remove_suffix(1);
  // A value that is not a string, such as 12, has been trimmed to nothing by now; the size test
  // also keeps a lone quote from serving as both ends.
  if (token.size() < 2 || token.front() != '"') return std::nullopt;
  token = token.substr(1, token.size() - 2);
  if (token.find('\\') != std::string_view::npos) return std::nullopt;
  return token;
}

// Calls `member(key, value)` for each member of `o`, which gives false for
// a value of the wrong type; a repeated member also ends it with false.
template <class F>
bool forEachMember(object o, F&& member) {
  std::vector<std::string_view> seen;
  for (auto field : o) {
    std::string_view key;
    // Keys are compared unescaped, so a name spelled with an escape still matches, and still
    // counts as a repeat.
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
    seen.push_back(key);
    if (!member(key, field.value())) return false;
  }
  return true;
}

// The members a piece has wherever it travels; other members are ignored,
// as everywhere.
bool pieceMember(std::string_view key, value v, std::string& file_id, std::int64_t& chunk_number,
                 SealedPayload& p, std::optional<std::string_view>& cipher) {
  if (key == "file_id") return readText(v, file_id);
  if (key == "chunk_number") return readNumber(v, chunk_number);
  if (key == "compression") return readText(v, p.Compression);
  if (key == "encryption") return readText(v, p.Encryption);
  if (key == "original_size") return readNumber(v, p.OriginalSize);
  if (key == "stored_size") return readNumber(v, p.StoredSize);
  if (key == "nonce") {
    auto b = base64Token(v);
    return b && decodeBase64(*b, p.Nonce);
  }
  if (key == "cipher_text") {
    // Just the position is noted: decoding now would overwrite text the parser has yet to read.
    cipher = base64Token(v);
    return cipher.has_value();
  }
  return true;
}

// Reads the object in `text` with `members`; once all of it is read, nothing
// needs the text any more, and the cipher text is decoded to its start
// (the decoding stays behind what it reads).
template <class Members>
std::optional<Status> decodeInPlace(std::string& text, std::span<std::uint8_t>& cipher_text,
                                    Members&& members) {
  cipher_text = {};
  // simdjson may read this many bytes past the end, so the caller must have reserved them.
  if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING) return std::nullopt;
  // Kept per thread so that its memory serves the next piece too.
  thread_local simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (parser.iterate(text.data(), text.size(), text.capacity()).get(doc) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  object o;
  if (doc.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
  std::optional<std::string_view> cipher;
  if (!members(o, cipher)) return std::nullopt;
  // The parser reads lazily; this location error means all input is used up, so anything after the
  // object is refused.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
  // A missing cipher text is a success with an empty span, left to the caller to judge.
  if (!cipher) return Status{};
  auto* start = reinterpret_cast<std::uint8_t*>(text.data());
  // Four characters become three bytes, so after 400 characters 300 bytes are written, and the
  // token starts behind the opening of the text anyway. As `text` is overwritten from here, a
  // failure is an error and not a missing value.
  auto size = decodeBase64Into(*cipher, start);
  if (!size) return fail(json::Reader::NotBase64("cipher_text"));
  cipher_text = {start, *size};
  return Status{};
}

}  // namespace

std::optional<Status> decodePieceInPlace(std::string& text, StreamChunkGetResponse& out,
                                         std::span<std::uint8_t>& cipher_text) {
  return decodeInPlace(text, cipher_text, [&](object o, std::optional<std::string_view>& cipher) {
    return forEachMember(o, [&](std::string_view key, value v) {
      if (key == "transfer_id") return readText(v, out.TransferID);
      return pieceMember(key, v, out.FileID, out.ChunkNumber, out.Payload, cipher);
    });
  });
}

std::optional<Status> decodePieceInPlace(std::string& text, StreamChunkRequest& out,
                                         std::span<std::uint8_t>& cipher_text) {
  return decodeInPlace(text, cipher_text, [&](object o, std::optional<std::string_view>& cipher) {
    return forEachMember(o, [&](std::string_view key, value v) {
      if (key == "account_credential") return readText(v, out.AccountCredential);
      if (key == "transfer_id") return readText(v, out.TransferID);
      // The piece's own members sit one level down, in "chunk"; the cipher text found there is
      // passed out through the same `cipher`.
      if (key != "chunk") return true;
      object chunk;
      if (v.get_object().get(chunk) != simdjson::SUCCESS) return false;
      StreamChunk& c = out.Chunk;
      return forEachMember(chunk, [&](std::string_view k, value cv) {
        return pieceMember(k, cv, c.FileID, c.ChunkNumber, c.Payload, cipher);
      });
    });
  });
}

std::size_t binaryPieceBytes(std::size_t cipher_size) {
  // An upper bound: the longest record, its newline and the cipher text.
  return kMaxBinaryPieceHeadBytes + 1 + cipher_size;
}

namespace {

template <class Record>
Status splitBinaryPiece(std::string& text, Record& out, const Bytes& head_cipher_text,
                        std::span<std::uint8_t>& cipher_text) {
  cipher_text = {};
  std::string_view all(text);
  // The search covers the longest record plus its newline, so it never runs through a large cipher
  // text. The first newline ends the record; later ones belong to the raw bytes.
  const std::size_t end = all.substr(0, kMaxBinaryPieceHeadBytes + 1).find('\n');
  if (end == std::string_view::npos) return failf("binary piece has no record before its bytes");
  if (auto st = decodeJSON(all.substr(0, end), out); !st) return st;
  // This refers to a member of `out`, so it says something about the record only after the
  // decoding above.
  if (!head_cipher_text.empty()) return failf("binary piece has a cipher text in its record");
  // With the newline at 120 in a text of 1000 bytes, the cipher text is the 879 bytes from 121; a
  // newline at the very end gives an empty span.
  cipher_text = {reinterpret_cast<std::uint8_t*>(text.data()) + end + 1, text.size() - end - 1};
  return {};
}

}  // namespace

Status decodeBinaryPiece(std::string& text, StreamChunkGetResponse& out,
                         std::span<std::uint8_t>& cipher_text) {
  return splitBinaryPiece(text, out, out.Payload.CipherText, cipher_text);
}

Status decodeBinaryPiece(std::string& text, StreamChunkRequest& out,
                         std::span<std::uint8_t>& cipher_text) {
  return splitBinaryPiece(text, out, out.Chunk.Payload.CipherText, cipher_text);
}

}  // namespace vrel::wire
