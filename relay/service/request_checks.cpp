/*
 * Checks the shape and size of incoming requests, using only the arguments given: no store or
 * clock is read and nothing is kept between calls. Each check stops at the first problem and
 * returns its refusal, so the order of tests decides which one the client sees. Envelopes are
 * checked in two steps, fields first and then payloads against a maximum file size; streams
 * likewise have their announcement checked apart from that maximum. A stream's accepted
 * announcement becomes file records, and checkPiece later measures a piece against such a record.
 * checkPayload holds the rules shared by messages, whole files and pieces.
 */
#include "relay/service/request_checks.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/quote.h"
#include "base/text.h"
#include "crypto/aes_gcm.h"
#include "wire/error_codes.h"

namespace vrel::relay {

namespace {

// Counted in bytes, like the other limits here, since they are compared with size(). It bounds
// versions, times, key IDs and the method and nonce of a wrapped key.
constexpr std::size_t kMaxShortText = 64;
constexpr std::size_t kMaxFileNameLength = 1024;
// A path in a sent folder: the client allows 4095 bytes.
constexpr std::size_t kMaxTreePathLength = 4096;
constexpr std::size_t kMaxWrappedKeyBytes = 1024;
constexpr std::size_t kMaxSignatureBytes = 4096;

// The largest cipher text a payload of `original` bytes can honestly have:
// the GCM tag plus deflate's worst-case growth over incompressible data.
std::int64_t maxCipherSize(std::int64_t original) {
  // For 65536 original bytes this gives 65536 + 256 + 1024 plus the tag. The fixed 1024 leaves
  // room for tiny payloads, where original / 256 rounds down to 0.
  return original + original / 256 + 1024 + static_cast<std::int64_t>(kGCMTagSize);
}

// Plaintext bytes piece n of a file must hold.
std::int64_t expectedPieceSize(const StreamFileRecord& f, std::int64_t n) {
  // A 10-byte file in 4-byte pieces gives 4, 4 and min(4, 10 - 8) = 2. Piece 0 of an empty file
  // gives 0. The piece number must already be known to lie within the file's count, as a larger
  // one would make the result negative.
  return std::min(f.ChunkSize, f.OriginalSize - n * f.ChunkSize);
}

}  // namespace

// vrelNameProblem describes what is wrong with the name, and an empty text means it is acceptable.
// `what` only labels the name's role in the refusal.
Answer<void> checkName(const std::string& name, std::string_view what) {
  if (std::string problem = vrelNameProblem(name); !problem.empty()) {
    return badRequest(fmt::format("{} {}: {}", what, quote(name), problem));
  }
  return {};
}

// The ID is computed again from the key itself, so a client can't register a key under an ID that
// belongs to different bytes.
Answer<void> checkPublicKey(const Bytes& public_key, const std::string& key_id) {
  if (public_key.size() != 32) return badRequest("public key must be 32 bytes");
  if (key_id != keyIDOf(public_key)) return badRequest("key ID does not match the public key");
  return {};
}

// With `required` false, only the test for empty text is dropped; the length limit still applies.
Answer<void> checkShortText(const std::string& value, std::string_view what, bool required) {
  if (required && value.empty()) return badRequest(fmt::format("{} is missing", what));
  if (value.size() > kMaxShortText) return badRequest(fmt::format("{} is too long", what));
  return {};
}

// Only the sizes are bounded. The contents are not interpreted, and empty fields pass.
Answer<void> checkWrappedKey(const WrappedKey& key) {
  if (key.Method.size() > kMaxShortText || key.Nonce.size() > kMaxShortText ||
      key.CipherText.size() > kMaxWrappedKeyBytes) {
    return badRequest("wrapped transfer key is too large");
  }
  return {};
}

// The lower bound is exclusive and the upper one inclusive: with now = 1000 and a lifetime of 100,
// the times 1001 to 1100 pass.
Answer<void> checkExpiry(std::int64_t expires_unix, std::int64_t now,
                         std::int64_t max_lifetime_seconds) {
  if (expires_unix <= now) return badRequest("expires_at is in the past");
  if (expires_unix > now + max_lifetime_seconds)
    return badRequest("expires_at is too far in the future");
  return {};
}

// The cipher text comes as a separate span, so a piece whose bytes lie outside its request record
// goes through the same rules. `what` names the payload in each refusal. Nothing is decrypted or
// decompressed, so the original size remains the sender's claim, held only to a plausible range by
// the cipher text's length.
Answer<void> checkPayload(std::string_view what, const std::string& compression,
                          const std::string& encryption, std::int64_t original_size,
                          std::int64_t stored_size, const Bytes& nonce, std::span<const std::uint8_t> cipher_text,
                          std::int64_t max_file_size) {
  if (original_size < 0) return badRequest(fmt::format("{} has a negative size", what));
  // This comes before the cipher size test, so maxCipherSize works on a value already between 0
  // and the limit. It answers with status 413 and its own code, where the other tests here use
  // badRequest.
  if (original_size > max_file_size) {
    return refuse(413, wire::code::kFileTooLarge,
                  fmt::format("{} is {} bytes, more than the plan's maximum file size of {}", what,
                              original_size, humanBytes(max_file_size)));
  }
  if (compression != "gzip" && compression != "none") {
    return badRequest(fmt::format("{} has unknown compression {}", what, quote(compression)));
  }
  if (encryption != "aes-256-gcm") {
    return badRequest(fmt::format("{} has unknown encryption {}", what, quote(encryption)));
  }
  if (nonce.size() != kGCMNonceSize)
    return badRequest(fmt::format("{} nonce must be 12 bytes", what));
  // Converted to signed to compare with the announced size; a negative stored_size therefore can't
  // match.
  auto ct_size = static_cast<std::int64_t>(cipher_text.size());
  if (stored_size != ct_size)
    return badRequest(fmt::format("{} stored_size does not match its cipher text", what));
  // Even an empty plaintext yields a GCM tag, hence the lower bound. An original size of 0 allows
  // from the tag alone up to 1024 bytes more. The upper bound keeps a sender from claiming a small
  // original size for a large stored payload.
  if (ct_size < static_cast<std::int64_t>(kGCMTagSize) || ct_size > maxCipherSize(original_size)) {
    return badRequest(fmt::format("{} cipher text size does not fit its original size", what));
  }
  return {};
}

// Gives the expiry as Unix seconds, so the caller need not parse it again. Payload sizes and
// cipher texts are left to checkEnvelopePayloads, which needs the maximum file size.
Answer<std::int64_t> checkEnvelope(const TransferEnvelope& env, std::int64_t now,
                                   std::int64_t max_lifetime_seconds, std::int64_t max_files) {
  if (!isEnvelopeTransferID(env.TransferID)) {
    return badRequest("transfer ID must be 32 lower-case hexadecimal characters");
  }
  if (auto ok = checkShortText(env.Version, "version", true); !ok)
    return std::unexpected(ok.error());
  if (env.Type != "message" && env.Type != "file" && env.Type != "mixed") {
    return badRequest(fmt::format("unsupported transfer type {}", quote(env.Type)));
  }
  if (auto ok = checkName(env.Sender, "sender"); !ok) return std::unexpected(ok.error());
  if (auto ok = checkName(env.Recipient, "recipient"); !ok) return std::unexpected(ok.error());
  if (auto ok = checkShortText(env.CreatedAt, "created_at", true); !ok)
    return std::unexpected(ok.error());
  auto expires = parseRFC3339(env.ExpiresAt);
  if (env.ExpiresAt.size() > kMaxShortText || !expires)
    return badRequest("expires_at is not an RFC 3339 time");
  if (auto ok = checkExpiry(*expires, now, max_lifetime_seconds); !ok)
    return std::unexpected(ok.error());
  if (auto ok = checkShortText(env.SenderKeyID, "sender_key_id", false); !ok)
    return std::unexpected(ok.error());
  if (auto ok = checkShortText(env.RecipientKeyID, "recipient_key_id", false); !ok) {
    return std::unexpected(ok.error());
  }
  // The wrapped key is optional in an envelope, and is only checked when present; a stream's start
  // always carries one.
  if (env.WrappedTransferKey) {
    if (auto ok = checkWrappedKey(*env.WrappedTransferKey); !ok) return std::unexpected(ok.error());
  }
  if (env.Signature.size() > kMaxSignatureBytes) return badRequest("signature is too large");
  if (!env.Message && env.Files.empty())
    return badRequest("transfer holds neither a message nor files");
  if (static_cast<std::int64_t>(env.Files.size()) > max_files) return badRequest("too many files");
  for (const auto& f : env.Files) {
    if (f.FileName.size() > kMaxFileNameLength) return badRequest("file name is too long");
  }
  return *expires;
}

// Gives the sum of the original sizes, not the stored ones: a 100-byte message with files of 2000
// and 50 bytes gives 2150. A size is added only after checkPayload has shown it to be neither
// negative nor above the limit, which applies to each payload and not to the sum.
Answer<std::int64_t> checkEnvelopePayloads(const TransferEnvelope& env,
                                           std::int64_t max_file_size) {
  std::int64_t size_bytes = 0;
  if (env.Message) {
    const auto& m = *env.Message;
    if (auto ok = checkPayload("message", m.Compression, m.Encryption, m.OriginalSize, m.StoredSize,
                               m.Nonce, m.CipherText, max_file_size);
        !ok) {
      return std::unexpected(ok.error());
    }
    size_bytes += m.OriginalSize;
  }
  for (const auto& f : env.Files) {
    if (auto ok = checkPayload(fmt::format("file {}", quote(f.FileName)), f.Payload.Compression,
                               f.Payload.Encryption, f.Payload.OriginalSize, f.Payload.StoredSize,
                               f.Payload.Nonce, f.Payload.CipherText, max_file_size);
        !ok) {
      return std::unexpected(ok.error());
    }
    size_bytes += f.Payload.OriginalSize;
  }
  return size_bytes;
}

// The expiry is parsed and handed back but not compared with the time, as no clock value is passed
// in; checkExpiry makes that comparison. File sizes are likewise not held to a maximum here, which
// is checkStreamFileSizes' part.
Answer<CheckedStreamStart> checkStreamStart(const StreamStartRequest& req, std::int64_t max_files,
                                            std::int64_t max_chunk_size) {
  if (!isStreamTransferID(req.TransferID)) {
    return badRequest(
        "streaming transfer ID must be \"stream_\" and 22 URL-safe base64 characters");
  }
  if (auto ok = checkShortText(req.Version, "version", true); !ok)
    return std::unexpected(ok.error());
  if (auto ok = checkName(req.Sender, "sender"); !ok) return std::unexpected(ok.error());
  if (auto ok = checkName(req.Recipient, "recipient"); !ok) return std::unexpected(ok.error());
  if (auto ok = checkShortText(req.CreatedAt, "created_at", true); !ok)
    return std::unexpected(ok.error());
  auto expires = parseRFC3339(req.ExpiresAt);
  if (req.ExpiresAt.size() > kMaxShortText || !expires)
    return badRequest("expires_at is not an RFC 3339 time");
  if (auto ok = checkShortText(req.SenderKeyID, "sender_key_id", false); !ok)
    return std::unexpected(ok.error());
  if (auto ok = checkShortText(req.RecipientKeyID, "recipient_key_id", false); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = checkWrappedKey(req.WrappedTransferKey); !ok) return std::unexpected(ok.error());
  if (req.ManifestSignature.size() > kMaxSignatureBytes) {
    return badRequest("manifest signature is too large");
  }
  if (static_cast<std::int64_t>(req.Files.size()) > max_files) return badRequest("too many files");
  if (req.TreeSignature.size() > kMaxSignatureBytes)
    return badRequest("tree signature is too large");
  // Directories share the limit's value but are counted apart from files: with a limit of 10, ten
  // files and ten directories pass together.
  if (static_cast<std::int64_t>(req.Directories.size()) > max_files) {
    return badRequest("too many directories");
  }
  for (const auto& d : req.Directories) {
    if (d.empty() || d.size() > kMaxTreePathLength) return badRequest("invalid directory path");
  }

  CheckedStreamStart out;
  out.ExpiresUnix = *expires;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < req.Files.size(); ++i) {
    const auto& f = req.Files[i];
    if (!streamFileNumber(req.TransferID, f.FileID)) {
      return badRequest(
          fmt::format("file ID {} does not belong to this transfer", quote(f.FileID)));
    }
    // insert reports false in `second` when the ID is already there, so two files of one transfer
    // can't share an ID.
    if (!seen.insert(f.FileID).second)
      return badRequest(fmt::format("file ID {} appears twice", quote(f.FileID)));
    if (f.FileName.empty() || f.FileName.size() > kMaxFileNameLength) {
      return badRequest(fmt::format("file {} has an invalid name", quote(f.FileID)));
    }
    if (f.Path.size() > kMaxTreePathLength) {
      return badRequest(fmt::format("file {} has an invalid path", quote(f.FileID)));
    }
    if (f.OriginalSize < 0)
      return badRequest(fmt::format("file {} has a negative size", quote(f.FileID)));
    // Must come before pieceCount, which is then not given a zero or negative piece size.
    if (f.ChunkSize < 1 || f.ChunkSize > max_chunk_size) {
      return badRequest(fmt::format("file {} has an invalid piece size", quote(f.FileID)));
    }
    std::int64_t pieces = wire::pieceCount(f.OriginalSize, f.ChunkSize);
    // A 10-byte file in 4-byte pieces must announce 3. An empty file may announce either no piece
    // or a single empty one.
    bool count_ok =
        f.OriginalSize == 0 ? (f.ChunkCount == 0 || f.ChunkCount == 1) : f.ChunkCount == pieces;
    if (!count_ok) {
      return badRequest(fmt::format("file {} announces {} pieces; its size needs {}",
                                    quote(f.FileID), f.ChunkCount, pieces));
    }
    if (!f.SHA256.empty() && !isHexDigest(f.SHA256)) {
      return badRequest(fmt::format("file {} has an invalid SHA-256", quote(f.FileID)));
    }
    // The first field is the file's position in the request, not the number taken from its ID,
    // which was used above only to test that the ID belongs to the transfer.
    out.Files.push_back(
        {static_cast<std::int64_t>(i), f.FileID, f.OriginalSize, f.ChunkSize, f.ChunkCount});
    out.OriginalBytes += f.OriginalSize;
  }
  return out;
}

