#include "crypto/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>

namespace vrel {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(fmt::format("{}: {}", what, buf));
}

std::unexpected<GCMFailure> Failure(GCMStep step, Error e) {
  return std::unexpected<GCMFailure>(GCMFailure{step, std::move(e)});
}

// OpenSSL takes int lengths; payloads here are bounded by the piece size
// and plan limits, far below INT_MAX, but feed larger inputs in slices.
constexpr std::size_t kSlice = 1u << 30;

std::expected<Ctx, GCMFailure> Setup(const Bytes& key, const std::uint8_t* nonce, bool encrypt) {
  if (key.size() != 32) return Failure(GCMStep::kCipher, Error("crypto/aes: invalid key size"));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Failure(GCMStep::kCipher, OpenSSLError("crypto/aes: cannot allocate cipher"));
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) !=
      1) {
    return Failure(GCMStep::kCipher, OpenSSLError("crypto/aes: cipher set-up failed"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGCMNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1) {
    return Failure(GCMStep::kGCM, OpenSSLError("crypto/cipher: GCM set-up failed"));
  }
  return ctx;
}

bool Feed(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    int chunk = static_cast<int>(std::min(kSlice, size - done));
    int n = 0;
    if (EVP_CipherUpdate(ctx, out + done, &n, in + done, chunk) != 1) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool FeedAAD(EVP_CIPHER_CTX* ctx, std::string_view aad) {
  if (aad.empty()) return true;
  int n = 0;
  return EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1;
}

thread_local std::optional<GCMStep> injected_setup_fault;

std::optional<GCMFailure> TakeInjectedFault() {
  if (!injected_setup_fault) return std::nullopt;
  GCMStep step = *injected_setup_fault;
  injected_setup_fault.reset();
  return GCMFailure{step, Error(step == GCMStep::kCipher ? "crypto/aes: injected key set-up failure"
                                                         : "crypto/cipher: injected GCM failure")};
}

}  // namespace

void failNextCipherSetupForTesting(GCMStep step) { injected_setup_fault = step; }

std::optional<GCMFailure> gcmSetupFailure(const Bytes& key) {
  static constexpr std::array<std::uint8_t, kGCMNonceSize> kZeroNonce{};
  std::array<std::uint8_t, kGCMTagSize> tag;
  auto probe = gcmSeal(key, kZeroNonce.data(), nullptr, 0, {}, tag.data());
  if (!probe && probe.error().step != GCMStep::kSeal) return probe.error();
  return std::nullopt;
}

std::expected<void, GCMFailure> gcmSeal(const Bytes& key, const std::uint8_t* nonce,
                                        const std::uint8_t* plaintext, std::size_t size,
                                        std::string_view aad, std::uint8_t* out) {
  if (auto fault = TakeInjectedFault()) return std::unexpected(*fault);
  auto ctx = Setup(key, nonce, true);
  if (!ctx) return std::unexpected(ctx.error());
  int final_len = 0;
  if (!FeedAAD(ctx->get(), aad) || !Feed(ctx->get(), out, plaintext, size) ||
      EVP_EncryptFinal_ex(ctx->get(), out + size, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kGCMTagSize, out + size) != 1) {
    return Failure(GCMStep::kSeal, OpenSSLError("crypto/cipher: seal failed"));
  }
  return {};
}

std::expected<void, GCMFailure> gcmOpen(const Bytes& key, const std::uint8_t* nonce,
                                        const std::uint8_t* sealed, std::size_t size,
                                        std::string_view aad, std::uint8_t* out) {
  if (auto fault = TakeInjectedFault()) return std::unexpected(*fault);
  auto ctx = Setup(key, nonce, false);
  if (!ctx) return std::unexpected(ctx.error());
  if (size < kGCMTagSize) {
    return Failure(GCMStep::kSeal, Error("cipher: message authentication failed"));
  }
  std::size_t body = size - kGCMTagSize;
  int final_len = 0;
  if (!FeedAAD(ctx->get(), aad) || !Feed(ctx->get(), out, sealed, body) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kGCMTagSize,
                          const_cast<std::uint8_t*>(sealed + body)) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), out + body, &final_len) != 1) {
    ERR_clear_error();
    return Failure(GCMStep::kSeal, Error("cipher: message authentication failed"));
  }
  return {};
}

}  // namespace vrel
