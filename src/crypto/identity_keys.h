// X25519 identity keys and key IDs.
#pragma once

#include <string>

#include "base/json.h"

namespace vrel {

struct IdentityKeyPair {
  Bytes public_key;   // 32 bytes
  Bytes private_key;  // 32 bytes, unclamped scalar as generated
  std::string key_id;
};

Result<IdentityKeyPair> generateIdentityKeyPair();
// First 12 bytes of SHA-256(public key), URL-safe base64 without padding.
std::string identityKeyID(const Bytes& public_key);
// X25519(own private, peer public); an all-zero result is refused.
Result<Bytes> deriveSharedSecret(const Bytes& own_private, const Bytes& peer_public);
// SHA-256("Vrel-KeyWrap-v1" || shared secret || associated data).
Bytes deriveWrappingKey(const Bytes& shared_secret, std::string_view aad);

}  // namespace vrel