// A file exactly at the limit passes. The refusal shows the file's name, where checkStreamStart
// uses its ID.
Answer<void> checkStreamFileSizes(const StreamStartRequest& req, std::int64_t max_file_size) {
  for (const auto& f : req.Files) {
    if (f.OriginalSize > max_file_size) {
      return refuse(413, wire::code::kFileTooLarge,
                    fmt::format("file {} is {} bytes, more than the plan's maximum file size of {}",
                                quote(f.FileName), f.OriginalSize, humanBytes(max_file_size)));
    }
  }
  return {};
}

Answer<void> checkStreamFileID(const std::string& transfer_id, const std::string& file_id) {
  if (!isStreamTransferID(transfer_id)) return badRequest("invalid streaming transfer ID");
  if (!streamFileNumber(transfer_id, file_id)) {
    return badRequest(fmt::format("file ID {} does not belong to this transfer", quote(file_id)));
  }
  return {};
}

// Covers what can be told without the file's record. The upper bound on the piece number needs the
// announced count and is tested in checkPiece, which relies on the number not being negative.
Answer<void> checkStreamChunkRequest(const StreamChunkRequest& req) {
  if (auto ok = checkStreamFileID(req.TransferID, req.Chunk.FileID); !ok) return ok;
  if (req.Chunk.ChunkNumber < 0) return badRequest("piece number must not be negative");
  return {};
}

