// Shared by the crypto and envelope tests: hex vectors and fault seams on
// OpenSSL itself (a failing random source, a cipher facility that cannot
// set up AES), so error paths run through the real code.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::testing {

inline std::vector<std::uint8_t> Hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::string ToHex(const std::vector<std::uint8_t>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The RAND_METHOD hook is the one way to make OpenSSL's own random source
// fail on demand; it is deprecated but present in OpenSSL 3.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// While alive, OpenSSL's random source fails, after serving the first
// `allowed` reads normally.
class FailingRandom {
 public:
  explicit FailingRandom(int allowed = 0) : saved_(RAND_get_rand_method()) {
    static RAND_METHOD failing = {nullptr, &Bytes, nullptr, nullptr, &Bytes, &Status};
    real_ = saved_;
    allowed_ = allowed;
    RAND_set_rand_method(&failing);
  }
  ~FailingRandom() { RAND_set_rand_method(saved_); }
  FailingRandom(const FailingRandom&) = delete;
  FailingRandom& operator=(const FailingRandom&) = delete;

 private:
  static int Bytes(unsigned char* buf, int n) {
    if (allowed_ <= 0) return 0;
    --allowed_;
    return real_->bytes(buf, n);
  }
  static int Status() { return allowed_ > 0 ? 1 : 0; }
  static inline const RAND_METHOD* real_ = nullptr;
  static inline int allowed_ = 0;
  const RAND_METHOD* saved_;
};

#pragma GCC diagnostic pop

// While alive, algorithm look-ups ask for FIPS implementations, which the
// default provider does not offer: setting up AES fails as it would on a
// machine whose OpenSSL lacks the cipher.
class NoCipherFacility {
 public:
  NoCipherFacility() { EVP_set_default_properties(nullptr, "fips=yes"); }
  ~NoCipherFacility() { EVP_set_default_properties(nullptr, ""); }
  NoCipherFacility(const NoCipherFacility&) = delete;
  NoCipherFacility& operator=(const NoCipherFacility&) = delete;
};

}  // namespace vrel::testing
