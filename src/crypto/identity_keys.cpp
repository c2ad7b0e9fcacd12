/*
 * Makes, parses and uses X25519 keys kept as raw bytes. Both parsers check the size and build an
 * OpenSSL key object, which deriveSharedSecret needs for its own private and the peer's public
 * key. The secret it returns is the input of deriveWrappingKey, which hashes it together with a
 * label and the associated data. No state is kept between calls except OpenSSL's error queue,
 * which the error paths here clear so that an old reason can't be reported for a later failure.
 */
#include "crypto/identity_keys.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/proverr.h>

#include "base/base64.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace vrel {
namespace {

constexpr std::size_t kX25519Size = 32;
// 12 bytes are 96 bits, so base64 gives 96 / 6 = 16 characters with nothing to pad.
constexpr std::size_t kKeyIDBytes = 12;
// Hashed ahead of the secret to set this key apart from other uses of the same secret. Changing it
// changes every wrapping key, so keys wrapped before would no longer open.
constexpr std::string_view kWrapLabel = "Vrel-KeyWrap-v1";
constexpr char kLowOrder[] = "x25519: low-order peer public key (all-zero shared secret)";

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The reason of OpenSSL's latest error, cleared from its queue.
Error OpenSSLError(std::string_view fallback) {
  // The newest error is read, not the oldest. OpenSSL may have no text for a code, so the fallback
  // covers that as well as an empty queue.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return Error(fmt::format("x25519: {}", reason != nullptr ? reason : fallback));
}

}  // namespace

void X25519KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::string identityKeyID(const Bytes& public_key) {
  Digest256 digest = sha256Of(public_key.data(), public_key.size());
  return encodeBase64URL(digest.data(), kKeyIDBytes);
}

Result<IdentityKeyPair> generateIdentityKeyPair() {
  // The private key is 32 bytes straight from the secure source; X25519
  // clamps on use, so every 32-byte value is a valid scalar.
  auto priv = randomBytes(kX25519Size);
  if (!priv) return wrapf(priv.error(), "generate X25519 identity key");
  // The key object serves only to compute the public key; the pair keeps the raw bytes.
  X25519Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv->data(), priv->size()));
  if (!key) return wrapf(OpenSSLError("key generation failed"), "generate X25519 identity key");
  Bytes pub(kX25519Size);
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != kX25519Size) {
    return wrapf(OpenSSLError("public key unavailable"), "generate X25519 identity key");
  }
  IdentityKeyPair pair;
  // The ID must be computed before pub is moved into the pair.
  pair.key_id = identityKeyID(pub);
  pair.public_key = std::move(pub);
  pair.private_key = std::move(*priv);
  return pair;
}

Result<X25519Key> parseIdentityPrivateKey(const Bytes& private_key) {
  if (private_key.empty()) return failf("identity private key is empty");
  if (private_key.size() != kX25519Size) {
    return wrapf(Error(fmt::format("x25519: invalid private key size {}, want {}",
                                   private_key.size(), kX25519Size)),
                 "parse identity private key");
  }
  X25519Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                             private_key.size()));
  if (!key) return wrapf(OpenSSLError("invalid private key"), "parse identity private key");
  return key;
}

// Checks the length, not the point itself: a low-order key parses here and is refused only by
// deriveSharedSecret.
Result<X25519Key> parseIdentityPublicKey(const Bytes& public_key) {
  if (public_key.empty()) return failf("identity public key is empty");
  if (public_key.size() != kX25519Size) {
    return wrapf(Error(fmt::format("x25519: invalid public key size {}, want {}", public_key.size(),
                                   kX25519Size)),
                 "parse identity public key");
  }
  X25519Key key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return wrapf(OpenSSLError("invalid public key"), "parse identity public key");
  return key;
}

Result<Bytes> deriveSharedSecret(const Bytes& own_private, const Bytes& peer_public) {
  auto priv = parseIdentityPrivateKey(own_private);
  if (!priv) return fail(priv.error());
  auto pub = parseIdentityPublicKey(peer_public);
  if (!pub) return fail(pub.error());

  const char* what = "derive identity shared secret";
  PKeyCtx ctx(EVP_PKEY_CTX_new(priv->get(), nullptr));
  // The final 0 turns off OpenSSL's own check of the peer key; the all-zero test on the result
  // takes its place.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), pub->get(), 0) != 1) {
    return wrapf(OpenSSLError("key agreement set-up failed"), "{}", what);
  }
  Bytes secret(kX25519Size);
  std::size_t len = secret.size();
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) {
    // OpenSSL itself refuses the all-zero result of a low-order point.
    if (ERR_GET_REASON(ERR_peek_last_error()) == PROV_R_FAILED_DURING_DERIVATION) {
      // This path doesn't go through OpenSSLError, so it has to empty the queue itself.
      ERR_clear_error();
      return wrapf(Error(kLowOrder), "{}", what);
    }
    return wrapf(OpenSSLError("failed during derivation"), "{}", what);
  }
  static constexpr std::uint8_t kZero[kX25519Size] = {};
  // Catches an all-zero secret when the derivation itself reported success. The comparison runs in
  // constant time because the bytes are secret.
  if (len != kX25519Size || CRYPTO_memcmp(secret.data(), kZero, kX25519Size) == 0) {
    return wrapf(Error(kLowOrder), "{}", what);
  }
  return secret;
}

// The parts are joined without separators: the label takes 15 bytes and a secret from
// deriveSharedSecret 32, so the associated data starts at byte 47 whatever its length. Both sides
// must hash in this order to get the same key.
Bytes deriveWrappingKey(const Bytes& shared_secret, std::string_view aad) {
  SHA256Stream h;
  h.Update(kWrapLabel.data(), kWrapLabel.size());
  h.Update(shared_secret.data(), shared_secret.size());
  h.Update(aad.data(), aad.size());
  Digest256 digest = h.Finish();
  return Bytes(digest.begin(), digest.end());
}

}  // namespace vrel