// `file` must be the record of the file the piece names, since the two IDs are not compared here.
// The count is tested first because expectedPieceSize needs a number within it; a file announced
// with 0 pieces refuses every piece.
Answer<void> checkPiece(const StreamChunk& chunk, std::span<const std::uint8_t> cipher_text,
                        const StreamFileRecord& file) {
  if (chunk.ChunkNumber >= file.ChunkCount) {
    return badRequest(fmt::format("piece {} is beyond the {} pieces of file {}", chunk.ChunkNumber,
                                  file.ChunkCount, quote(chunk.FileID)));
  }
  std::string what = fmt::format("piece {} of file {}", chunk.ChunkNumber, quote(chunk.FileID));
  // Receivers rely on every piece but the last being exactly one piece
  // size long; the file's own limit was checked at start.
  std::int64_t expected = expectedPieceSize(file, chunk.ChunkNumber);
  if (chunk.Payload.OriginalSize != expected) {
    return badRequest(
        fmt::format("{} must hold {} bytes, not {}", what, expected, chunk.Payload.OriginalSize));
  }
  // The expected size serves as the maximum too. The original size already equals it, so the 413
  // refusal can't arise for a piece.
  return checkPayload(what, chunk.Payload.Compression, chunk.Payload.Encryption,
                      chunk.Payload.OriginalSize, chunk.Payload.StoredSize, chunk.Payload.Nonce,
                      cipher_text, expected);
}

}  // namespace vrel::relay
