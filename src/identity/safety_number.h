// Safety numbers: what two people compare, in person or on a call, to make
// sure the keys their clients use for each other are the keys each really
// holds, whatever the relay gave.
//
// Each party contributes one half, computed from its own public key and its
// own name only, so either side can compute both halves from what it has:
//
//   h = SHA-256(version || key || lower(name))
//   repeat kSafetyNumberIterations times: h = SHA-256(h || key)
//
// version is two bytes, big-endian; key the 32-byte X25519 public key; the
// name is lower-cased (Vrel names are compared ignoring case). The first 30
// bytes of h are read as six 5-byte big-endian numbers, each taken modulo
// 100000 and written as five digits: 30 digits per half. The two halves are
// put in ascending order, so both sides get the same 60 digits. The
// iterations make a search for a key whose half matches a victim's cost
// thousands of hashes per try.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace vrel {

inline constexpr int kSafetyNumberVersion = 1;
inline constexpr int kSafetyNumberIterations = 5200;
// Digits of a whole safety number, and of one group as shown.
inline constexpr std::size_t kSafetyNumberDigits = 60;
inline constexpr std::size_t kSafetyNumberGroup = 5;

// The 30 digits one party contributes, without spaces.
std::string safetyNumberHalf(std::string_view name, const Bytes& public_key);

// The 60 digits of the pair, without spaces; the same whichever party is
// given first.
std::string safetyNumber(std::string_view name_a, const Bytes& key_a, std::string_view name_b,
                         const Bytes& key_b);

// Digits in groups of five separated by single spaces.
std::string groupDigits(std::string_view digits);

// Whether `typed` is `digits` once every white-space character is removed.
bool sameSafetyNumber(std::string_view digits, std::string_view typed);

// The SHA-256 of a public key in lower-case hexadecimal, in groups of four:
// the whole fingerprint of a key, where the key ID is its first 96 bits.
std::string keyFingerprint(const Bytes& public_key);

}  // namespace vrel
