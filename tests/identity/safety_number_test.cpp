// Safety numbers against known answers. The vectors were computed apart
// from this code, with Python's hashlib, by this script:
//
//   import hashlib
//   def half(name, key):
//       h = hashlib.sha256(b"\x00\x01" + key + name.lower().encode()).digest()
//       for _ in range(5200):
//           h = hashlib.sha256(h + key).digest()
//       return "".join("%05d" % (int.from_bytes(h[i*5:i*5+5], "big") % 100000)
//                      for i in range(6))
//   def number(na, ka, nb, kb):
//       return "".join(sorted([half(na, ka), half(nb, kb)]))
//   a = bytes(range(32)); b = bytes(range(32, 64)); c = bytes([0xff] * 32)
#include <string>

#include <gtest/gtest.h>

#include "identity/safety_number.h"

namespace vrel {
namespace {

Bytes byteRange(int first) {
  Bytes out;
  for (int i = 0; i < 32; ++i) out.push_back(static_cast<std::uint8_t>(first + i));
  return out;
}

const Bytes kKeyA = byteRange(0);
const Bytes kKeyB = byteRange(32);
const Bytes kKeyC(32, 0xff);

TEST(SafetyNumber, HalvesMatchTheReference) {
  // half("Vexlo", a), half("tamrine", b): the name enters lower-cased.
  EXPECT_EQ(safetyNumberHalf("Vexlo", kKeyA), "308048870142668655715110469627");
  EXPECT_EQ(safetyNumberHalf("vexlo", kKeyA), "308048870142668655715110469627");
  EXPECT_EQ(safetyNumberHalf("tamrine", kKeyB), "731546267365794225291853874327");
}

TEST(SafetyNumber, PairsMatchTheReferenceFromBothSidesAndChangeWithEitherKeyOrName) {
  struct Case {
    const char* what;
    const char* name_b;
    const Bytes& key_b;
    const char* digits;
  };
  const Case cases[] = {
      // number("vexlo", a, "tamrine", b)
      {"the pair", "tamrine", kKeyB,
       "308048870142668655715110469627731546267365794225291853874327"},
      // number("vexlo", a, "tamrine", c)
      {"another key", "tamrine", kKeyC,
       "308048870142668655715110469627966671417302206049627247666332"},
      // number("vexlo", a, "tamrin", b)
      {"another name", "tamrin", kKeyB,
       "308048870142668655715110469627559565986999448397329298457013"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string mine = safetyNumber("vexlo", kKeyA, c.name_b, c.key_b);
    EXPECT_EQ(mine, c.digits);
    EXPECT_EQ(mine.size(), kSafetyNumberDigits);
    EXPECT_EQ(safetyNumber(c.name_b, c.key_b, "VEXLO", kKeyA), mine) << "the other side";
  }
  // The owner's own key changing changes it too.
  EXPECT_NE(safetyNumber("vexlo", kKeyC, "tamrine", kKeyB),
            safetyNumber("vexlo", kKeyA, "tamrine", kKeyB));
}

TEST(SafetyNumber, GroupsAndComparisonIgnoringSpaces) {
  const std::string digits = "308048870142668655715110469627731546267365794225291853874327";
  const std::string grouped = groupDigits(digits);
  EXPECT_EQ(grouped, "30804 88701 42668 65571 51104 69627 73154 62673 65794 22529 18538 74327");
  EXPECT_TRUE(sameSafetyNumber(digits, grouped));
  EXPECT_TRUE(sameSafetyNumber(digits, digits));
  EXPECT_TRUE(sameSafetyNumber(digits,
                               " 3080488701 42668\t65571 51104 69627 73154 62673 65794 "
                               "22529 18538\n74327 "));
  EXPECT_FALSE(sameSafetyNumber(digits, digits.substr(0, 59)));
  EXPECT_FALSE(sameSafetyNumber(digits, digits + "0"));
  EXPECT_FALSE(sameSafetyNumber(digits,
                                "30804-88701-42668-65571-51104-69627-73154-62673-65794-"
                                "22529-18538-74327"));
  std::string swapped = digits;
  std::swap(swapped[0], swapped[1]);
  EXPECT_FALSE(sameSafetyNumber(digits, swapped));
  EXPECT_FALSE(sameSafetyNumber(digits, ""));
}

TEST(SafetyNumber, FingerprintIsTheWholeSHA256InGroups) {
  // hashlib.sha256(a).hexdigest()
  EXPECT_EQ(keyFingerprint(kKeyA),
            "630d cd29 66c4 3366 9112 5448 bbb2 5b4f f412 a49c 732d b2c8 abc1 b858 1bd7 10dd");
}

}  // namespace
}  // namespace vrel
