/*
 * Runs the config command in-process and compares its error text, printed lines and the vrel.toml
 * it leaves with exact expectations. The successful paths write through the command and read back
 * through loadConfig, with newRun() between the two. The failing paths check that the file, or the
 * whole home directory, is as it was before the command. Trust has a test of its own because its
 * default is expressed by the absence of a line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/quote.h"
#include "cli/config_command.h"
#include "storage/config.h"
#include "support/command.h"
#include "support/vrel_home.h"

namespace vrel {
namespace {

using testing::modeOf;
using testing::readWholeFile;
using testing::writeWholeFile;

class ConfigCommandTest : public testing::VrelHomeTest {};

TEST_F(ConfigCommandTest, RunConfigArgumentErrors) {
  const struct {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{}, "usage: vrel config <show|path|set>"},
      {{"show", "x"}, "usage: vrel config show"},
      {{"path", ""}, "usage: vrel config path"},
      {{"set"}, "usage: vrel config set <key> <value>"},
      {{"set", "a"}, "usage: vrel config set <key> <value>"},
      {{"set", "a", "b", "c"}, "usage: vrel config set <key> <value>"},
      {{"list"}, "unknown config command \"list\""},
      {{"Show"}, "unknown config command \"Show\""},
      {{""}, "unknown config command \"\""},
      {{"set", "colour", "red"}, "unknown configuration key \"colour\""},
      {{"set", "server url", "x"}, "unknown configuration key \"server url\""},
  };
  // The texts are compared whole, so the table also fixes the order of checks: set with one or
  // three arguments gives the usage line, and only a full key and value pair gets as far as the
  // unknown key error.
  for (const auto& c : cases) {
    auto st = testing::runCommand(runConfig, c.args);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
  }
  // Checked once after the loop because the cases share home_: a directory created by just one of
  // them would make this fail.
  EXPECT_EQ(modeOf(home_), -1) << "failed commands write nothing";
}

TEST_F(ConfigCommandTest, SetAcceptsEverySpellingAndKeepsOtherValues) {
  const struct {
    const char* key;
    // A pointer to member lets one loop both choose the field a spelling must reach and, through
    // the full comparison below, show that the other fields kept their defaults.
    std::string Config::*field;
  } cases[] = {
      {"url", &Config::ServerURL},
      {"URL", &Config::ServerURL},
      {"Server-Url", &Config::ServerURL},
      {"server_url", &Config::ServerURL},
      {"download-dir", &Config::DownloadDir},
      {"Download_Dir", &Config::DownloadDir},
      {"FREE-SERVER", &Config::FreeServer},
      {"free_server", &Config::FreeServer},
      {"paid-server", &Config::PaidServer},
      {"Paid_Server", &Config::PaidServer},
  };
  ::testing::internal::CaptureStdout();
  const Config defaults = defaultConfig(dir_.file("user"));
  for (const auto& c : cases) {
    // Each spelling starts from the defaults again. Without this the value set through url would
    // still be in the file when download-dir is tested, and the ServerURL comparison would fail.
    ASSERT_TRUE(saveConfig(local(), defaults));
    // A relay URL as every field accepts it.
    std::string value = std::string(" https://v-") + c.key + "\\x ";
    // The value has a space at both ends and a backslash, so it survives the round trip only if
    // writing and reading agree on quoting and escaping.
    ASSERT_TRUE(testing::runCommand(runConfig, {"set", c.key, value}));
    newRun();
    auto got = loadConfig(local());
    ASSERT_TRUE(got);
    Config want = defaults;
    want.*c.field = value;  // stored untrimmed
    EXPECT_EQ(got->ServerURL, want.ServerURL) << c.key;
    EXPECT_EQ(got->DownloadDir, want.DownloadDir) << c.key;
    EXPECT_EQ(got->FreeServer, want.FreeServer) << c.key;
    EXPECT_EQ(got->PaidServer, want.PaidServer) << c.key;
  }
  std::fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The key is echoed as typed, not in the spelling used in the file. The two spaces after the
  // equals sign are the separator's own and the one the value begins with.
  EXPECT_TRUE(out.starts_with("url =  https://v-url\\x \nURL =  https://v-URL\\x \n")) << out;
}

// trust = verified is one more line at the end of an otherwise identical
// file, shown by config show; tofu, the default, writes no line at all.
TEST_F(ConfigCommandTest, TrustIsSetShownAndReadBack) {
  const std::string default_file =
      "# Vrel client configuration\n"
      "#\n"
      "# This file contains non-sensitive application settings.\n"
      "# Sensitive account credentials and identity keys are stored separately.\n"
      "\n"
      "[server]\n"
      "url = \"https://relay.vrel.example\"\n"
      "\n"
      "download_dir = \"" +
      dir_.file("user") +
      "/Downloads/Vrel\"\n"
      "free_server = \"relay.vrel.example\"\n"
      "paid_server = \"relay.vrel.example\"\n";
  std::string out = testing::captureStdout([&] {
    ASSERT_TRUE(testing::runCommand(runConfig, {"set", "Trust", "verified"}));
  });
  EXPECT_EQ(out, "Trust = verified\n");
  // The echo above keeps the typed "Trust", while the file gets the lower-case key after the
  // otherwise default text.
  EXPECT_EQ(readWholeFile(homeFile("vrel.toml")), default_file + "trust = \"verified\"\n");
  newRun();
  auto got = loadConfig(local());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Trust, kTrustVerified);
  out = testing::captureStdout([&] { ASSERT_TRUE(testing::runCommand(runConfig, {"show"})); });
  EXPECT_TRUE(
      out.ends_with("Paid server:        relay.vrel.example\nTrust:              verified\n"))
      << out;

  ASSERT_TRUE(testing::runCommand(runConfig, {"set", "trust", "tofu"}));
  // Going back to tofu must remove the line, not write trust = "tofu", so the file is again byte
  // for byte the default.
  EXPECT_EQ(readWholeFile(homeFile("vrel.toml")), default_file);
  out = testing::captureStdout([&] { ASSERT_TRUE(testing::runCommand(runConfig, {"show"})); });
  EXPECT_TRUE(out.ends_with("Paid server:        relay.vrel.example\n")) << out;

  // Anything else is refused and changes nothing, in the command and in the
  // file: a typo must not quietly fall back to trust on first use.
  for (const char* bad : {"Verified", "", "paranoid", " verified"}) {
    // Unlike the key, the value is neither trimmed nor matched without regard to case: " verified"
    // and "Verified" are both refused.
    auto st = testing::runCommand(runConfig, {"set", "trust", bad});
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), "invalid trust setting " + quote(bad) + ": use tofu or verified");
  }
  EXPECT_EQ(readWholeFile(homeFile("vrel.toml")), default_file);
  writeWholeFile(homeFile("vrel.toml"), "trust = verifed\n");
  newRun();
  auto typo = loadConfig(local());
  ASSERT_FALSE(typo);
  // The same refusal comes from loadConfig with a prefix naming the read, while the set command
  // reports it bare.
  EXPECT_EQ(typo.error().text(),
            "read Vrel configuration: invalid trust setting \"verifed\": use tofu or verified");
  // An unquoted value is accepted on reading, so the failure just above came from the spelling and
  // not from the missing quotes.
  writeWholeFile(homeFile("vrel.toml"), "trust = verified\n");
  newRun();
  got = loadConfig(local());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Trust, kTrustVerified);
}

TEST_F(ConfigCommandTest, SetIsBlockedByMalformedFile) {
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  // The value has a closing quote but no opening one. The set command must report that rather than
  // replace the line, even though url is the very key being set.
  writeWholeFile(homeFile("vrel.toml"), "url = x\"\n");
  auto st = testing::runCommand(runConfig, {"set", "url", "y"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid quoted configuration value for url");
  EXPECT_EQ(readWholeFile(homeFile("vrel.toml")), "url = x\"\n");
}

}  // namespace
}  // namespace vrel
