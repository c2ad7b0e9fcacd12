// The options of `vrel list` and `vrel get`.
#include <gtest/gtest.h>

#include "receive/receive_options.h"

namespace vrel {
namespace {

using Args = std::vector<std::string>;

// The defaults describe a successful parse that found nothing, so a case names only what differs
// from that. The fields it leaves out are still compared, which also catches an option being set
// by mistake.
struct OptionsCase {
  const char* label = "";
  Args args{};
  // The set of options the command takes, as bits; by default all three.
  unsigned accepted = kNameOption | kAllOption | kOutputOption;
  Args rest{};
  std::string name{};
  bool all = false;
  // Empty when -o was not given, which is different from an -o whose value is a lone dash.
  std::optional<std::string> output{};
  std::string error{};  // "" = success
};

TEST(ParseReceiveOptions, Table) {
  // Arguments that are not options keep their order in rest. With only kNameOption accepted, even
  // -all goes there untouched instead of being reported as an error.
  const OptionsCase cases[] = {
      {.label = "nothing"},
      {.label = "an ID stays", .args = {"abc"}, .rest = {"abc"}},
      {.label = "options anywhere, one or two dashes, = values",
       .args = {"-n", "bob", "id1", "--o=-"},
       .rest = {"id1"},
       .name = "bob",
       .output = "-"},
      {.label = "-o takes a lone dash as its value",
       .args = {"-o", "-", "x"},
       .rest = {"x"},
       .output = "-"},
      {.label = "-all", .args = {"--all"}, .all = true},
      {.label = "names are trimmed", .args = {"-n=  bob "}, .name = "bob"},
      // What a command does not take is left to it, as before.
      {.label = "not taken",
       .args = {"-all", "-x"},
       .accepted = kNameOption,
       .rest = {"-all", "-x"}},
      {.label = "-n without a value", .args = {"-n"}, .error = "-n needs one of your Vrel names"},
      {.label = "-n empty", .args = {"-n", " "}, .error = "-n needs one of your Vrel names"},
      {.label = "-o without a value",
       .args = {"-o"},
       .error = "-o needs a directory, or - for standard output"},
      {.label = "-all with a value", .args = {"-all=yes"}, .error = "-all takes no value"},
      {.label = "-all with -n",
       .args = {"-all", "-n", "bob"},
       .error = "-all and -n cannot be used together"},
  };
  for (const auto& c : cases) {
    auto got = parseReceiveOptions(c.args, c.accepted);
    // For a failing case only the message is compared, as there is no parsed result to look at.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().text(), c.error) << c.label;
      continue;
    }
    // Stops the test here with the parser's message, since the lines below read the result.
    ASSERT_TRUE(got) << c.label << ": " << got.error().text();
    EXPECT_EQ(got->rest, c.rest) << c.label;
    EXPECT_EQ(got->name, c.name) << c.label;
    EXPECT_EQ(got->all, c.all) << c.label;
    EXPECT_EQ(got->output, c.output) << c.label;
  }
}

}  // namespace
}  // namespace vrel
