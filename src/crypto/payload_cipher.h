// AES-256-GCM encryption of payloads under a transfer key.
//
// Every encryption draws a fresh 12-byte random nonce: one transfer key
// seals many payloads (every piece of every file), and a repeated nonce
// under one key would expose plaintext and the authentication key.
// Decryption failures stay coarse on purpose: one message whatever the
// cause, so an attacker learns nothing from the answer.
//
// Both directions write into memory the caller keeps across payloads; the
// payload sealer and opener (transfer/sealing.h) are the callers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/aes_gcm.h"

namespace vrel {

inline constexpr char kEncryptionMethod[] = "aes-256-gcm";

struct EncryptedData {
  std::string method;  // "aes-256-gcm"
  Bytes nonce;         // 12 fresh random bytes
  Bytes ciphertext;    // ciphertext || 16-byte tag
};

Result<Bytes> generateSymmetricKey();
// Seals plaintext[0, size) into `out`. Its ciphertext buffer is resized,
// never shrunk in capacity, so payloads of one size reuse it as it is.
Status encryptData(const Bytes& key, const std::uint8_t* plaintext, std::size_t size,
                   std::string_view aad, EncryptedData& out);
// Seals data[0, size) in place: afterwards data[0, size + 16) holds
// ciphertext || tag, so the caller leaves room for the tag. Gives the
// fresh nonce.
Result<Bytes> encryptInPlace(const Bytes& key, std::uint8_t* data, std::size_t size,
                             std::string_view aad);
// Opens `sealed` (ciphertext || tag) in place: afterwards it holds the
// plaintext, or nothing after a failure (unauthenticated bytes are never
// handed on).
Status decryptData(const Bytes& key, std::string_view aad, std::string_view method,
                   const Bytes& nonce, Bytes& sealed);
// The same over the caller's memory: afterwards the plaintext is the first
// sealed.size() - 16 bytes of `sealed`, which the result views.
Result<std::span<std::uint8_t>> decryptInPlace(const Bytes& key, std::string_view aad,
                                               std::string_view method, const Bytes& nonce,
                                               std::span<std::uint8_t> sealed);
Status validateEncryptionMethod(std::string_view method);

}  // namespace vrel
