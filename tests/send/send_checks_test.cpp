// The local checks of `vrel send`: everything decided before the relay is
// contacted.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/quote.h"

#include "send/send.h"
#include "support/command.h"
#include "support/test_support.h"
#include "support/vrel_home.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;
using vrel::testing::TempDir;
using vrel::testing::writeWholeFile;

// Each test gets an empty private data directory of its own.
class SendCheckTest : public testing::VrelHomeTest {};

// One command line for runSend and the whole error text it must fail with. There is no accepted
// outcome here, so an empty error would not mean success.
struct EarlyCase {
  std::vector<std::string> args;
  std::string error;
};

// These fail before any local state is read, so the private data directory
// is never even created.
TEST_F(SendCheckTest, ArgumentErrorsComeFirst) {
  const std::string usage =
      "usage: vrel send <recipient> [-f file] [-m message] [-s sender] [-ttl days]";
  const std::string nothing = "nothing to send; specify -f/-file and/or -m/-message";
  const std::string ttl = "TTL must be between 1 and 30 days";
  // Takes the argument already in quotes, so a row shows the exact quoted form: leftover("\"\"")
  // expects the text to begin with unexpected argument "" and then the advice.
  auto leftover = [](const std::string& quoted) {
    return "unexpected argument " + quoted +
           ": give each file with its own -f, and quote a message that has spaces";
  };
  // Rows with two mistakes fix the order of the checks. "-ttl 0 x" expects the complaint about x,
  // so leftovers are refused before the range is looked at, while "-ttl 0" alone expects the range
  // error rather than "nothing to send". "-f a b c" names only b, the first argument left over.
  const EarlyCase cases[] = {
      {{}, usage},
      {{"tamrine"}, nothing},
      {{"  tamrine  "}, nothing},
      {{"tamrine", "-m", "   "}, nothing},
      {{"tamrine", "-s", "alice"}, nothing},
      // What parsing leaves over is refused, not dropped.
      {{"tamrine", "extra", "-m", "hi"}, leftover("\"extra\"")},
      {{"tamrine", "-f", "a", "b", "c"}, leftover("\"b\"")},
      {{"tamrine", "-m", "hello", "world"}, leftover("\"world\"")},
      {{"tamrine", "-m", "hi", "--", "x"}, leftover("\"x\"")},
      {{"tamrine", "--", "-m", "hi"}, leftover("\"-m\"")},
      {{"tamrine", "-m", "hi", "-"}, leftover("\"-\"")},
      {{"tamrine", "-m", "hi", ""}, leftover("\"\"")},
      {{"tamrine", "-ttl", "0", "x"}, leftover("\"x\"")},
      {{"tamrine", "-ttl", "0", "-m", "hi"}, ttl},
      {{"tamrine", "-ttl", "31", "-m", "hi"}, ttl},
      {{"tamrine", "-ttl", "0"}, ttl},  // the range is checked before the message
      {{"tamrine", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"tamrine", "-ttl", "x"}, "invalid value \"x\" for flag -ttl: parse error"},
      // Standard input is read once, by one of -f - and -m -.
      {{"tamrine", "-f", "-", "-f", "-"},
       "usage: vrel send: -f - may be given once; standard input is read once"},
      {{"tamrine", "-f", "-", "-m", "-"},
       "usage: vrel send: -f - and -m - both read standard input; give one of them"},
      {{"tamrine", "-m", "hi", "-name", "x"},
       "usage: vrel send: -name names the file read from standard input with -f -"},
      {{"tamrine", "-f", "-", "-name", "a/b"},
       "-name \"a/b\": give a file name without a directory"},
      {{"tamrine", "-f", "-", "-name", ".."}, "-name \"..\": give a file name without a directory"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // Runs between the start and end of the stderr capture. The captured text is fetched before
    // the first ASSERT, because a failing ASSERT returns from the test and would leave stderr
    // captured.
    auto st = testing::runCommand(runSend, c.args);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st) << ::testing::PrintToString(c.args);
    EXPECT_EQ(st.error().text(), c.error) << ::testing::PrintToString(c.args);
    // Errors with these two beginnings come from option parsing, which also prints the complaint
    // and the option list on stderr. The other errors are only returned, so stderr has to stay
    // empty for them.
    if (c.error.starts_with("flag") || c.error.starts_with("invalid value")) {
      EXPECT_TRUE(err.starts_with(c.error + "\nUsage of send:\n")) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // Looked at once after the whole table, so a single row that creates the directory is enough to
  // fail here.
  EXPECT_FALSE(fs::exists(home_));
}

// An empty recipient is not the same as a missing one: {""} followed by a message is an invalid
// name, while an empty argument list gets the usage line in the test above.
TEST_F(SendCheckTest, RecipientMustBeAVrelName) {
  // The message is valid in these runs, which leaves the recipient as the only thing to refuse.
  for (const char* bad : {"", "  ", "ab", "has space", "a|b", "x!y"}) {
    auto st = testing::runCommand(runSend, {bad, "-m", "hi"});
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().text().starts_with("invalid recipient: ")) << st.error().text();
  }
  // The name is checked before the options are parsed.
  auto st = testing::runCommand(runSend, {"ab", "-bogus"});
  // "-bogus" would fail as an unknown flag if parsing ran first, so the prefix below proves the
  // order.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("invalid recipient: "));
}

// Works on real files in the test's directory, with sizes placed on both sides of a 1024-byte
// limit.
TEST_F(SendCheckTest, ValidateFilesForSend) {
  const std::string small = dir_.file("small.txt");
  const std::string exact = dir_.file("exact.bin");
  const std::string big = dir_.file("big.bin");
  const std::string empty = dir_.file("empty");
  writeWholeFile(small, "abc");
  // Exactly at the limit and accepted; big.bin is one byte over and refused. Both sizes print as
  // 1.0 KB, which is why the expected error shows the same figure twice.
  writeWholeFile(exact, std::string(1024, 'x'));
  writeWholeFile(big, std::string(1025, 'x'));
  writeWholeFile(empty, "");
  fs::create_directory(dir_.file("folder"));
  // Two files whose names differ only by surrounding space.
  const std::string spaced = dir_.file("two ");
  // Too large, while its twin without the trailing space holds 3 bytes. If the path were trimmed
  // before the check, the small twin would be measured and the row expecting a refusal would fail.
  writeWholeFile(spaced, std::string(1025, 'x'));
  writeWholeFile(dir_.file("two"), "abc");

  Account account;
  account.Entitlement.Plan = "Free";
  account.Entitlement.MaxFileSizeBytes = 1024;

  struct Case {
    std::vector<std::string> paths;
    std::string error;  // "" = accepted
  };
  // The row with small, big and the folder expects the error for big: paths are judged in the
  // order given and the first bad one is reported. An empty list is accepted, since a message can
  // be sent without files.
  const Case cases[] = {
      {{}, ""},
      {{small, exact, empty}, ""},
      // Checked as typed, the name that will be opened.
      {{spaced},
       "file \"" + spaced + "\" is 1.0 KB; your Free plan allows a maximum file size of 1.0 KB"},
      {{small, ""}, "empty file name supplied"},
      {{"   "}, "empty file name supplied"},
      {{dir_.file("folder")}, "\"" + dir_.file("folder") + "\" is a directory, not a file"},
      {{big},
       "file \"" + big + "\" is 1.0 KB; your Free plan allows a maximum file size of 1.0 KB"},
      {{small, big, dir_.file("folder")},
       "file \"" + big + "\" is 1.0 KB; your Free plan allows a maximum file size of 1.0 KB"},
  };
  for (const auto& c : cases) {
    auto st = validateFilesForSend(c.paths, account);
    if (c.error.empty()) {
      // The streamed operand is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st) << ::testing::PrintToString(c.paths);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }

  // The second path is an existing file's name plus a space and a tab. It must count as missing,
  // which shows again that names are used untrimmed.
  for (const std::string& path : {dir_.file("nope"), small + " \t"}) {
    auto missing = validateFilesForSend({path}, account);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("file " + quote(path) + ": "))
        << missing.error().text();
    // The file name is put in front of the message, yet the error must still be recognisable as
    // "not found" by its kind and not just by its text.
    EXPECT_TRUE(missing.error().isNotFound());
  }

  // A maximum of zero refuses every file with content, and only those.
  account.Entitlement.MaxFileSizeBytes = 0;
  // The limit is inclusive, so 0 bytes against a maximum of 0 passes and 3 bytes do not. Zero must
  // not be taken to mean "no limit".
  EXPECT_TRUE(validateFilesForSend({empty}, account));
  auto refused = validateFilesForSend({small}, account);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "file \"" + small + "\" is 3 B; your Free plan allows a maximum file size of 0 B");
}

// Files sent with a message and the message itself share one total.
TEST_F(SendCheckTest, MessageCountsTowardTheEnvelopeTotal) {
  const std::string file = dir_.file("sparse.bin");
  // resize_file changes an existing file and does not create one, so the empty file has to be
  // written first.
  writeWholeFile(file, "");
  fs::resize_file(file, (std::uint64_t{100} << 20) - 10);  // sparse: no memory, no disk
  // 100 << 20 is 104857600 bytes and the file is 10 short of that. A 10-byte message lands exactly
  // on the total and passes; 11 bytes go one over and are refused.
  EXPECT_TRUE(checkEnvelopeFilesSize({file}, 10));
  auto over = checkEnvelopeFilesSize({file}, 11);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "files sent with a message may total at most 100.0 MB; send the files without -m "
            "(they then stream in resumable pieces) and the message on its own");
}

