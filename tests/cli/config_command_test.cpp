#include <gtest/gtest.h>
#include <sys/stat.h>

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
  for (const auto& c : cases) {
    auto st = testing::runCommand(runConfig, c.args);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
  }
  EXPECT_EQ(modeOf(home_), -1) << "failed commands write nothing";
}

TEST_F(ConfigCommandTest, SetAcceptsEverySpellingAndKeepsOtherValues) {
  const struct {
    const char* key;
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
    ASSERT_TRUE(saveConfig(local(), defaults));
    // A relay URL as every field accepts it.
    std::string value = std::string(" https://v-") + c.key + "\\x ";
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
  EXPECT_TRUE(out.starts_with("url =  https://v-url\\x \nURL =  https://v-URL\\x \n")) << out;
}

TEST_F(ConfigCommandTest, SetIsBlockedByMalformedFile) {
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  writeWholeFile(homeFile("vrel.toml"), "url = x\"\n");
  auto st = testing::runCommand(runConfig, {"set", "url", "y"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid quoted configuration value for url");
  EXPECT_EQ(readWholeFile(homeFile("vrel.toml")), "url = x\"\n");
}

}  // namespace
}  // namespace vrel
