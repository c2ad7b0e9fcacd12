// Facts about transfers that both ends rely on: the forms of transfer and
// file IDs, the format versions, the 8 MiB piece of a streamed file and how
// a file is cut into pieces, and the TTL bounds.
//
// Glossary: a *piece* is one 8 MiB slice of a streamed file, sealed on its
// own. The wire's records and operations call it a "chunk" (chunk_size,
// StoreStreamChunk); those names stay as the wire has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrel::wire {

inline constexpr char kEnvelopeVersion[] = "1";
inline constexpr char kStreamVersion[] = "1";

// An envelope's transfer ID: 32 lower-case hexadecimal characters.
inline constexpr std::size_t kEnvelopeTransferIDLength = 32;
// A streaming transfer's ID: this prefix and 22 URL-safe base64 characters.
inline constexpr char kStreamTransferPrefix[] = "stream_";
inline constexpr std::size_t kStreamTransferIDSuffixLength = 22;

// The piece size senders use.
inline constexpr std::int64_t kPieceSize = 8 * 1024 * 1024;
// The largest piece size a receiver accepts. The relay's word is all a
// receiver has for the size, and a piece is held in memory, so anything
// larger is refused before a byte is allocated for it.
inline constexpr std::int64_t kMaxPieceSize = 64 * 1024 * 1024;

// Files that travel with a message, in one envelope, total at most this
// many original bytes: an envelope is built and received whole in memory.
// Larger files stream in pieces.
inline constexpr std::int64_t kMaxEnvelopeFileBytes = std::int64_t{100} << 20;

// An upper bound on the size of a record that carries a sealed payload of
// `original` bytes: sealing may grow a payload a little (stored
// uncompressed, plus the tag), base64 adds a third, and the record around
// it is small.
std::size_t sealedRecordBytes(std::int64_t original);
// The same bound for the sealed payload alone.
std::size_t sealedPayloadBytes(std::int64_t original);

// The most files one transfer holds (a sent folder counts each of its
// files), and the largest start request of a streaming transfer a relay
// takes by default: a folder of that many files announces each with its
// ID, names, sizes and digest, several MiB in all. A stream's metadata
// answer, nearly the same record, stays within maxAnswerBytes (16 MiB).
inline constexpr std::int64_t kMaxTransferFiles = 10000;
inline constexpr std::size_t kMaxStreamStartBytes = std::size_t{8} << 20;
// How long a transfer may wait for its recipient.
inline constexpr int kMinTTLDays = 1;
inline constexpr int kMaxTTLDays = 30;
inline constexpr int kDefaultTTLDays = 15;

bool isEnvelopeTransferID(std::string_view id);
bool isStreamTransferID(std::string_view id);
bool hasStreamTransferPrefix(std::string_view id);

// "<transfer ID>-file-<n>" with n as three or more digits, counted from 1.
std::string streamFileID(std::string_view transfer_id, std::int64_t n);
// The n of a file ID of that form (at most nine digits), or nullopt.
std::optional<std::int64_t> streamFileNumber(std::string_view transfer_id,
                                             std::string_view file_id);

// Number of pieces of `size` bytes cut into `piece_size` pieces, rounded
// up, without overflow. Requires size >= 0 and piece_size >= 1.
constexpr std::int64_t pieceCount(std::int64_t size, std::int64_t piece_size) {
  return size / piece_size + (size % piece_size != 0 ? 1 : 0);
}

}  // namespace vrel::wire
