#include "crypto/hmac.h"

#include <gtest/gtest.h>

#include "crypto/crypto_test_util.h"

namespace vrel {
namespace {

using testing::Hex;
using testing::ToHex;

Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 5869 test case 3 (empty salt, empty info), and one with an info label
// computed by Python's hmac and hashlib (HKDF written out from the RFC).
TEST(HKDFSHA256, KnownAnswers) {
  const Bytes ikm(22, 0x0b);
  EXPECT_EQ(ToHex(hkdfSHA256(ikm, "", 42).value()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_EQ(ToHex(hkdfSHA256(ikm, "vrel manifest signature key v1", 32).value()),
            "8bfd72db94a1a445cc4e40da046f908a3eddf8a498dbbfbddfa5aab3b4e47fad");
  EXPECT_FALSE(hkdfSHA256({}, "label", 32));
}

// RFC 4231 test case 2.
TEST(HMACSHA256, KnownAnswer) {
  EXPECT_EQ(ToHex(hmacSHA256(AsBytes("Jefe"), "what do ya want for nothing?").value()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_FALSE(hmacSHA256({}, "data"));
}

TEST(EqualConstantTime, ComparesLengthAndEveryByte) {
  const Bytes a = Hex("00112233");
  EXPECT_TRUE(equalConstantTime(a, Hex("00112233")));
  EXPECT_FALSE(equalConstantTime(a, Hex("00112234")));
  EXPECT_FALSE(equalConstantTime(a, Hex("10112233")));
  EXPECT_FALSE(equalConstantTime(a, Hex("001122")));
  EXPECT_TRUE(equalConstantTime({}, {}));
}

}  // namespace
}  // namespace vrel
