/*
 * Checks how LocalState chooses, names and creates the private data directory, and how the default
 * name in profile.toml is saved and read. The path functions and ensureDir() build on dir() and
 * pass its error on. Saving a profile creates the directory, while loading leaves the disk as it
 * is. A LocalState keeps the answer of its first directory check, so a test that wants a fresh
 * check makes a new object.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "base/paths.h"
#include "support/vrel_home.h"
#include "storage/local_state.h"
#include "storage/profile.h"

namespace vrel {
namespace {

using testing::modeOf;
using testing::readWholeFile;
using testing::TempDir;
using testing::writeWholeFile;

// VREL_HOME wins when set: it is cleaned, may be relative and gets no vrel suffix, so
// data/../profiles/one/ becomes profiles/one. After it comes XDG_CONFIG_HOME, then HOME. A
// relative XDG_CONFIG_HOME is an error even when HOME would serve.
TEST(PrivateDataDir, Location) {
  const struct {
    const char* name;
    UserDirs dirs;     // VREL_HOME, XDG_CONFIG_HOME, HOME; empty is unset
    const char* want;  // nullptr: error
  } cases[] = {
      {"VREL_HOME cleaned, kept relative", {"data/../profiles/one/", "/xdg", "/h"}, "profiles/one"},
      {"VREL_HOME absolute", {"/srv//vrel/./a/", "/xdg", "/h"}, "/srv/vrel/a"},
      {"VREL_HOME that cleans to nothing", {"./", "/xdg", "/h"}, "."},
      {"VREL_HOME empty falls back", {"", "/xdg", "/h"}, "/xdg/vrel"},
      {"XDG_CONFIG_HOME", {"", "/xdg/", "/h"}, "/xdg/vrel"},
      {"HOME/.config", {"", "", "/home/u"}, "/home/u/.config/vrel"},
      {"relative XDG_CONFIG_HOME", {"", "rel", "/home/u"}, nullptr},
      {"nothing known", {"", "", ""}, nullptr},
  };
  for (const auto& c : cases) {
    LocalState local(c.dirs);
    auto dir = local.dir();
    if (c.want == nullptr) {
      EXPECT_FALSE(dir) << c.name;
      continue;
    }
    ASSERT_TRUE(dir) << c.name << ": " << dir.error().text();
    EXPECT_EQ(*dir, c.want) << c.name;
    EXPECT_EQ(*local.configPath(), joinPath(c.want, "vrel.toml")) << c.name;
  }
}

TEST(PrivateDataDir, ErrorWhenNoDirectoryCanBeFound) {
  LocalState local(UserDirs{});
  auto dir = local.dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  // Every path passes the same error on.
  for (auto f : {&LocalState::configPath, &LocalState::profilePath, &LocalState::localKeyPath,
                 &LocalState::accountPath, &LocalState::identitiesPath, &LocalState::knownKeysPath,
                 &LocalState::lockPath}) {
    auto p = (local.*f)();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), dir.error().text());
  }
  EXPECT_EQ(local.ensureDir().error().text(), dir.error().text());
  EXPECT_FALSE(local.localKey());
}

TEST(PrivateDataDir, FileNames) {
  // Nothing here creates /v: the file names are worked out without it, and the trailing slash is
  // not doubled.
  LocalState local(UserDirs{"/v/", "", ""});
  EXPECT_EQ(*local.configPath(), "/v/vrel.toml");
  EXPECT_EQ(*local.profilePath(), "/v/profile.toml");
  EXPECT_EQ(*local.localKeyPath(), "/v/.local-key");
  EXPECT_EQ(*local.accountPath(), "/v/account.dat");
  EXPECT_EQ(*local.identitiesPath(), "/v/identities.dat");
  EXPECT_EQ(*local.knownKeysPath(), "/v/known-keys.dat");
  EXPECT_EQ(*local.lockPath(), "/v/.lock");
}

TEST(PrivateDataDir, OwnershipIsCheckedOncePerRun) {
  TempDir tmp;
  const std::string dir = tmp.file("v");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  LocalState local(UserDirs{dir, "", ""});
  ASSERT_TRUE(local.dir());
  // 0770 lets the group write, which a first check refuses. This object has already answered and
  // does not look again; the new one below stands for a new run and does.
  ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
  EXPECT_TRUE(local.dir()) << "the answer of the first check is kept for the run";
  auto refused = LocalState(UserDirs{dir, "", ""}).dir();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "data directory " + dir + " is writable by other users; run 'chmod go-w " + dir + "'");
}

class ProfileTest : public testing::VrelHomeTest {};

TEST_F(ProfileTest, EnsureCreatesPrivateDirectoryWithParents) {
  std::string nested = dir_.file("a/b/c");
  LocalState local(UserDirs{nested + "/", "", ""});
  auto dir = local.ensureDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, nested);
  EXPECT_EQ(modeOf(nested), 0700);
  EXPECT_EQ(modeOf(dir_.file("a")), 0700);
  // An existing directory keeps its mode.
  ASSERT_EQ(::chmod(nested.c_str(), 0750), 0);
  // A new object is used so the directory is looked at again. 0750 gives the group no write
  // permission, so the check for other writers lets it pass.
  ASSERT_TRUE(LocalState(UserDirs{nested, "", ""}).ensureDir());
  EXPECT_EQ(modeOf(nested), 0750);
}

TEST_F(ProfileTest, EnsureReportsCreationFailure) {
  writeWholeFile(dir_.file("plain"), "x");
  LocalState local(UserDirs{dir_.file("plain/sub"), "", ""});
  auto dir = local.ensureDir();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().text().starts_with("create Vrel private data directory: "))
      << dir.error().text();
}

TEST_F(ProfileTest, SaveWritesExactTextPrivately) {
  ASSERT_TRUE(saveClientProfile(local(), "vexlo"));
  EXPECT_EQ(readWholeFile(homeFile("profile.toml")),
            "# Vrel client profile\n"
            "#\n"
            "# Per-user settings for this Vrel installation/profile.\n"
            "\n"
            "default_vrel_name = \"vexlo\"\n");
  EXPECT_EQ(modeOf(homeFile("profile.toml")), 0600);
  EXPECT_EQ(modeOf(home_), 0700);
  EXPECT_EQ(*loadClientProfile(local()), "vexlo");

  ASSERT_TRUE(saveClientProfile(local(), ""));
  EXPECT_TRUE(readWholeFile(homeFile("profile.toml")).ends_with("\ndefault_vrel_name = \"\"\n"));
  EXPECT_EQ(*loadClientProfile(local()), "");
}

TEST_F(ProfileTest, SaveRoundTripsAwkwardNames) {
  // Quotes, backslashes and line feeds have to be escaped, or the line-by-line reader would cut or
  // refuse the value. The byte 0xff is not valid UTF-8 and must come back unchanged.
  for (std::string name : {"a\"b\\c", "tab\there", "line\nfeed", "\xE6\x97\xA5", "\xff"}) {
    ASSERT_TRUE(saveClientProfile(local(), name));
    EXPECT_EQ(*loadClientProfile(local()), name);
  }
}

TEST_F(ProfileTest, SaveUnderUmaskStillPrivate) {
  // A umask of 0 takes no permission away, so 0600 and 0700 must be asked for by the code itself.
  // It is restored before the assertion, which could leave the test early.
  mode_t old = ::umask(0);
  auto st = saveClientProfile(local(), "x");
  ::umask(old);
  ASSERT_TRUE(st);
  EXPECT_EQ(modeOf(homeFile("profile.toml")), 0600);
  EXPECT_EQ(modeOf(home_), 0700);
}

TEST_F(ProfileTest, MissingProfileIsNoDefaultAndCreatesNothing) {
  auto name = loadClientProfile(local());
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "");
  EXPECT_EQ(modeOf(home_), -1);
}

TEST_F(ProfileTest, ReaderTable) {
  // This reader is more lenient than the one for vrel.toml: a line it cannot use is skipped and an
  // earlier value stays, so "a" followed by an unclosed "b gives a. A value must be quoted, in
  // double, single or back quotes; back quotes keep backslashes as they are. A good later line
  // replaces the earlier one, even with an empty string.
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"only comments and noise", "# c\n\n   \n[profile]\njust words\n", ""},
      {"plain", "default_vrel_name = \"vexlo\"\n", "vexlo"},
      {"no spaces, CRLF", "default_vrel_name=\"vexlo\"\r\n", "vexlo"},
      {"no final line feed", "default_vrel_name = \"vexlo\"", "vexlo"},
      {"indented", "   default_vrel_name   =   \"vexlo\"   \n", "vexlo"},
      {"back quotes", "default_vrel_name = `ve\\xlo`\n", "ve\\xlo"},
      {"single quotes", "default_vrel_name = 'v'\n", "v"},
      {"escapes", "default_vrel_name = \"a\\x41\\u00e9\"\n", "aA\xC3\xA9"},
      {"bare value ignored", "default_vrel_name = vexlo\n", ""},
      {"key is case-sensitive", "Default_Vrel_Name = \"vexlo\"\n", ""},
      {"other keys skipped", "name = \"x\"\ndefault = \"y\"\n", ""},
      {"later line wins", "default_vrel_name = \"a\"\ndefault_vrel_name = \"b\"\n", "b"},
      {"later invalid line ignored", "default_vrel_name = \"a\"\ndefault_vrel_name = \"b\n", "a"},
      {"comment after value ignored",
       "default_vrel_name = \"a\"\ndefault_vrel_name = \"b\" # mine\n", "a"},
      {"commented assignment", "# default_vrel_name = \"a\"\n", ""},
      {"value with equals sign", "default_vrel_name = \"a=b\"\n", "a=b"},
      {"empty value", "default_vrel_name = \"x\"\ndefault_vrel_name = \"\"\n", ""},
  };
  ASSERT_TRUE(local().ensureDir());
  for (const auto& c : cases) {
    writeWholeFile(homeFile("profile.toml"), c.text);
    auto name = loadClientProfile(local());
    ASSERT_TRUE(name) << c.name;
    EXPECT_EQ(*name, c.want) << c.name;
  }
}

TEST_F(ProfileTest, UnreadableProfileIsAnError) {
  // A directory where the file should be cannot be read.
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(homeFile("profile.toml").c_str(), 0700), 0);
  auto name = loadClientProfile(local());
  ASSERT_FALSE(name);
  // The error must not look like absence, which a load turns into an empty name.
  EXPECT_FALSE(name.error().isNotFound());
}

TEST_F(ProfileTest, RelativeHomeLivesUnderWorkingDirectory) {
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  LocalState relative(UserDirs{"data/../profiles/one/", "", ""});
  // The relative path is resolved when the files are touched, so the save has to run before the
  // working directory is put back. The result is checked after that, since a failed assertion here
  // would leave the process in the temporary directory.
  auto st = saveClientProfile(relative, "vexlo");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(modeOf(dir_.file("profiles/one/profile.toml")), 0600);
  EXPECT_EQ(modeOf(dir_.file("profiles/one")), 0700);
  // data/.. is removed from the text of the path, so data is neither needed nor created.
  EXPECT_EQ(modeOf(dir_.file("data")), -1);
}

}  // namespace
}  // namespace vrel
