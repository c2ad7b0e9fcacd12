/*
 * Checks how the options of `vrel send` are parsed, how their help text reads and how the
 * repeatable file option stores its values. The parsing tests are a table: a row gives arguments
 * and the expected options or error, and one test body runs parseSendOptions on it and compares.
 * The parser answers through three channels, the returned result, a diagnostics string and a JSON
 * flag passed by pointer, and the body checks them together. Fields a row leaves out keep their
 * defaults, so they also assert that untouched options stay at their default.
 */
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "send/send_options.h"

namespace vrel {
namespace {

using Args = std::vector<std::string>;

// Rows use designated initializers, which C++ requires in declaration order. Moving a field here
// breaks the rows that name it out of turn.
struct ParseCase {
  const char* label = "";
  // Options only, without the recipient that comes before them on the real command line.
  Args args{};
  // Expected outcome when parsing succeeds.
  Args files{};
  // An empty string stands for both "not given" and "given as empty"; the row with "-m=" relies on
  // the two being equal.
  std::string message{};
  std::string sender{};
  // Taken from the shared constant, so the successful rows without -ttl check that the parser
  // falls back to that same value.
  int ttl = wire::kDefaultTTLDays;
  // No value means -name was absent, which an empty string could not express.
  std::optional<std::string> name{};
  Args rest{};
  // Absent and zero are different answers: no value means the option was not given, while 0 ms is
  // an explicit request for no retries.
  std::optional<std::chrono::milliseconds> retry_for{};
  // Expected error text when it fails ("" = success).
  std::string error{};
  // Applies to failing rows too, unlike the expected values above, because the flag is reported
  // even when parsing fails.
  bool json = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Without it a failure would print the parameter as raw bytes instead of its label.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class ParseSendOptions : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSendOptions, Parses) {
  const ParseCase& c = GetParam();
  std::string diagnostics;
  // Starts false, so a row that expects true shows that the parser set it.
  bool json_seen = false;
  auto got = parseSendOptions(c.args, diagnostics, &json_seen);
  // Compared before the split into success and failure. With "-json -q" parsing fails at -q, yet
  // the flag is already true, so a caller can still learn that JSON was asked for.
  EXPECT_EQ(json_seen, c.json) << c.label;
  if (!c.error.empty()) {
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().text(), c.error) << c.label;
    // Complaint first (help has none), then the option list.
    if (c.error != "flag: help requested") {
      EXPECT_TRUE(diagnostics.starts_with(c.error + "\n")) << diagnostics;
    }
    // Help requests print the option list too; for them this is the only check on the diagnostics.
    EXPECT_NE(diagnostics.find("Usage of send:\n"), std::string::npos) << c.label;
    // A failed parse holds no options, so the comparisons below must not be reached.
    return;
  }
  ASSERT_TRUE(got) << c.label << ": " << got.error().text();
  // A successful parse has to be silent.
  EXPECT_EQ(diagnostics, "") << c.label;
  EXPECT_EQ(got->files, c.files) << c.label;
  EXPECT_EQ(got->message, c.message) << c.label;
  EXPECT_EQ(got->sender, c.sender) << c.label;
  EXPECT_EQ(got->ttl_days, c.ttl) << c.label;
  EXPECT_EQ(got->name, c.name) << c.label;
  // Whatever follows the first non-option is left here untouched, even if it looks like an option:
  // "extra -f x" stays three arguments and no file is added.
  EXPECT_EQ(got->rest, c.rest) << c.label;
  EXPECT_EQ(got->retry_for, c.retry_for) << c.label;
  // The returned options and the separate flag must agree on success.
  EXPECT_EQ(got->json, c.json) << c.label;
}

// Some rows rest on small distinctions. "1m30s" is 60 + 30 = 90 seconds; a bare 90 is refused for
// lack of a unit, but a bare 0 is accepted. "-f=c=d" splits at the first = and gives c=d. An
// option that needs a value takes the next argument whatever it looks like, so "-m -f" sends the
// text -f. Twenty nines overflow 64 bits and are reported as out of range, not as a parse error.
// Unknown names are reported with one dash, even when typed with two.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseSendOptions,
    ::testing::Values(
        ParseCase{.label = "nothing", .args = {}},
        ParseCase{.label = "a lone dash is a value: standard input",
                  .args = {"-f", "-", "--message", "-", "-name=notes.txt"},
                  .files = {"-"},
                  .message = "-",
                  .name = "notes.txt"},
        ParseCase{.label = "last -name wins", .args = {"-name", "a", "-name", "b"}, .name = "b"},
        ParseCase{.label = "files keep order across both names",
                  .args = {"-f", "a.txt", "-file", "b.txt", "-f", "c.txt"},
                  .files = {"a.txt", "b.txt", "c.txt"}},
        ParseCase{.label = "last message wins",
                  .args = {"-m", "one", "-message", "two"},
                  .message = "two"},
        ParseCase{.label = "two dashes and = values",
                  .args = {"--m=hi", "-s=bob", "--ttl", "30", "--file=x"},
                  .files = {"x"},
                  .message = "hi",
                  .sender = "bob",
                  .ttl = 30},
        ParseCase{.label = "retry budget",
                  .args = {"-retry-for", "1m30s", "-f", "x"},
                  .files = {"x"},
                  .retry_for = std::chrono::seconds(90)},
        ParseCase{.label = "no retries",
                  .args = {"--retry-for=0"},
                  .retry_for = std::chrono::milliseconds(0)},
        ParseCase{.label = "retry budget without a unit",
                  .args = {"-retry-for", "90"},
                  .error = "invalid value \"90\" for flag -retry-for: parse error"},
        ParseCase{.label = "last sender wins", .args = {"-sender", "a", "-s", "b"}, .sender = "b"},
        ParseCase{.label = "stops at first non-option",
                  .args = {"-m", "hi", "extra", "-f", "x"},
                  .message = "hi",
                  .rest = {"extra", "-f", "x"}},
        ParseCase{.label = "double dash ends options and is consumed",
                  .args = {"--", "-m", "x"},
                  .rest = {"-m", "x"}},
        ParseCase{.label = "lone dash is not an option",
                  .args = {"-", "-m", "x"},
                  .rest = {"-", "-m", "x"}},
        ParseCase{.label = "empty argument is not an option",
                  .args = {"", "-m", "x"},
                  .rest = {"", "-m", "x"}},
        ParseCase{
            .label = "a dashed value is still a value", .args = {"-m", "-f"}, .message = "-f"},
        ParseCase{.label = "empty value after =", .args = {"-m=", "-s", ""}},
        ParseCase{.label = "values keep = and spaces",
                  .args = {"-f", "a=b", "-f=c=d", "-m", "  padded  "},
                  .files = {"a=b", "c=d"},
                  .message = "  padded  "},
        ParseCase{.label = "negative ttl parses (range is checked later)",
                  .args = {"-ttl", "-3"},
                  .ttl = -3},
        ParseCase{.label = "signed ttl", .args = {"-ttl=+7"}, .ttl = 7},
        ParseCase{.label = "unknown option",
                  .args = {"-x"},
                  .error = "flag provided but not defined: -x"},
        ParseCase{.label = "unknown long option with value",
                  .args = {"--bogus=1"},
                  .error = "flag provided but not defined: -bogus"},
        ParseCase{.label = "names are case-sensitive",
                  .args = {"-M", "x"},
                  .error = "flag provided but not defined: -M"},
        ParseCase{.label = "unknown after a good one",
                  .args = {"-m", "hi", "-q"},
                  .error = "flag provided but not defined: -q"},
        ParseCase{.label = "missing value",
                  .args = {"-m", "hi", "-f"},
                  .error = "flag needs an argument: -f"},
        ParseCase{.label = "non-integer ttl",
                  .args = {"-ttl", "abc"},
                  .error = "invalid value \"abc\" for flag -ttl: parse error"},
        ParseCase{.label = "fractional ttl",
                  .args = {"-ttl=1.5"},
                  .error = "invalid value \"1.5\" for flag -ttl: parse error"},
        ParseCase{.label = "empty ttl",
                  .args = {"-ttl="},
                  .error = "invalid value \"\" for flag -ttl: parse error"},
        ParseCase{
            .label = "huge ttl",
            .args = {"-ttl", "99999999999999999999"},
            .error = "invalid value \"99999999999999999999\" for flag -ttl: value out of range"},
        ParseCase{.label = "three dashes", .args = {"---m", "x"}, .error = "bad flag syntax: ---m"},
        ParseCase{.label = "no name", .args = {"-=x"}, .error = "bad flag syntax: -=x"},
        ParseCase{.label = "help", .args = {"-h"}, .error = "flag: help requested"},
        ParseCase{.label = "long help", .args = {"--help"}, .error = "flag: help requested"},
        ParseCase{.label = "json is a switch",
                  .args = {"-json", "-m", "x"},
                  .message = "x",
                  .json = true},
        ParseCase{.label = "json with two dashes and a value",
                  .args = {"--json=true", "-f", "a", "-json=false"},
                  .files = {"a"}},
        ParseCase{.label = "json seen before a later failure",
                  .args = {"-json", "-q"},
                  .error = "flag provided but not defined: -q",
                  .json = true},
        ParseCase{.label = "a message may be -json", .args = {"-m", "-json"}, .message = "-json"},
        ParseCase{.label = "json value must be a truth value",
                  .args = {"-json=maybe"},
                  .error = "invalid boolean value \"maybe\" for -json"}));

