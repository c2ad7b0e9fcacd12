/*
 * Checks how vrel.toml is loaded, saved and first created in a temporary home, down to values,
 * error texts and file modes. Tests either write raw text and load it, or save a Config and load
 * it back, which holds the reader and the writer to the same syntax. Loading works without the
 * home directory, while saving creates it. A test that changes VREL_HOME calls newRun() before it
 * uses local() again, so that the new directory is taken up.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/vrel_home.h"
#include "storage/config.h"

namespace vrel {
namespace {

using testing::EnvGuard;
using testing::modeOf;
using testing::readWholeFile;
using testing::writeWholeFile;

class ConfigTest : public testing::VrelHomeTest {
 protected:
  // The mkdir result is ignored because tests call this several times and the directory exists
  // from the second call on. The text replaces the whole file.
  void writeConfig(const std::string& text) {
    ::mkdir(home_.c_str(), 0700);
    writeWholeFile(homeFile("vrel.toml"), text);
  }
  std::string loadError() {
    auto c = loadConfig(local());
    return c ? "ok" : c.error().text();
  }
  std::string user() const { return dir_.file("user"); }
};

TEST_F(ConfigTest, Defaults) {
  Config c = defaultConfig(user());
  EXPECT_EQ(c.DownloadDir, user() + "/Downloads/Vrel");
  EXPECT_EQ(c.ServerURL, "https://relay.vrel.example");
  EXPECT_EQ(c.FreeServer, "relay.vrel.example");
  EXPECT_EQ(c.PaidServer, c.FreeServer);
  EXPECT_FALSE(c.ServerURL.ends_with("/"));

  // With no user directory the result stays relative; it must not become /Downloads/Vrel at the
  // file system root.
  EXPECT_EQ(defaultConfig("").DownloadDir, "Downloads/Vrel");
  EXPECT_EQ(defaultConfig("/home/u/").DownloadDir, "/home/u/Downloads/Vrel");
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndCreatesNothing) {
  auto c = loadConfig(local());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->ServerURL, kDefaultServerURL);
  EXPECT_EQ(c->DownloadDir, defaultConfig(user()).DownloadDir);
  EXPECT_EQ(modeOf(home_), -1);
}

TEST_F(ConfigTest, ReaderTable) {
  const Config d = defaultConfig(user());
  const struct {
    const char* name;
    std::string text;
    std::string url, dir, free_server, paid_server;
  } cases[] = {
      {"empty file", "", d.ServerURL, d.DownloadDir, d.FreeServer, d.PaidServer},
      {"all four quoted",
       "[server]\nurl = \"http://u\"\ndownload_dir = \"/d\"\nfree_server = \"f\"\npaid_server = "
       "\"p\"\n",
       "http://u", "/d", "f", "p"},
      {"bare value", "download_dir = /data/in\n", d.ServerURL, "/data/in", d.FreeServer,
       d.PaidServer},
      {"bare value with inner quotes", "free_server = a\"b\"c\n", d.ServerURL, d.DownloadDir,
       "a\"b\"c", d.PaidServer},
      {"empty url", "url =\n", "", d.DownloadDir, d.FreeServer, d.PaidServer},
      {"escapes", "download_dir = \"C:\\\\Users\\\\me\\t\\u00e9\"\n", d.ServerURL,
       "C:\\Users\\me\t\xC3\xA9", d.FreeServer, d.PaidServer},
      {"later line wins", "url = \"a\"\nurl = \"b\"\n", "b", d.DownloadDir, d.FreeServer,
       d.PaidServer},
      {"keys are case-sensitive", "URL = \"x\"\nDownload_Dir = \"y\"\n", d.ServerURL, d.DownloadDir,
       d.FreeServer, d.PaidServer},
      {"comments, blanks, sections, unknown keys",
       "# url = \"c\"\n\n   \n[client]\nnoise\ncolor = \"red\"\n  # x = 1\n", d.ServerURL,
       d.DownloadDir, d.FreeServer, d.PaidServer},
      {"keys count outside sections", "paid_server = \"p\"\n[server]\n", d.ServerURL, d.DownloadDir,
       d.FreeServer, "p"},
      {"CRLF and spacing", "  url=\"http://x\"  \r\nfree_server\t=\tf\r\n", "http://x",
       d.DownloadDir, "f", d.PaidServer},
      {"no final line feed", "url = \"http://x\"", "http://x", d.DownloadDir, d.FreeServer,
       d.PaidServer},
      {"equals in value", "url = \"http://x/?a=b\"\n", "http://x/?a=b", d.DownloadDir, d.FreeServer,
       d.PaidServer},
      {"back-quoted taken literally", "url = `x`\n", "`x`", d.DownloadDir, d.FreeServer,
       d.PaidServer},
  };
  for (const auto& c : cases) {
    writeConfig(c.text);
    auto got = loadConfig(local());
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->ServerURL, c.url) << c.name;
    EXPECT_EQ(got->DownloadDir, c.dir) << c.name;
    EXPECT_EQ(got->FreeServer, c.free_server) << c.name;
    EXPECT_EQ(got->PaidServer, c.paid_server) << c.name;
  }
}

TEST_F(ConfigTest, MalformedValues) {
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"url = http://x\"\n", "invalid quoted configuration value for url"},
      {"download_dir = \"\n",
       "invalid quoted configuration value for download_dir: invalid syntax"},
      {"url = \"a\" b\n", "invalid quoted configuration value for url: invalid syntax"},
      {"url = \"a\"b\"\n", "invalid quoted configuration value for url: invalid syntax"},
      {"url = \"a\\q\"\n", "invalid quoted configuration value for url: invalid syntax"},
      {"url = \"a\n", "invalid quoted configuration value for url: invalid syntax"},
      // Checked for every key, known or not.
      {"My Key = \"x\n", "invalid quoted configuration value for My Key: invalid syntax"},
      {"other = x\"\n", "invalid quoted configuration value for other"},
      // Single quotes are not a configuration form.
      {"url = \"'a'\"x\n", "invalid quoted configuration value for url: invalid syntax"},
  };
  for (const auto& c : cases) {
    // The good line ahead shows that one bad line fails the whole load rather than leaving the
    // earlier value in force.
    writeConfig("url = \"fine\"\n" + c.text);
    EXPECT_EQ(loadError(), c.want) << c.text;
  }
}

TEST_F(ConfigTest, LineLengthLimit) {
  // "url = " takes 6 bytes, so 65529 more make a line of 65535, the longest accepted; the line
  // feed is not counted.
  std::string url_line = "url = " + std::string(65535 - 6, 'u');
  ASSERT_EQ(url_line.size(), 65535u);
  writeConfig("# first\n" + url_line + "\npaid_server = p\n");
  auto c = loadConfig(local());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->ServerURL.size(), 65535u - 6);
  EXPECT_EQ(c->PaidServer, "p");

  writeConfig(url_line);  // at end of file, without line feed
  EXPECT_EQ(loadError(), "ok");

  writeConfig("# first\n" + url_line + "u\nurl = x\n");
  EXPECT_EQ(loadError(), "read Vrel configuration: line too long");
  writeConfig(url_line + "u");
  EXPECT_EQ(loadError(), "read Vrel configuration: line too long");
  // The limit holds for comments too, so the length is checked before a line is skipped.
  writeConfig(std::string(200000, '#'));
  EXPECT_EQ(loadError(), "read Vrel configuration: line too long");
}

TEST_F(ConfigTest, UnreadableFile) {
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  // A directory can be opened for reading but not read, so this reaches the read error.
  ASSERT_EQ(::mkdir(homeFile("vrel.toml").c_str(), 0700), 0);
  EXPECT_TRUE(loadError().starts_with("read Vrel configuration: ")) << loadError();

  writeWholeFile(dir_.file("plain"), "x");
  // With a plain file as the home, opening vrel.toml beneath it fails for a reason other than
  // absence, so defaults must not be returned. newRun() is needed because the directory is kept
  // for a run.
  EnvGuard::set("VREL_HOME", dir_.file("plain"));
  newRun();
  EXPECT_TRUE(loadError().starts_with("open Vrel configuration: ")) << loadError();
}

TEST_F(ConfigTest, SaveWritesExactTextAndMode) {
  Config c{"/dl", "https://r.example", "free.example", "paid.example"};
  ASSERT_TRUE(saveConfig(local(), c));
  EXPECT_EQ(readWholeFile(homeFile("vrel.toml")),
            "# Vrel client configuration\n"
            "#\n"
            "# This file contains non-sensitive application settings.\n"
            "# Sensitive account credentials and identity keys are stored separately.\n"
            "\n"
            "[server]\n"
            "url = \"https://r.example\"\n"
            "\n"
            "download_dir = \"/dl\"\n"
            "free_server = \"free.example\"\n"
            "paid_server = \"paid.example\"\n");
  EXPECT_EQ(modeOf(homeFile("vrel.toml")), 0644);
  EXPECT_EQ(modeOf(home_), 0700);

  // A umask of 077 would cut 0644 down to 0600, so the save has to set the mode itself. The umask
  // belongs to the process and is put back before the assertion, which could leave the test.
  mode_t old = ::umask(077);
  auto st = saveConfig(local(), c);
  ::umask(old);
  ASSERT_TRUE(st);
  EXPECT_EQ(modeOf(homeFile("vrel.toml")), 0644);
}

TEST_F(ConfigTest, SaveRoundTrips) {
  // The empty string must come back empty and not as a default. The line feed has to be escaped,
  // since the reader works line by line, and bytes that are not valid UTF-8 must survive.
  for (std::string v : {"", "C:\\Users\\me\\Downloads", "with \"quotes\"", " padded ",
                        "tab\tnew\nline", "\xE6\x97\xA5\xE6\x9C\xAC", "\x01\x7f\xff", "a=b # c"}) {
    Config c{v, v, v, v};
    ASSERT_TRUE(saveConfig(local(), c));
    auto back = loadConfig(local());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->DownloadDir, v);
    EXPECT_EQ(back->ServerURL, v);
    EXPECT_EQ(back->FreeServer, v);
    EXPECT_EQ(back->PaidServer, v);
  }
}

TEST_F(ConfigTest, RetryForIsADurationKeptOnlyWhenSet) {
  Config c = defaultConfig(user());
  // A duration needs a unit, so 90 is refused, as are negative and empty values.
  for (const char* bad : {"soon", "90", "-1s", "1x", ""}) {
    SCOPED_TRACE(bad);
    auto set = setConfigKey(c, "retry_for", bad, user());
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(), fmt::format("invalid duration \"{}\"", bad));
  }
  auto set = setConfigKey(c, "retry-for", "5m", user());
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_TRUE(saveConfig(local(), c));
  EXPECT_TRUE(readWholeFile(homeFile("vrel.toml")).ends_with("retry_for = \"5m\"\n"));
  auto back = loadConfig(local());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->RetryFor, "5m");
  writeWholeFile(homeFile("vrel.toml"), "retry_for = \"later\"\n");
  EXPECT_EQ(loadError(), "read Vrel configuration: invalid duration \"later\"");
}

TEST_F(ConfigTest, SaveRefusesALineTheReaderWouldRefuse) {
  // "url = " and the two quotes leave 65527 bytes for the value.
  Config c = defaultConfig(user());
  c.ServerURL = std::string(65527, 'u');
  ASSERT_TRUE(saveConfig(local(), c));
  auto back = loadConfig(local());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->ServerURL, c.ServerURL);

  Config longer = c;
  longer.ServerURL += 'u';
  Config escaped = c;
  // 20000 bytes grow to 80000 when escaped, so the limit must be applied to the written form and
  // not to the value.
  escaped.FreeServer = std::string(20000, '\x01');  // four bytes each when written
  for (const Config& bad : {longer, escaped}) {
    auto st = saveConfig(local(), bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("save Vrel configuration: value of "))
        << st.error().text();
    EXPECT_EQ(loadConfig(local())->ServerURL, c.ServerURL);  // the file is unchanged
  }
}

TEST_F(ConfigTest, InitializeWritesDefaultsOnlyWhenAbsent) {
  ASSERT_TRUE(initializeConfig(local()));
  auto c = loadConfig(local());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ServerURL, kDefaultServerURL);
  EXPECT_EQ(modeOf(homeFile("vrel.toml")), 0644);

  writeConfig("url = mine\n");
  ASSERT_TRUE(initializeConfig(local()));
  EXPECT_EQ(readWholeFile(homeFile("vrel.toml")), "url = mine\n");

  // Any existing entry is left alone, even one that is not a file.
  ASSERT_EQ(::unlink(homeFile("vrel.toml").c_str()), 0);
  // The link has no target, so a check that follows links would find nothing and create the file.
  // The target is relative to the link's directory, and its absence below shows that nothing was
  // written through the link.
  ASSERT_EQ(::symlink("elsewhere", homeFile("vrel.toml").c_str()), 0);
  ASSERT_TRUE(initializeConfig(local()));
  EXPECT_EQ(modeOf(homeFile("elsewhere")), -1);
}

TEST_F(ConfigTest, InitializeReportsFailures) {
  writeWholeFile(dir_.file("plain"), "x");
  // vrel.toml cannot be looked up below a plain file; that error is not the same as absence, so
  // nothing may be created.
  EnvGuard::set("VREL_HOME", dir_.file("plain"));
  newRun();
  auto st = initializeConfig(local());
  ASSERT_FALSE(st);  // cannot even tell whether the file exists
  EXPECT_TRUE(st.error().text().starts_with("lstat ")) << st.error().text();

  // Absent but impossible to create: the directory is a dangling link.
  ASSERT_EQ(::symlink("nowhere", dir_.file("dangling").c_str()), 0);
  EnvGuard::set("VREL_HOME", dir_.file("dangling"));
  newRun();
  // Looking through the dangling link reports vrel.toml as absent, so this call gets past the
  // check and fails when it makes the directory.
  st = initializeConfig(local());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "create default configuration: create Vrel private data directory: "))
      << st.error().text();
}

}  // namespace
}  // namespace vrel
