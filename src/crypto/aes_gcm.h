// AES-256-GCM with 12-byte nonces and 16-byte tags: the one sealing
// primitive behind payload encryption, key wrapping and local records.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vrel {

inline constexpr std::size_t kGCMNonceSize = 12;
inline constexpr std::size_t kGCMTagSize = 16;

// Which set-up step failed, so each caller can name it in its own words
// ("create AES cipher: %w" or "create key-wrap cipher: %w").
enum class GCMStep { kCipher, kGCM, kSeal };
struct GCMFailure {
  GCMStep step;
  Error error;
};

// Seals plaintext[0, size) into out[0, size + kGCMTagSize) as ciphertext
// || tag. key must be 32 bytes, nonce 12. The caller owns `out`, so one
// buffer can serve many payloads.
std::expected<void, GCMFailure> gcmSeal(const Bytes& key, const std::uint8_t* nonce,
                                        const std::uint8_t* plaintext, std::size_t size,
                                        std::string_view aad, std::uint8_t* out);
// Opens ciphertext || tag into out[0, size - kGCMTagSize), which may be
// `sealed` itself (in place); kSeal failure means authentication failed.
// On failure `out` may hold unauthenticated bytes, which the caller must
// not use.
std::expected<void, GCMFailure> gcmOpen(const Bytes& key, const std::uint8_t* nonce,
                                        const std::uint8_t* sealed, std::size_t size,
                                        std::string_view aad, std::uint8_t* out);

// The set-up failure a seal under `key` would meet, if any. Callers that
// must report set-up before a later step (drawing or checking a nonce) ask
// first; sealing nothing under a zero nonce publishes nothing.
std::optional<GCMFailure> gcmSetupFailure(const Bytes& key);

// Fault injection for tests: the next gcmSeal or gcmOpen on this thread
// fails at `step`, as a broken cipher facility would. Never set in
// production.
void failNextCipherSetupForTesting(GCMStep step);

}  // namespace vrel