// Covers lookup by name, the default for an empty name, and the three ways a name is refused:
// inactive, not owned, malformed.
TEST_F(SendCheckTest, ResolveSender) {
  Identity active;
  active.Name = "Alice_1";
  active.KeyID = "k1";
  active.Active = true;
  // Active is left unset here, and the failure table below relies on that meaning inactive.
  Identity inactive;
  inactive.Name = "bob-2";
  inactive.KeyID = "k2";
  ASSERT_TRUE(saveIdentities(local(), {active, inactive}));

  // Names match without regard to case, and the result carries the stored spelling, Alice_1, not
  // the one typed.
  auto by_other_case = resolveSender(local(), "ALICE_1");
  ASSERT_TRUE(by_other_case) << by_other_case.error().text();
  EXPECT_EQ(by_other_case->Name, "Alice_1");

  auto by_default = resolveSender(local(), "");  // the only active name
  ASSERT_TRUE(by_default) << by_default.error().text();
  EXPECT_EQ(by_default->Name, "Alice_1");

  // The first error says bob-2 although BOB-2 was asked for, so the stored spelling is reported.
  // An inactive name is told apart from an unknown one.
  const std::pair<const char*, std::string> failures[] = {
      {"BOB-2", "Vrel name \"bob-2\" is inactive under the current plan"},
      {"carol", "Vrel name \"carol\" is not owned by this client"},
  };
  for (const auto& [name, error] : failures) {
    auto r = resolveSender(local(), name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), error);
  }
  // The space makes this no valid name at all, so the error is about its form and not about
  // ownership.
  auto invalid = resolveSender(local(), "no way");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().text().starts_with("invalid sender: "));
}

}  // namespace
}  // namespace vrel
