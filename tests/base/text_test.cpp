/*
 * Checks the small text, path and time helpers against tables of exact results. Sizes, padding,
 * path cleaning and RFC 3339 times are each compared with fixed strings or numbers, with rows
 * placed on both sides of the points where the result changes form. Time formatting and parsing
 * are also run against each other over several centuries. Apart from the current time and the
 * working directory, the inputs are constants.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/clock.h"
#include "base/paths.h"
#include "base/text.h"

namespace vrel {
namespace {

// Values below 1024, negatives included, print as whole bytes; KB and MB show one decimal, GB and
// TB two. The unit is chosen before rounding, so M - 1 = 1048575 stays in KB, where 1048575 / 1024
// = 1023.999 prints as 1024.0 KB. TB is the largest unit, hence the seven-digit figure for the
// int64 maximum.
TEST(HumanBytes, UnitBoundaries) {
  constexpr std::int64_t K = 1024, M = K * K, G = M * K, T = G * K;
  const struct {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {-1, "-1 B"},
      {-2048, "-2048 B"},  // negative values never scale
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 B"},
      {K, "1.0 KB"},
      {1536, "1.5 KB"},
      {M - 1, "1024.0 KB"},
      {M, "1.0 MB"},
      {10 * M, "10.0 MB"},
      {100 * M, "100.0 MB"},
      {G - 1, "1024.0 MB"},
      {G, "1.00 GB"},
      {25 * G, "25.00 GB"},
      {250 * G, "250.00 GB"},
      {500 * G, "500.00 GB"},
      {T - 1, "1024.00 GB"},
      {T, "1.00 TB"},
      {5 * T, "5.00 TB"},
      {std::numeric_limits<std::int64_t>::max(), "8388608.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

// Width is counted in code points, not bytes: h\xC3\xA9llo has 6 bytes but 5 code points, so a
// width of 7 adds two spaces.
TEST(PadRight, CountsCodePointsAndNeverShortens) {
  EXPECT_EQ(padRight("", 3), "   ");
  EXPECT_EQ(padRight("abc", 5), "abc  ");
  EXPECT_EQ(padRight("abcdef", 3), "abcdef");
  EXPECT_EQ(padRight("abc", 3), "abc");
  EXPECT_EQ(padRight("h\xC3\xA9llo", 7), "h\xC3\xA9llo  ");
  EXPECT_EQ(padRight("\xE6\x97\xA5\xE6\x9C\xAC", 4), "\xE6\x97\xA5\xE6\x9C\xAC  ");
  EXPECT_EQ(padRight("\xF0\x9F\x98\x80", 2), "\xF0\x9F\x98\x80 ");
  // An invalid byte counts as one character.
  EXPECT_EQ(padRight("\xff", 3), "\xff  ");
  // The 11 bytes form sequences of 1, 2, 3 and 4 bytes plus one stray byte, which makes five.
  EXPECT_EQ(codePointCount("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xff"), 5u);
}

TEST(TextHelpers, TrimAndCase) {
  EXPECT_EQ(trimSpace(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  // The two bytes of a non-ASCII capital letter come back unchanged.
  EXPECT_EQ(toLowerASCII("AbC-\xC3\x89_Z"), "abc-\xC3\x89_z");
  EXPECT_TRUE(equalFold("VexLo", "vexlo"));
  EXPECT_FALSE(equalFold("vexlo", "vexlo "));
}

// A ".." cancels the element before it. With nothing left to cancel it is kept in a relative path
// and dropped in a rooted one. In the row ending in mno, abc and def are cancelled and one ".."
// remains, then ghi and jkl are cancelled and a second ".." joins it, giving ../../mno.
TEST(CleanPath, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"abc/", "abc"},
      {"/", "/"},
      {"//", "/"},
      {"/abc/", "/abc"},
      {"//abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"../../abc", "../../abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"data/../profiles/one/", "profiles/one"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// Joining skips empty parts and cleans the result. A trailing slash is treated differently by the
// other two: for a/b/ baseName gives b, while dirName cuts at the last slash and gives a/b.
TEST(PathParts, JoinBaseDir) {
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  EXPECT_EQ(joinPath("a/", "/b"), "a/b");
  EXPECT_EQ(joinPath("", "Downloads/Vrel"), "Downloads/Vrel");
  EXPECT_EQ(joinPath("/home/u/", "Downloads/Vrel"), "/home/u/Downloads/Vrel");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("a/b", "../c"), "a/c");

  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(baseName("//"), "/");
  EXPECT_EQ(baseName("a"), "a");
  EXPECT_EQ(baseName("a/b/"), "b");
  EXPECT_EQ(baseName("/x/y.txt"), "y.txt");

  EXPECT_EQ(dirName(""), ".");
  EXPECT_EQ(dirName("a"), ".");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("/"), "/");
  EXPECT_EQ(dirName("a/b"), "a");
  EXPECT_EQ(dirName("a/b/"), "a/b");
  EXPECT_EQ(dirName("//a//b"), "/a");

  // A relative path is resolved against the working directory, which varies, so just the two ends
  // of the result are checked.
  auto abs = absPath("x/../y");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->front(), '/');
  EXPECT_TRUE(abs->ends_with("/y"));
  EXPECT_EQ(*absPath("/a/./b/"), "/a/b");
}

TEST(RFC3339, FormatsUTCWithWholeSeconds) {
  EXPECT_EQ(formatRFC3339UTC(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339UTC(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatRFC3339UTC(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(formatRFC3339UTC(1234567890), "2009-02-13T23:31:30Z");
  EXPECT_EQ(formatRFC3339UTC(4102444800), "2100-01-01T00:00:00Z");
  std::string now = nowRFC3339UTC();
  // Four year digits, five two-digit fields, five separators and the Z make 20.
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
}

// The offset is subtracted to reach UTC: 00:31:30+01:00 on the 14th is 23:31:30Z on the 13th. Day
// limits follow the Gregorian rule, so February 29 is valid in 2000, which divides by 400, but not
// in 1900 or 2001.
TEST(RFC3339, Parses) {
  const struct {
    const char* in;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"2009-02-13T23:31:30Z", 1234567890},
      {"2009-02-13T23:31:30.999999999Z", 1234567890},  // fraction dropped
      {"2009-02-14T00:31:30+01:00", 1234567890},
      {"2009-02-13T18:31:30-05:00", 1234567890},
      {"2000-02-29T00:00:00Z", 951782400},
      {"1970-01-01T00:00:00Z", 0},
      {"2009-02-13 23:31:30Z", std::nullopt},
      {"2009-02-13T23:31:30", std::nullopt},
      {"2009-02-13T23:31Z", std::nullopt},
      {"2001-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2009-13-01T00:00:00Z", std::nullopt},
      {"2009-04-31T00:00:00Z", std::nullopt},
      {"2009-02-13T24:00:00Z", std::nullopt},
      {"2009-02-13T23:31:30.Z", std::nullopt},
      {"2009-02-13T23:31:30+0100", std::nullopt},
      {"2009-02-13T23:31:30Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.in), c.want) << c.in;
}

TEST(RFC3339, RoundTrips) {
  // Runs from about the year 1569 to about 2771. The odd step of 97 days, 1 hour, 2 minutes and 7
  // seconds moves the date and the time of day together, so leap days and field carries are met at
  // varied times. The LL suffix keeps the products, over 12 billion, out of 32-bit int.
  for (std::int64_t t = -86400LL * 400 * 366; t < 86400LL * 400 * 366 * 2;
       t += 86400LL * 97 + 3727) {
    auto back = parseRFC3339(formatRFC3339UTC(static_cast<std::time_t>(t)));
    ASSERT_EQ(back, t) << formatRFC3339UTC(static_cast<std::time_t>(t));
  }
}

}  // namespace
}  // namespace vrel
