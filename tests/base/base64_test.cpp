/*
 * Holds the base64 encoders and decoders to a slow, simple reference, to published answers and to
 * malformed input. Random data comes from a seeded generator, so a failure repeats, and the length
 * in the failure message is enough to rebuild it. Lengths feeds both the plain round trip and the
 * in-place decoding, so the two cover the same sizes.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace vrel {
namespace {

// A plain reference: one character at a time, straight from RFC 4648.
std::string Reference(const std::vector<std::uint8_t>& data, bool url = false) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t g = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(g >> s) & 63];
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    // One byte left over, such as "f" (0x66), gives g = 0x660000, whose top two groups of six bits
    // are 25 and 32: "Zg", then two pads. Two bytes left over fill three characters and need one
    // pad.
    std::uint32_t g = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
    out += alphabet[g >> 18];
    out += alphabet[(g >> 12) & 63];
    out += rest == 2 ? alphabet[(g >> 6) & 63] : '=';
    out += '=';
  }
  if (url) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::vector<std::uint8_t> Random(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// Every length up to a few vector blocks and around the block sizes, so
// both the vector kernels and the scalar tails meet every remainder.
std::vector<std::size_t> Lengths() {
  std::vector<std::size_t> n;
  for (std::size_t i = 0; i <= 400; ++i) n.push_back(i);
  for (std::size_t base : {4096u, 65536u, 1u << 20}) {
    // Runs from base - 15 to base + 14, so each large size is approached from below and passed.
    for (std::size_t d = 0; d < 30; ++d) n.push_back(base - 15 + d);
  }
  return n;
}

TEST(Base64, MatchesTheReferenceAtEveryLength) {
  for (std::size_t n : Lengths()) {
    auto data = Random(n, static_cast<std::uint32_t>(n));
    std::string text = encodeBase64(data);
    ASSERT_EQ(text, Reference(data)) << n;
    ASSERT_EQ(encodeBase64URL(data.data(), data.size()), Reference(data, true)) << n;
    // Starts with stale bytes, so the comparison below also shows that decoding replaces the old
    // contents rather than adding to them.
    std::vector<std::uint8_t> back{9, 9};
    ASSERT_TRUE(decodeBase64(text, back)) << n;
    ASSERT_EQ(back, data) << n;
  }
}

// A piece's cipher text is decoded inside its own answer, to the answer's
// start or to where the text itself starts.
TEST(Base64, DecodesInPlaceAtEveryLength) {
  for (std::size_t n : Lengths()) {
    auto data = Random(n, static_cast<std::uint32_t>(n) + 1);
    // With 0 the output lies exactly over its input, with 1 it starts a single byte before it, and
    // with 37 it starts well before the text.
    for (std::size_t lead : {0u, 1u, 37u}) {
      std::string answer = std::string(lead, '{') + encodeBase64(data) + "\"}";
      auto* start = reinterpret_cast<std::uint8_t*>(answer.data());
      auto size = decodeBase64Into(std::string_view(answer).substr(lead, answer.size() - lead - 2),
                                   start);
      ASSERT_TRUE(size) << n;
      ASSERT_EQ(std::vector<std::uint8_t>(start, start + *size), data) << n << " " << lead;
      ASSERT_EQ(answer.substr(answer.size() - 2), "\"}") << n;  // nothing past the text
    }
  }
}

TEST(Base64, AppendsAfterExistingText) {
  std::string out = "prefix:";
  std::vector<std::uint8_t> data = Random(100, 3);
  appendBase64(out, data.data(), data.size());
  EXPECT_EQ(out, "prefix:" + Reference(data));
}

TEST(Base64, KnownAnswers) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(encodeBase64(bytes(plain)), coded);
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(decodeBase64(coded, back));
    EXPECT_EQ(back, bytes(plain));
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(encodeBase64(all), Reference(all));
}

TEST(Base64, RefusesAnyCharacterOutsideTheAlphabetAnywhere) {
  auto data = Random(3000, 11);
  const std::string good = encodeBase64(data);
  // Includes the neighbours of the letter ranges (@ and [, ` and {), the URL alphabet's own - and
  // _, and bytes with the high bit set.
  const std::string outside = "=-_ .!\n\r\t\"\\@[`{\x7f\x80\xff";
  std::vector<std::uint8_t> out;
  // 3000 bytes make exactly 4000 characters with no padding. A step of 7 shares no factor with 4,
  // so the bad character visits each of the four places in a group.
  for (std::size_t pos = 0; pos < good.size() - 4; pos += 7) {
    for (char c : outside) {
      std::string bad = good;
      bad[pos] = c;
      ASSERT_FALSE(decodeBase64(bad, out)) << pos << " " << int(static_cast<unsigned char>(c));
    }
  }
  // Every byte value in a long string, at positions the vector kernel reads.
  for (int c = 0; c < 256; ++c) {
    bool in_alphabet = std::isalnum(c) || c == '+' || c == '/';
    // What isalnum says of bytes past ASCII depends on the locale; base64 allows none of them.
    if (c >= 0x80) in_alphabet = false;
    std::string text = good;
    text[100] = static_cast<char>(c);
    EXPECT_EQ(decodeBase64(text, out), in_alphabet) << c;
  }
}

TEST(Base64, RefusesMalformedPadding) {
  std::vector<std::uint8_t> out;
  // Wrong lengths, too much padding, padding before the end and text after padding.
  for (const char* bad : {"Zg=", "Z===", "====", "Zg==Zg==", "Z", "Zm9vY", "=Zm9"}) {
    EXPECT_FALSE(decodeBase64(bad, out)) << bad;
  }
}

}  // namespace
}  // namespace vrel
