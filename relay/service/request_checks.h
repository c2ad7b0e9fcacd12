// Checks of request records: what a request itself carries (identifier
// formats, name rules, sizes, counts, labels, nonce lengths, a stream's
// manifest), checked before the request reaches storage. Each refusal is a
// 400 bad_request unless noted.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/wrapped_key.h"
#include "relay/service/identifiers.h"
#include "relay/service/refusal.h"
#include "relay/store/record_store.h"
#include "wire/records.h"

namespace vrel::relay {

// `what` names the field in the refusal.
Answer<void> checkName(const std::string& name, std::string_view what);
// 32 bytes, and key_id is the key's own ID.
Answer<void> checkPublicKey(const Bytes& public_key, const std::string& key_id);
// At most 64 bytes; when required, not empty either.
Answer<void> checkShortText(const std::string& value, std::string_view what, bool required);
Answer<void> checkWrappedKey(const WrappedKey& key);
// After now and at most max_lifetime_seconds later.
Answer<void> checkExpiry(std::int64_t expires_unix, std::int64_t now,
                         std::int64_t max_lifetime_seconds);
// One payload's labels, nonce and sizes; 413 file_too_large when its
// original size passes max_file_size.
Answer<void> checkPayload(std::string_view what, const std::string& compression,
                          const std::string& encryption, std::int64_t original_size,
                          std::int64_t stored_size, const Bytes& nonce, std::span<const std::uint8_t> cipher_text,
                          std::int64_t max_file_size);

// An envelope's own fields, not yet its payloads; gives its expiry (Unix seconds).
Answer<std::int64_t> checkEnvelope(const TransferEnvelope& envelope, std::int64_t now,
                                   std::int64_t max_lifetime_seconds, std::int64_t max_files);
// An envelope's message and files against the plan's file size; gives
// their total original size.
Answer<std::int64_t> checkEnvelopePayloads(const TransferEnvelope& envelope,
                                           std::int64_t max_file_size);

// A stream start as its manifest announces it.
struct CheckedStreamStart {
  std::int64_t ExpiresUnix =
      0;  // not yet compared with now: a repeated start resumes whatever its expiry
  std::int64_t OriginalBytes = 0;
  std::vector<StreamFileRecord> Files;
};
Answer<CheckedStreamStart> checkStreamStart(const StreamStartRequest& req, std::int64_t max_files,
                                            std::int64_t max_chunk_size);
// 413 file_too_large when a file of the manifest passes the plan's file size.
Answer<void> checkStreamFileSizes(const StreamStartRequest& req, std::int64_t max_file_size);

// A streaming transfer ID and the ID of one of its files.
Answer<void> checkStreamFileID(const std::string& transfer_id, const std::string& file_id);
// The piece's address: transfer and file IDs, a piece number not negative.
Answer<void> checkStreamChunkRequest(const StreamChunkRequest& req);
// A piece against its file: its number, its exact plaintext size and its payload.
// `cipher_text` is the piece's cipher text, wherever it lies.
Answer<void> checkPiece(const StreamChunk& chunk, std::span<const std::uint8_t> cipher_text,
                        const StreamFileRecord& file);

}  // namespace vrel::relay