// Compares the whole text, so order, tabs and line ends count. Options with two names are listed
// once under each, with the same help. The default of 15 is spelled out here, while the parsing
// table takes its default from wire::kDefaultTTLDays, so a new default needs this text looked at
// as well.
TEST(SendOptionsUsage, ListsEveryOptionWithItsHelpText) {
  EXPECT_EQ(sendOptionsUsage(),
            "Usage of send:\n"
            "  -f value\n    \tfile to send; may be repeated\n"
            "  -file value\n    \tfile to send; may be repeated\n"
            "  -m string\n    \tmessage to send\n"
            "  -message string\n    \tmessage to send\n"
            "  -retry-for duration\n    \thow long to keep retrying a failing relay, such as "
            "30s or 5m; 0 for no retries\n"
            "  -s string\n    \tVrel name to use as sender\n"
            "  -sender string\n    \tVrel name to use as sender\n"
            "  -ttl int\n    \ttime-to-live in days (default 15)\n"
            "  -name string\n    \tname of the file read from standard input with -f - (default "
            "\"stdin\")\n"
            "  -json\n    \twrite JSON lines on standard output\n");
}

TEST(StringListFlag, AppendsAndJoins) {
  stringListFlag list;
  EXPECT_EQ(list.String(), "");
  ASSERT_TRUE(list.Set("a b"));
  // An empty value is kept as an entry of its own and not skipped; it shows up as the doubled
  // comma in the joined text.
  ASSERT_TRUE(list.Set(""));
  ASSERT_TRUE(list.Set("c,d"));
  EXPECT_EQ(list.values(), (Args{"a b", "", "c,d"}));
  // Joining does not escape commas: three entries give a text that would split into four. The
  // joined form is therefore for display, and values() is the one that keeps the entries apart.
  EXPECT_EQ(list.String(), "a b,,c,d");
}

}  // namespace
}  // namespace vrel
