/*
 * Turns public keys into digits that people can read to each other. Each half is hashed from one
 * name and key by itself, and safetyNumber orders the two halves so that both sides see the same
 * string. The results hold no spaces; groupDigits adds them for display and sameSafetyNumber drops
 * them from typed input.
 */
#include "identity/safety_number.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.h"
#include "crypto/sha256.h"

namespace vrel {

namespace {

constexpr std::size_t kHalfChunks = 6;
constexpr std::size_t kChunkBytes = 5;
constexpr std::uint64_t kChunkModulus = 100000;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string safetyNumberHalf(std::string_view name, const Bytes& public_key) {
  std::string input;
  input.push_back(static_cast<char>((kSafetyNumberVersion >> 8) & 0xff));
  input.push_back(static_cast<char>(kSafetyNumberVersion & 0xff));
  input.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  input += toLowerASCII(name);
  Digest256 h = sha256Of(input);

  // Holds the hash followed by the key. The key part is written once, and each round overwrites
  // only the hash in front.
  std::string round(h.size() + public_key.size(), '\0');
  std::copy(public_key.begin(), public_key.end(), round.begin() + h.size());
  for (int i = 0; i < kSafetyNumberIterations; ++i) {
    std::copy(h.begin(), h.end(), round.begin());
    h = sha256Of(round);
  }

  std::string digits;
  for (std::size_t chunk = 0; chunk < kHalfChunks; ++chunk) {
    std::uint64_t n = 0;
    // Chunk 0 takes bytes 0 to 4 and chunk 5 bytes 25 to 29, so the last two bytes of the hash are
    // unused.
    for (std::size_t b = 0; b < kChunkBytes; ++b) n = (n << 8) | h[chunk * kChunkBytes + b];
    // Zero padding keeps each chunk at five digits: 1200042 modulo 100000 is 42, written 00042.
    digits += fmt::format("{:05d}", n % kChunkModulus);
  }
  return digits;
}

std::string safetyNumber(std::string_view name_a, const Bytes& key_a, std::string_view name_b,
                         const Bytes& key_b) {
  std::string a = safetyNumberHalf(name_a, key_a);
  std::string b = safetyNumberHalf(name_b, key_b);
  // Both halves have 30 digits, so text order is also numeric order.
  if (b < a) std::swap(a, b);
  return a + b;
}

std::string groupDigits(std::string_view digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += kSafetyNumberGroup) {
    if (i != 0) out += ' ';
    out += digits.substr(i, kSafetyNumberGroup);
  }
  return out;
}

// Only `typed` is stripped, so `digits` must come without spaces. Other separators, such as
// hyphens, make the comparison fail.
bool sameSafetyNumber(std::string_view digits, std::string_view typed) {
  std::string compact;
  for (char c : typed) {
    if (!isSpace(c)) compact += c;
  }
  return compact == digits;
}

std::string keyFingerprint(const Bytes& public_key) {
  const Digest256 d = sha256Of(public_key.data(), public_key.size());
  const std::string hex = hexLower(d.data(), d.size());
  std::string out;
  // The 32-byte digest gives 64 hexadecimal characters, hence 16 groups.
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    if (i != 0) out += ' ';
    out += hex.substr(i, 4);
  }
  return out;
}

}  // namespace vrel
