/*
 * Seals and opens payloads with AES-256-GCM, in place or from a separate plaintext into a kept
 * buffer. Both encrypting functions go through SealWithFreshNonce, and both decrypting ones
 * through OpenInto, so key checks, nonce handling and error texts are the same for each pair. The
 * nonce is handed back separately from the ciphertext and must be kept with it, since opening
 * needs the same nonce, key and associated data.
 */
#include "crypto/payload_cipher.h"

#include <array>

#include "base/quote.h"
#include "crypto/aes_gcm.h"
#include "crypto/random.h"

namespace vrel {
namespace {

constexpr std::size_t kKeySize = 32;

// Names the stage that failed before any payload was processed; a kSeal step is reported by the
// callers instead.
std::unexpected<Error> SetupError(const GCMFailure& f) {
  if (f.step == GCMStep::kCipher) return wrapf(f.error, "create AES cipher");
  return wrapf(f.error, "create AES-GCM cipher");
}

}  // namespace

Result<Bytes> generateSymmetricKey() {
  auto key = randomBytes(kKeySize);
  if (!key) return wrapf(key.error(), "generate symmetric encryption key");
  return key;
}

namespace {

// Seals plaintext[0, size) into out (which may be the plaintext itself)
// under a fresh nonce, which it gives.
Result<Bytes> SealWithFreshNonce(const Bytes& key, const std::uint8_t* plaintext,
                                 std::size_t size, std::string_view aad, std::uint8_t* out) {
  if (key.size() != kKeySize) return failf("AES-256-GCM requires a 32-byte key");
  auto nonce = randomBytes(kGCMNonceSize);
  if (!nonce) {
    // Asks whether the cipher could be set up at all, so that this failure is reported ahead of
    // the missing nonce.
    if (auto setup = gcmSetupFailure(key)) return SetupError(*setup);
    return wrapf(nonce.error(), "generate encryption nonce");
  }
  auto sealed = gcmSeal(key, nonce->data(), plaintext, size, aad, out);
  if (!sealed) {
    if (sealed.error().step != GCMStep::kSeal) return SetupError(sealed.error());
    return wrapf(sealed.error().error, "AES-GCM seal");
  }
  return nonce;
}

}  // namespace

Status encryptData(const Bytes& key, const std::uint8_t* plaintext, std::size_t size,
                   std::string_view aad, EncryptedData& out) {
  // Checked here as well as in the helper so that a key of the wrong size leaves `out` untouched.
  if (key.size() != kKeySize) return failf("AES-256-GCM requires a 32-byte key");
  // Resizing a kept buffer clears only what it grows by.
  out.ciphertext.resize(size + kGCMTagSize);
  auto nonce = SealWithFreshNonce(key, plaintext, size, aad, out.ciphertext.data());
  if (!nonce) return fail(nonce.error());
  // Method and nonce are set only once sealing has succeeded. After a failure the ciphertext
  // buffer may already be resized, so its content must not be used.
  out.method = kEncryptionMethod;
  out.nonce = std::move(*nonce);
  return {};
}

Result<Bytes> encryptInPlace(const Bytes& key, std::uint8_t* data, std::size_t size,
                             std::string_view aad) {
  return SealWithFreshNonce(key, data, size, aad, data);
}

Status validateEncryptionMethod(std::string_view method) {
  if (method != kEncryptionMethod) {
    return failf("unsupported Vrel encryption method {}", quote(method));
  }
  return {};
}

namespace {

// Opens sealed[0, size) into out[0, size - tag), which may be the same
// memory: AES-GCM decrypts in place.
Status OpenInto(const Bytes& key, std::string_view aad, std::string_view method, const Bytes& nonce,
                const std::uint8_t* sealed, std::size_t size, std::uint8_t* out) {
  // Key size, method and nonce size are checked in this order, each with its own message, before
  // any sealed byte is read.
  if (key.size() != kKeySize) return failf("AES-256-GCM requires a 32-byte key");
  if (auto st = validateEncryptionMethod(method); !st) return fail(st.error());
  // gcmOpen gets the nonce as a bare pointer without a length, so a short one has to be stopped
  // here.
  if (nonce.size() != kGCMNonceSize) {
    if (auto setup = gcmSetupFailure(key)) return SetupError(*setup);
    return failf("invalid AES-GCM nonce size");
  }
  auto opened = gcmOpen(key, nonce.data(), sealed, size, aad, out);
  if (!opened) {
    // An error at any other step concerns cipher set-up, not the payload, so it keeps its detail
    // and isn't reported as an integrity failure.
    if (opened.error().step != GCMStep::kSeal) return SetupError(opened.error());
    // The reason stays inside: wrong key, altered data and truncation look
    // the same from outside.
    return failAs(ErrorCode::kIntegrity, "unable to decrypt or authenticate Vrel payload");
  }
  return {};
}

}  // namespace

Result<std::span<std::uint8_t>> decryptInPlace(const Bytes& key, std::string_view aad,
                                               std::string_view method, const Bytes& nonce,
                                               std::span<std::uint8_t> sealed) {
  if (auto st = OpenInto(key, aad, method, nonce, sealed.data(), sealed.size(), sealed.data());
      !st) {
    return fail(st.error());
  }
  // Reached only after the tag has been verified, which means the input held at least the 16 tag
  // bytes and the subtraction can't wrap. For 21 sealed bytes the view covers the first 5.
  return sealed.first(sealed.size() - kGCMTagSize);
}

Status decryptData(const Bytes& key, std::string_view aad, std::string_view method,
                   const Bytes& nonce, Bytes& sealed) {
  if (auto st = OpenInto(key, aad, method, nonce, sealed.data(), sealed.size(), sealed.data());
      !st) {
    sealed.clear();  // never hand on unauthenticated bytes
    return st;
  }
  // Cuts off the tag, leaving the plaintext at the front where it was decrypted.
  sealed.resize(sealed.size() - kGCMTagSize);
  return {};
}

}  // namespace vrel
