#include "crypto/payload_cipher.h"

#include <array>

#include "base/quote.h"
#include "crypto/compression.h"
#include "crypto/random.h"

namespace vrel {
namespace {

constexpr std::size_t kKeySize = 32;

thread_local std::optional<GCMStep> injected_setup_fault;

std::expected<Bytes, GCMFailure> Seal(const Bytes& key, const std::uint8_t* nonce,
                                      const std::uint8_t* plaintext, std::size_t size,
                                      std::string_view aad) {
  if (auto fault = takeCipherSetupFaultForTesting()) return std::unexpected(*fault);
  return gcmSeal(key, nonce, plaintext, size, aad);
}

std::expected<Bytes, GCMFailure> Open(const Bytes& key, const std::uint8_t* nonce,
                                      const std::uint8_t* sealed, std::size_t size,
                                      std::string_view aad) {
  if (auto fault = takeCipherSetupFaultForTesting()) return std::unexpected(*fault);
  return gcmOpen(key, nonce, sealed, size, aad);
}

// The cipher is set up before a nonce is drawn or checked; when a later
// step fails, this tells whether set-up would have failed first. Sealing
// nothing under a zero nonce sets up the cipher and publishes nothing.
std::optional<GCMFailure> SetupFailure(const Bytes& key) {
  static constexpr std::array<std::uint8_t, kGCMNonceSize> kZeroNonce{};
  auto probe = Seal(key, kZeroNonce.data(), nullptr, 0, {});
  if (!probe && probe.error().step != GCMStep::kSeal) return probe.error();
  return std::nullopt;
}

std::unexpected<Error> SetupError(const GCMFailure& f) {
  if (f.step == GCMStep::kCipher) return wrapf(f.error, "create AES cipher");
  return wrapf(f.error, "create AES-GCM cipher");
}

}  // namespace

void failNextCipherSetupForTesting(GCMStep step) { injected_setup_fault = step; }

std::optional<GCMFailure> takeCipherSetupFaultForTesting() {
  if (!injected_setup_fault) return std::nullopt;
  GCMStep step = *injected_setup_fault;
  injected_setup_fault.reset();
  return GCMFailure{step, Error(step == GCMStep::kCipher ? "crypto/aes: injected key set-up failure"
                                                         : "crypto/cipher: injected GCM failure")};
}

Result<Bytes> generateSymmetricKey() {
  auto key = randomBytes(kKeySize);
  if (!key) return wrapf(key.error(), "generate symmetric encryption key");
  return key;
}

Result<EncryptedData> encryptData(const Bytes& key, const std::uint8_t* plaintext,
                                  std::size_t size, std::string_view aad) {
  if (key.size() != kKeySize) return failf("AES-256-GCM requires a 32-byte key");
  auto nonce = randomBytes(kGCMNonceSize);
  if (!nonce) {
    if (auto setup = SetupFailure(key)) return SetupError(*setup);
    return wrapf(nonce.error(), "generate encryption nonce");
  }
  auto sealed = Seal(key, nonce->data(), plaintext, size, aad);
  if (!sealed) {
    if (sealed.error().step != GCMStep::kSeal) return SetupError(sealed.error());
    return wrapf(sealed.error().error, "AES-GCM seal");
  }
  return EncryptedData{kEncryptionMethod, std::move(*nonce), std::move(*sealed)};
}

Status validateEncryptionMethod(std::string_view method) {
  if (method != kEncryptionMethod) {
    return failf("unsupported Vrel encryption method {}", quote(method));
  }
  return {};
}

Result<Bytes> decryptData(const Bytes& key, std::string_view aad, std::string_view method,
                          const Bytes& nonce, const Bytes& ciphertext) {
  if (key.size() != kKeySize) return failf("AES-256-GCM requires a 32-byte key");
  if (auto st = validateEncryptionMethod(method); !st) return fail(st.error());
  if (nonce.size() != kGCMNonceSize) {
    if (auto setup = SetupFailure(key)) return SetupError(*setup);
    return failf("invalid AES-GCM nonce size");
  }
  auto opened = Open(key, nonce.data(), ciphertext.data(), ciphertext.size(), aad);
  if (!opened) {
    if (opened.error().step != GCMStep::kSeal) return SetupError(opened.error());
    // The reason stays inside: wrong key, altered data and truncation look
    // the same from outside.
    return failf("unable to decrypt or authenticate Vrel payload");
  }
  return std::move(*opened);
}

Result<Bytes> restorePayload(const Bytes& key, std::string_view compression,
                             std::int64_t original_size, std::string_view aad,
                             std::string_view encryption, const Bytes& nonce,
                             const Bytes& ciphertext) {
  auto plain = decryptData(key, aad, encryption, nonce, ciphertext);
  if (!plain) return plain;
  if (original_size < 0) return failf("invalid original size {}", original_size);
  return decompressData(compression, std::move(*plain), original_size);
}

}  // namespace vrel
