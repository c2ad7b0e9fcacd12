// Signed manifests. The payload ciphertexts authenticate their content but
// not what surrounds it: file names, sizes, compression labels, the list of
// files and whether a message is present are plain JSON a relay could
// rewrite. The sender therefore tags them with HMAC-SHA256 under a key
// derived from the transfer key, which the relay never sees; the receiver
// checks the tag after unwrapping the key and before acting on any of it.
//
// The tagged bytes are a sequence of items, each a 64-bit big-endian length
// followed by that many bytes: texts as their bytes, integers as 8 bytes of
// big-endian two's complement, a flag as one byte 0 or 1. A domain label
// comes first, so an envelope's tag can never pass for a stream's. Times are
// left out: a relay may rewrite their form. The item order is in
// docs/design.md ("Signed manifests").
//
// The tag travels in the envelope's `signature` member and in the streaming
// start request's and metadata's `manifest_signature` member; receivers that
// know nothing of it ignore it, and a transfer without one is still received
// (with a warning by the caller).
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/records.h"

namespace vrel {

// HKDF-SHA256 info label of the manifest key.
inline constexpr char kManifestKeyLabel[] = "vrel manifest signature key v1";
// Domain labels, the first item of each manifest.
inline constexpr char kEnvelopeManifestLabel[] = "vrel envelope manifest v1";
inline constexpr char kStreamManifestLabel[] = "vrel stream manifest v1";
inline constexpr char kStreamTreeManifestLabel[] = "vrel stream tree manifest v1";

// The bytes an envelope's tag covers: label, version, transfer ID, type,
// sender, recipient, sender and recipient key IDs, the message flag and (if
// set) the message's compression, encryption, original size, stored size
// and nonce, the number of files and, per file in order, its name and the
// same five payload fields. Ciphertexts, times, the wrapped key and the
// signature itself are not covered.
std::string envelopeManifest(const TransferEnvelope& envelope);
// The bytes a streaming transfer's tag covers: label, transfer ID, sender,
// recipient, sender and recipient key IDs, the number of files and, per
// file in order, its ID, name, original size, piece size, piece count and
// SHA-256 text.
std::string streamManifest(const StreamStartRequest& start);
std::string streamManifest(const StreamTransferGetResponse& metadata);

// A stream that sends folders carries a second tag (`tree_signature`) over
// the bytes below, and its `manifest_signature` stays exactly what it is
// for a stream without folders: a receiver that knows nothing of folders
// still verifies it, and a relay that drops the added members leaves a
// plain stream whose first tag still fits. The tree manifest is the label,
// the whole stream manifest as one item, the number of files and per file
// its path and executable flag, then the number of listed folders and
// each folder's path.
bool hasTree(const StreamStartRequest& start);
bool hasTree(const StreamTransferGetResponse& metadata);
std::string streamTreeManifest(const StreamStartRequest& start);
std::string streamTreeManifest(const StreamTransferGetResponse& metadata);

// The 32-byte tag of a manifest under the manifest key of `transfer_key`.
Result<Bytes> signManifest(std::string_view manifest, const Bytes& transfer_key);

enum class ManifestCheck {
  kMatches,   // the tag is right
  kUnsigned,  // no tag: a sender that does not sign, or a relay that removed it
  kMismatch,  // a tag that does not fit the manifest
};
// Compares in constant time. An error only when the tag cannot be computed.
Result<ManifestCheck> checkManifest(std::string_view manifest, const Bytes& signature,
                                    const Bytes& transfer_key);

}  // namespace vrel
