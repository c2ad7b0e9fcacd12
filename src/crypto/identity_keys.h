// X25519 identity keys and key IDs.
//
// Keys are kept and handed around as raw 32-byte arrays (the stored form);
// parseIdentityPrivateKey and parseIdentityPublicKey are the only places
// that turn them into key objects. A private key is the 32 random bytes as
// generated; X25519 clamps it when it is used, not when it is stored.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vrel {

struct IdentityKeyPair {
  Bytes public_key;   // 32 bytes
  Bytes private_key;  // 32 bytes, unclamped scalar as generated
  std::string key_id;
};

struct X25519KeyFree {
  void operator()(EVP_PKEY* key) const;
};
// An X25519 key object usable for agreement.
using X25519Key = std::unique_ptr<EVP_PKEY, X25519KeyFree>;

Result<IdentityKeyPair> generateIdentityKeyPair();
// First 12 bytes of SHA-256(public key), URL-safe base64 without padding:
// always 16 characters.
std::string identityKeyID(const Bytes& public_key);
Result<X25519Key> parseIdentityPrivateKey(const Bytes& private_key);
Result<X25519Key> parseIdentityPublicKey(const Bytes& public_key);
// X25519(own private, peer public). An all-zero result (a low-order peer
// point, which would make the secret predictable) is refused.
Result<Bytes> deriveSharedSecret(const Bytes& own_private, const Bytes& peer_public);
// SHA-256("Vrel-KeyWrap-v1" || shared secret || associated data).
Bytes deriveWrappingKey(const Bytes& shared_secret, std::string_view aad);

}  // namespace vrel
