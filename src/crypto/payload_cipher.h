// AES-256-GCM encryption of payloads under a transfer key, and the restore
// order decrypt-then-decompress.
//
// Every encryption draws a fresh 12-byte random nonce: one transfer key
// seals many payloads (every piece of every file), and a repeated nonce
// under one key would expose plaintext and the authentication key.
// Decryption failures stay coarse on purpose: one message whatever the
// cause, so an attacker learns nothing from the answer.
#pragma once

#include <cstdint>
#include <optional>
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
Result<EncryptedData> encryptData(const Bytes& key, const std::uint8_t* plaintext, std::size_t size,
                                  std::string_view aad);
inline Result<EncryptedData> encryptData(const Bytes& key, const Bytes& plaintext,
                                         std::string_view aad) {
  return encryptData(key, plaintext.data(), plaintext.size(), aad);
}
// encryptData into `out`, whose ciphertext buffer is reused: a caller that
// keeps one EncryptedData across payloads allocates and clears it only when
// a payload is larger than any before.
Status encryptDataInto(const Bytes& key, const std::uint8_t* plaintext, std::size_t size,
                       std::string_view aad, EncryptedData& out);
Result<Bytes> decryptData(const Bytes& key, std::string_view aad, std::string_view method,
                          const Bytes& nonce, const Bytes& ciphertext);
Status validateEncryptionMethod(std::string_view method);
// decryptData, then decompressData against the recorded original size.
// Records never carry a negative original size (that would switch the size
// check off and let a sender inflate without limit), so one is refused.
Result<Bytes> restorePayload(const Bytes& key, std::string_view compression,
                             std::int64_t original_size, std::string_view aad,
                             std::string_view encryption, const Bytes& nonce,
                             const Bytes& ciphertext);

// restorePayload into a buffer the caller keeps across payloads. `sealed`
// is opened in place and used up: afterwards it holds the decrypted bytes,
// or nothing after a failure; a payload stored as "none" trades places with
// `out`. `out` is resized, never shrunk in capacity, so pieces of one size
// reuse it as it is.
Status restorePayloadInto(const Bytes& key, std::string_view compression,
                          std::int64_t original_size, std::string_view aad,
                          std::string_view encryption, const Bytes& nonce, Bytes& sealed,
                          Bytes& out);

}  // namespace vrel
