/*
 * Pins the exact text that quote, unquote and quoteRune produce, byte by byte. Two tables list
 * inputs with their expected results, and a seeded loop then sends random bytes through quote and
 * back through unquote, so a change to the escapes on one side has to be matched on the other. The
 * quoteRune test covers the single-quoted form, which unquote reads as well. The tests share no
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/quote.h"

namespace vrel {
namespace {

// The strings are std::string so that a row can carry NUL bytes. The row for other controls passes
// the length 4 itself, because its first byte is NUL and a plain literal would end there.
struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(Quote, Table) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"single quote kept", "it's", R"("it's")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"latin", "h\xC3\xA9llo w\xC3\xB6rld", "\"h\xC3\xA9llo w\xC3\xB6rld\""},
      {"cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8", "\"\xD0\x9F\xD1\x80\xD0\xB8\""},
      {"cjk", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\""},
      {"combining mark", "e\xCC\x81", "\"e\xCC\x81\""},
      {"emoji", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"replacement char itself", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"C1 control", "\xC2\x80", R"("\u0080")"},
      {"no-break space", "\xC2\xA0", R"("\u00a0")"},
      {"soft hyphen", "\xC2\xAD", R"("\u00ad")"},
      {"zero width space", "\xE2\x80\x8B", R"("\u200b")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"ideographic space", "\xE3\x80\x80", R"("\u3000")"},
      {"byte order mark", "\xEF\xBB\xBF", R"("\ufeff")"},
      {"private use", "\xEE\x80\x80", R"("\ue000")"},
      {"astral format char", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"max code point", "\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"lone high byte", "\xff", R"("\xff")"},
      {"truncated sequence", "a\xC3", R"("a\xc3")"},
      {"bad continuation", "\xC3(", R"("\xc3(")"},
      {"overlong slash", "\xC0\xAF", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << c.name;
  }
}

// An empty string and nullopt are different results: a pair of quotes unquotes to the empty
// string, a lone quote mark to nullopt.
struct UnquoteCase {
  const char* name;
  std::string in;
  std::optional<std::string> want;  // nullopt: invalid syntax
};

TEST(Unquote, Table) {
  const std::optional<std::string> bad;
  const UnquoteCase cases[] = {
      // Double quotes.
      {"empty", R"("")", ""},
      {"plain", R"("abc")", "abc"},
      {"named escapes", R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {"hex byte", R"("\x41\xff\xFF")", "A\xff\xff"},
      {"octal", R"("\101\000\377")", std::string("A\0\xff", 3)},
      {"u escape", R"("\u00e9\u65E5")", "\xC3\xA9\xE6\x97\xA5"},
      {"U escape", R"("\U0001F600")", "\xF0\x9F\x98\x80"},
      {"max code point", R"("\U0010ffff")", "\xF4\x8F\xBF\xBF"},
      {"raw utf-8", "\"\xE6\x97\xA5\"", "\xE6\x97\xA5"},
      {"raw tab", "\"a\tb\"", "a\tb"},
      {"missing close", R"("abc)", bad},
      {"only a quote", R"(")", bad},
      {"no quotes", "abc", bad},
      {"text after close", R"("a"x)", bad},
      {"space after close", R"("a" )", bad},
      {"comment after close", R"("a" # note)", bad},
      {"inner quote", R"("a"b")", bad},
      {"escaped final quote", R"("a\")", bad},
      {"escaped single quote", R"("\'")", bad},
      {"unknown escape", R"("\q")", bad},
      {"short hex", R"("\x4")", bad},
      {"bad hex digit", R"("\xZZ")", bad},
      {"octal too large", R"("\400")", bad},
      {"octal bad digit", R"("\08")", bad},
      {"short octal", R"("\0")", bad},
      {"short u", R"("\u12")", bad},
      {"high surrogate", R"("\ud800")", bad},
      {"low surrogate", R"("\uDFFF")", bad},
      {"surrogate via U", R"("\U0000D800")", bad},
      {"above U+10FFFF", R"("\U00110000")", bad},
      {"raw line feed", "\"a\nb\"", bad},
      // Back quotes: literal, carriage returns dropped.
      {"raw empty", "``", ""},
      {"raw keeps backslashes", R"(`a\nb\x`)", R"(a\nb\x)"},
      {"raw drops CR", "`a\r\nb`", "a\nb"},
      {"raw keeps double quote", "`say \"hi\"`", "say \"hi\""},
      {"raw inner back quote", "`a`b`", bad},
      {"raw unterminated", "`abc", bad},
      // Single quotes: exactly one character.
      {"char", "'a'", "a"},
      {"char escaped quote", R"('\'')", "'"},
      {"char double quote", R"('"')", "\""},
      {"char escape", R"('\n')", "\n"},
      {"char utf-8", "'\xC3\xA9'", "\xC3\xA9"},
      {"char hex", R"('\x41')", "A"},
      {"char u", R"('\u00e9')", "\xC3\xA9"},
      {"char empty", "''", bad},
      {"char two", "'ab'", bad},
      {"char escaped double quote", R"('\"')", bad},
      {"char bare quote", "'''", bad},
      {"char raw line feed", "'\n'", bad},
      {"mixed quotes", R"("a')", bad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unquote(c.in), c.want) << c.name << ": " << c.in;
  }
}

TEST(Unquote, InvertsQuoteOnArbitraryBytes) {
  // The fixed seed gives the same strings on each run with a given standard library, so a failing
  // input can be reproduced.
  std::mt19937 rng(20240601);
  // The distribution is over int because the standard does not allow char types there. Length 0 is
  // in range, so the empty string is covered too.
  std::uniform_int_distribution<int> byte(0, 255), len(0, 24);
  for (int i = 0; i < 2000; ++i) {
    std::string s(static_cast<std::size_t>(len(rng)), '\0');
    for (char& c : s) c = static_cast<char>(byte(rng));
    auto back = unquote(quote(s));
    // Has to stop the test on failure, since the next check dereferences the optional.
    ASSERT_TRUE(back.has_value()) << quote(s);
    ASSERT_EQ(*back, s) << quote(s);
  }
}

TEST(QuoteRune, EscapesLikeQuoteButForSingleQuotes) {
  EXPECT_EQ(quoteRune("a"), "'a'");
  EXPECT_EQ(quoteRune("'"), R"('\'')");
  EXPECT_EQ(quoteRune("\""), R"('"')");
  EXPECT_EQ(quoteRune("\n"), R"('\n')");
  EXPECT_EQ(quoteRune("\xC2\xA0"), R"('\u00a0')");
  // Three bytes but one character, so unquote accepts it between single quotes.
  EXPECT_EQ(unquote(quoteRune("\xE6\x97\xA5")), "\xE6\x97\xA5");
}

}  // namespace
}  // namespace vrel
