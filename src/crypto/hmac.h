// HKDF-SHA256 (RFC 5869) and HMAC-SHA256 (RFC 2104) for keys derived from a
// transfer key and for tags over metadata, and a constant-time comparison
// for checking such tags.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vrel {

inline constexpr std::size_t kHMACSHA256Size = 32;

// `length` bytes of HKDF-SHA256 output keyed by `secret`, with an empty salt
// and `info` naming what the key is for: one secret gives independent keys
// for different labels.
Result<Bytes> hkdfSHA256(const Bytes& secret, std::string_view info, std::size_t length);
// The 32-byte HMAC-SHA256 of `data` under `key`.
Result<Bytes> hmacSHA256(const Bytes& key, std::string_view data);
// Whether a and b are equal, in time that depends only on their lengths.
bool equalConstantTime(const Bytes& a, const Bytes& b);

}  // namespace vrel
