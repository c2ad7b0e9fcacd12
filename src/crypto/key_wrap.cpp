/*
 * Wraps a 32-byte transfer key for a peer and unwraps it again. Both directions run the X25519
 * agreement, hash its secret with the associated data into a wrapping key, and use that key for
 * AES-GCM. The agreement gives the same secret from either side, so the recipient passes its own
 * private key, the sender's public key and the same associated data.
 */
#include "crypto/key_wrap.h"

#include <array>

#include "base/quote.h"
#include "crypto/aes_gcm.h"
#include "crypto/identity_keys.h"
#include "crypto/payload_cipher.h"
#include "crypto/random.h"

namespace vrel {
namespace {

constexpr std::size_t kTransferKeySize = 32;

// For failures that come before any data is sealed or opened; callers handle a kSeal step
// themselves.
std::unexpected<Error> SetupError(const GCMFailure& f) {
  if (f.step == GCMStep::kCipher) return wrapf(f.error, "create key-wrap cipher");
  return wrapf(f.error, "create key-wrap AES-GCM");
}

}  // namespace

Status validateKeyWrapMethod(std::string_view method) {
  if (method != kKeyWrapMethod) return failf("unsupported key-wrap method {}", quote(method));
  return {};
}

Result<WrappedKey> wrapTransferKey(const Bytes& transfer_key, const Bytes& own_private,
                                   const Bytes& peer_public, std::string_view aad) {
  if (transfer_key.size() != kTransferKeySize) return failf("transfer key must be 32 bytes");
  auto secret = deriveSharedSecret(own_private, peer_public);
  if (!secret) return fail(secret.error());
  const Bytes wrapping_key = deriveWrappingKey(*secret, aad);

  auto nonce = randomBytes(kGCMNonceSize);
  if (!nonce) {
    // A cipher set-up failure takes precedence over the nonce error when both would occur.
    if (auto setup = gcmSetupFailure(wrapping_key)) return SetupError(*setup);
    return wrapf(nonce.error(), "generate key-wrap nonce");
  }
  // 32 key bytes and a 16-byte tag make 48.
  Bytes sealed(transfer_key.size() + kGCMTagSize);
  auto done = gcmSeal(wrapping_key, nonce->data(), transfer_key.data(), transfer_key.size(), aad,
                      sealed.data());
  if (!done) {
    if (done.error().step != GCMStep::kSeal) return SetupError(done.error());
    return wrapf(done.error().error, "AES-GCM seal");
  }
  return WrappedKey{kKeyWrapMethod, std::move(*nonce), std::move(sealed)};
}

Result<Bytes> unwrapTransferKey(const WrappedKey& wrapped, const Bytes& own_private,
                                const Bytes& peer_public, std::string_view aad) {
  if (auto st = validateKeyWrapMethod(wrapped.Method); !st) return fail(st.error());
  auto secret = deriveSharedSecret(own_private, peer_public);
  if (!secret) return fail(secret.error());
  const Bytes wrapping_key = deriveWrappingKey(*secret, aad);

  if (wrapped.Nonce.size() != kGCMNonceSize) {
    if (auto setup = gcmSetupFailure(wrapping_key)) return SetupError(*setup);
    return failf("invalid wrapped-key nonce size");
  }
  const std::size_t size = wrapped.CipherText.size();
  // Sizes are unsigned, so an input shorter than the tag must not reach the subtraction: 48 gives
  // 32, but 10 gives 0 instead of wrapping to a huge number.
  Bytes key(size < kGCMTagSize ? 0 : size - kGCMTagSize);
  auto opened =
      gcmOpen(wrapping_key, wrapped.Nonce.data(), wrapped.CipherText.data(), size, aad, key.data());
  if (!opened) {
    if (opened.error().step != GCMStep::kSeal) return SetupError(opened.error());
    // The underlying error is dropped, so a wrong key, other associated data and altered bytes
    // read alike.
    return failf("unable to unwrap transfer key");
  }
  // Authentic data can still have the wrong length; only a 32-byte result counts as a transfer
  // key.
  if (key.size() != kTransferKeySize) return failf("invalid unwrapped transfer key size");
  return key;
}

}  // namespace vrel
