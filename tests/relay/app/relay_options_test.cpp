/*
 * Checks that the relay's option table, its usage text, its manual page and its command-line
 * parser agree. The first tests walk relayOptionTable() and look for each option, with the default
 * computed from a default-constructed RelayOptions, in relayUsage() and in the manual. Because
 * they follow the table, a new option fails here until both texts describe it. The remaining tests
 * pin chosen defaults as literals and run argument lists through parseCommandLine(), checking the
 * action, a part of the error, or the values stored.
 */
#include "relay/app/relay_options.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vrel::relay {
namespace {

// The manual page's entry for an option: its header line `*--name*...` and
// the tab-indented lines under it, with the markup (*, _, \) taken out and
// the lines joined by spaces.
std::string manualEntry(const std::string& page, std::string_view name) {
  std::istringstream in(page);
  std::string line, entry;
  bool inside = false;
  // The closing star is part of the match, so looking up `--data` does not stop at a longer option
  // that begins the same way.
  std::string header = fmt::format("*{}*", name);
  while (std::getline(in, line)) {
    // Only text under a matching header is collected; indented lines under other headers fall
    // through and are dropped.
    if (inside && !line.empty() && line[0] == '\t') {
      entry += line.substr(1) + " ";
      continue;
    }
    // A header is followed by its tab-indented text; prose that merely
    // starts with the option is not an entry.
    if (!entry.empty()) break;
    // rfind with position 0 is a starts-with test. After the header only the line's end, a space
    // (a placeholder) or a comma (another spelling) may follow.
    inside =
        line.rfind(header, 0) == 0 &&
        (line.size() == header.size() || line[header.size()] == ' ' || line[header.size()] == ',');
  }
  std::string plain;
  for (char c : entry) {
    // With the markup gone, `Default: *512M*` reads "Default: 512M", the form the manual test
    // searches for.
    if (c != '*' && c != '_' && c != '\\') plain += c;
  }
  return plain;
}

std::string readManual() {
  // A file that cannot be opened gives an empty string, which the caller's assertion on page
  // reports together with the path.
  std::ifstream f(VREL_RELAY_MANUAL);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(RelayOptionsTest, HelpDescribesEveryOptionWithItsDefault) {
  std::string usage = relayUsage();
  const RelayOptions defaults;
  for (const auto& o : relayOptionTable()) {
    SCOPED_TRACE(std::string(o.Name));
    EXPECT_FALSE(o.Description.empty());
    std::string left =
        o.Placeholder.empty() ? std::string(o.Name) : fmt::format("{} {}", o.Name, o.Placeholder);
    // The newline and two spaces tie the match to the start of an option's line, and the space
    // after it keeps a longer name from matching.
    auto at = usage.find(fmt::format("\n  {} ", left));
    ASSERT_NE(at, std::string::npos) << usage;
    // at is the newline before the entry, so at + 1 skips it; the length stops short of the next
    // newline.
    std::string line = usage.substr(at + 1, usage.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(o.Description), std::string::npos) << line;
    EXPECT_NE(line.find(fmt::format("[default: {}]", o.Default(defaults))), std::string::npos)
        << line;
  }
}

TEST(RelayOptionsTest, ManualPageHasAnEntryWithTheDefaultOfEveryOption) {
  std::string page = readManual();
  ASSERT_FALSE(page.empty()) << VREL_RELAY_MANUAL;
  const RelayOptions defaults;
  for (const auto& o : relayOptionTable()) {
    SCOPED_TRACE(std::string(o.Name));
    std::string entry = manualEntry(page, o.Name);
    ASSERT_FALSE(entry.empty()) << "no entry for " << o.Name;
    EXPECT_NE(entry.find(fmt::format("Default: {}", o.Default(defaults))), std::string::npos)
        << entry;
  }
  // For these only the presence of an entry is checked, with no default to compare.
  for (std::string_view action : {"--version", "-h"}) {
    EXPECT_FALSE(manualEntry(page, action).empty()) << action;
  }
}

TEST(RelayOptionsTest, DefaultsFollowTheOptions) {
  const RelayOptions defaults;
  auto defaultOf = [&](std::string_view name) {
    for (const auto& o : relayOptionTable()) {
      if (o.Name == name) return o.Default(defaults);
    }
    // An unknown name yields a value no expectation below uses, so a renamed option fails the
    // comparison.
    return std::string("?");
  };
  // This line ties the text to the option's field; the literals after it pin the actual values.
  EXPECT_EQ(defaultOf("--body-memory"), formatSize(defaults.HTTP.BodyMemoryBytes));
  EXPECT_EQ(defaultOf("--body-memory"), "512M");
  EXPECT_EQ(defaultOf("--max-upload-bytes"), "144M");
  EXPECT_EQ(defaultOf("--min-free-space"), "1G");
  EXPECT_EQ(defaultOf("--max-connections"), "4096");
  EXPECT_EQ(defaultOf("--piece-window"), "4");
  EXPECT_EQ(defaultOf("--binary-pieces"), "on");
  // A unit is used only when it divides the size exactly: 1536 bytes is 1.5K and stays in bytes,
  // while 1024 * 1536 is 1.5M and so becomes 1536K.
  EXPECT_EQ(formatSize(1536), "1536");
  EXPECT_EQ(formatSize(1024 * 1536), "1536K");
  EXPECT_EQ(formatSize(0), "0");
}

struct ParseCase {
  const char* label;
  std::vector<std::string> args;
  CommandLine::Action action;
  // When this is set, parsing must fail and action is not looked at; kServe in those cases is only
  // a filler.
  const char* error;  // a part of the usage error, or nullptr
};

class RelayCommandLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RelayCommandLineTest, Parses) {
  const ParseCase& c = GetParam();
  auto line = parseCommandLine(c.args);
  if (c.error != nullptr) {
    ASSERT_FALSE(line) << c.label;
    EXPECT_NE(line.error().text().find(c.error), std::string::npos) << line.error().text();
    return;
  }
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(line->What, c.action);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayCommandLineTest,
    ::testing::Values(
        ParseCase{"short help", {"-h"}, CommandLine::Action::kHelp, nullptr},
        ParseCase{"help", {"--help"}, CommandLine::Action::kHelp, nullptr},
        ParseCase{"help after options", {"--data", "d", "-h"}, CommandLine::Action::kHelp, nullptr},
        ParseCase{"version", {"--version"}, CommandLine::Action::kVersion, nullptr},
        ParseCase{"serve",
                  {"--listen", "127.0.0.1:0", "--data", "d"},
                  CommandLine::Action::kServe,
                  nullptr},
        ParseCase{"value after =",
                  {"--listen=[::1]:8080", "--data=d", "--body-memory=1G"},
                  CommandLine::Action::kServe,
                  nullptr},
        ParseCase{"no --listen", {"--data", "d"}, CommandLine::Action::kServe, "--listen"},
        ParseCase{"operator command needs no --listen",
                  {"--data", "d", "set-expired", "vexlo"},
                  CommandLine::Action::kAdmin,
                  nullptr},
        ParseCase{"unknown option",
                  {"--listen", "127.0.0.1:0", "--data", "d", "--nope"},
                  CommandLine::Action::kServe,
                  "unknown option --nope"},
        ParseCase{"missing value", {"--data"}, CommandLine::Action::kServe, "needs a value"},
        ParseCase{"flag with a value",
                  {"--trust-forwarded-for=1"},
                  CommandLine::Action::kServe,
                  "takes no value"},
        ParseCase{"bad size",
                  {"--listen", "127.0.0.1:0", "--data", "d", "--body-memory", "12Q"},
                  CommandLine::Action::kServe,
                  "not a valid value"},
        ParseCase{"bad switch",
                  {"--listen", "127.0.0.1:0", "--data", "d", "--binary-pieces", "yes"},
                  CommandLine::Action::kServe,
                  "not a valid value"},
        ParseCase{"bad address",
                  {"--listen", "nowhere", "--data", "d"},
                  CommandLine::Action::kServe,
                  "not a valid value"}),
    [](const auto& info) {
      // googletest allows only letters, digits and underscores here, and names must be unique.
      // "value after =" becomes "value_after__", so two labels may not differ in punctuation
      // alone.
      std::string name = info.param.label;
      for (char& ch : name) {
        // The cast is needed because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(RelayCommandLineTest, AppliesValues) {
  // The flag stands before another option on purpose: if it took a value, it would swallow
  // `--binary-pieces`.
  std::vector<std::string> args{
      "--listen", "[::1]:8080",           "--data", "d", "--body-memory", "256M", "--log-format",
      "json",     "--trust-forwarded-for", "--binary-pieces", "off"};
  auto line = parseCommandLine(args);
  ASSERT_TRUE(line) << line.error().text();
  // The brackets only separate the IPv6 address from the port and are not kept in Host.
  EXPECT_EQ(line->Options.HTTP.Host, "::1");
  EXPECT_EQ(line->Options.HTTP.Port, 8080);
  // 256M is 256 * 2^20 = 268435456 bytes.
  EXPECT_EQ(line->Options.HTTP.BodyMemoryBytes, std::size_t{256} << 20);
  EXPECT_FALSE(line->Options.BinaryPieces);
  EXPECT_EQ(line->Options.HTTP.Log, LogFormat::kJSON);
  EXPECT_TRUE(line->Options.HTTP.TrustForwardedFor);
  EXPECT_EQ(line->Options.DataDir, "d");
}

}  // namespace
}  // namespace vrel::relay
