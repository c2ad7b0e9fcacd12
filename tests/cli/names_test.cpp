/*
 * Checks which names are valid, how identities and the default name are kept on disk, which
 * identity is picked as the default, and what the names command prints and refuses. Most tests
 * first write a store and a profile through the fixture's store() helper, then read them back with
 * the loading and lookup functions or by running the command. Results and messages are compared as
 * exact text, so a change of wording in the product needs a matching change here. Table tests that
 * need a clean state per row move VREL_HOME to a new directory before storing anything.
 */
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/command.h"
#include "support/vrel_home.h"
#include "cli/names_command.h"
#include "identity/identity.h"
#include "storage/profile.h"
#include "support/test_support.h"

namespace vrel {
namespace {

using testing::captureStdout;
using testing::VrelHomeTest;

// ---- Name rules -------------------------------------------------------------

struct NameCase {
  std::string name;
  std::string error;  // empty: valid
};

// Rows that break two rules at once fix the order of the checks. "-" is both too short and badly
// begun, and gets the length error; "-a-" breaks the begin and the end rule, and gets the begin
// error.
TEST(ValidateVrelName, RulesInOrder) {
  const std::string kLength = "Vrel name must be between 3 and 32 characters";
  const std::string kBegin = "Vrel name cannot begin with '-' or '_'";
  const std::string kEnd = "Vrel name cannot end with '-' or '_'";
  const std::vector<NameCase> cases = {
      {"", kLength},
      {"ab", kLength},
      {"abc", ""},
      {std::string(32, 'a'), ""},
      {std::string(33, 'a'), kLength},
      {"-", kLength},
      {"a!", kLength},  // length is checked before characters
      {"ab!", "invalid character '!' in Vrel name"},
      {"a.b", "invalid character '.' in Vrel name"},
      {" abc", "invalid character ' ' in Vrel name"},  // no trimming here
      {"ab\tc", "invalid character '\\t' in Vrel name"},
      // Two 2-byte characters: 4 bytes pass the length rule; the first is
      // reported whole.
      {"\xC3\xA9\xC3\xA8", "invalid character '\xC3\xA9' in Vrel name"},
      {"ab\xE2\x82\xAC", "invalid character '\xE2\x82\xAC' in Vrel name"},
      // A byte that is not UTF-8 is one (replacement) character.
      {"ab\xFF", "invalid character '\xEF\xBF\xBD' in Vrel name"},
      {"-abc", kBegin},
      {"_abc", kBegin},
      {"-a-", kBegin},  // begin before end
      {"abc-", kEnd},
      {"abc_", kEnd},
      {"a-b_c", ""},
      {"Maple9", ""},
      {"0_-Z", ""},
  };
  for (const auto& c : cases) {
    auto st = validateVrelName(c.name);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which exists only when
      // there is no value.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
}

// ---- Store helpers ----------------------------------------------------------

Identity makeIdentity(const std::string& name, bool active, std::uint8_t seed = 1) {
  Identity id;
  id.Name = name;
  id.CreatedAt = "2025-03-01T12:00:00Z";
  // Both keys are derived from the seed so that a mix-up shows: seed 1 gives 32 public bytes of 1
  // and 32 private bytes of 101. Identities with different seeds therefore differ in both keys.
  id.PublicKey = Bytes(32, seed);
  id.PrivateKey = Bytes(32, static_cast<std::uint8_t>(seed + 100));
  id.KeyID = "key-" + name;
  id.Active = active;
  return id;
}

class IdentityStoreTest : public VrelHomeTest {
 protected:
  // Empty arguments write nothing. An empty list with "ghost" leaves a profile whose default
  // matches no identity, and an empty default_name leaves the profile unwritten. An ASSERT that
  // fails here returns from this helper only; the test is marked failed, but its body goes on.
  void store(const std::vector<Identity>& ids, const std::string& default_name) {
    if (!ids.empty()) {
      ASSERT_TRUE(saveIdentities(local(), ids).has_value());
    }
    if (!default_name.empty()) {
      ASSERT_TRUE(saveClientProfile(local(), default_name).has_value());
    }
  }
};

// A store that does not exist reads as an empty list, not as an error.
TEST_F(IdentityStoreTest, MissingStoreIsEmptyAndCreatesNothing) {
  auto ids = loadIdentities(local());
  ASSERT_TRUE(ids.has_value()) << ids.error().text();
  EXPECT_TRUE(ids->empty());
  struct stat st;
  EXPECT_NE(::stat(home_.c_str(), &st), 0) << "reading must not create the directory";
}

TEST_F(IdentityStoreTest, RoundTripKeepsOrderSpellingAndKeys) {
  // The order is neither alphabetical (birch, Maple, OAK) nor byte order (Maple, OAK, birch), so
  // sorting on save or load would be noticed. The mixed case does the same for any change of
  // spelling.
  std::vector<Identity> ids = {makeIdentity("Maple", true, 1), makeIdentity("birch", false, 2),
                               makeIdentity("OAK", true, 3)};
  ASSERT_TRUE(saveIdentities(local(), ids).has_value());
  auto loaded = loadIdentities(local());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // The loop below indexes the loaded list by the positions of ids, so a wrong size has to stop
  // the test here.
  ASSERT_EQ(loaded->size(), 3u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ((*loaded)[i].Name, ids[i].Name);
    EXPECT_EQ((*loaded)[i].CreatedAt, ids[i].CreatedAt);
    EXPECT_EQ((*loaded)[i].PublicKey, ids[i].PublicKey);
    EXPECT_EQ((*loaded)[i].PrivateKey, ids[i].PrivateKey);
    EXPECT_EQ((*loaded)[i].KeyID, ids[i].KeyID);
    EXPECT_EQ((*loaded)[i].Active, ids[i].Active);
  }
  // Private keys are never on disk in the clear.
  std::string raw = testing::readWholeFile(homeFile("identities.dat"));
  EXPECT_EQ(raw.find("private_key"), std::string::npos);
  // The names are hidden as well, not just the key fields.
  EXPECT_EQ(raw.find("Maple"), std::string::npos);
}

TEST_F(IdentityStoreTest, DamagedStoreFailsEveryReader) {
  store({makeIdentity("maple", true)}, "maple");
  std::string raw = testing::readWholeFile(homeFile("identities.dat"));
  // Flip one character inside the base64 cipher text.
  auto pos = raw.find("cipher_text\":\"") + 20;
  // The text searched for is 14 characters long, so adding 20 lands on the seventh character of
  // the value. Swapping in 'A', or 'B' where it already was 'A', changes the data for certain yet
  // stays within the base64 alphabet, so the failure comes from decryption and not from decoding.
  raw[pos] = raw[pos] == 'A' ? 'B' : 'A';
  testing::writeWholeFile(homeFile("identities.dat"), raw);

  const std::string kMsg = "unable to decrypt local Vrel data";
  auto ids = loadIdentities(local());
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().text(), kMsg);
  auto def = defaultIdentity(local());
  ASSERT_FALSE(def.has_value());
  EXPECT_EQ(def.error().text(), kMsg);
  Status listed;
  CommandContext ctx(testing::userDirsOfProcess());
  std::string out = captureStdout([&] { listed = listNames(ctx); });
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().text(), kMsg);
  // The listing has to read the store before it prints its heading, or part of the output would
  // appear ahead of the error.
  EXPECT_EQ(out, "");
  // An unreadable store must be an error here, not an empty optional, which would tell the caller
  // that the name does not exist.
  auto found = findLocalIdentity(local(), "maple");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(), kMsg);
}

TEST_F(IdentityStoreTest, FindLocalIdentityIgnoresCaseButNotSpace) {
  store({makeIdentity("Maple", true), makeIdentity("birch", true)}, "");
  struct Case {
    std::string query;
    std::optional<std::string> want;
  };
  // The result has two layers: the outer one says whether the store could be read, the inner one
  // whether a name matched. A query with no match, even an empty one, is still a success. "map"
  // shows that the whole name is compared, not a prefix.
  for (const Case& c : std::vector<Case>{{"maple", "Maple"},
                                         {"MAPLE", "Maple"},
                                         {"Birch", "birch"},
                                         {" maple", std::nullopt},
                                         {"map", std::nullopt},
                                         {"", std::nullopt}}) {
    auto found = findLocalIdentity(local(), c.query);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_EQ(found->has_value(), c.want.has_value()) << c.query;
    if (c.want) {
      EXPECT_EQ((*found)->Name, *c.want);
    }
  }
}

// ---- vrel names -------------------------------------------------------------

struct ListCase {
  std::string title;
  std::vector<std::pair<std::string, bool>> identities;  // name, active
  // Written to the profile as it stands, so it may differ in case from the stored name or match
  // none.
  std::string default_name;
  std::string want;
};

// The star goes to the identity that matches the default ignoring case. Names are padded to 20
// columns plus one space: "Maple" is followed by 16 spaces, while a name of 25 characters is
// printed whole and pushes its status to the right. An inactive name reads "inactive - plan limit"
// unless it is the default.
TEST_F(IdentityStoreTest, ListNamesMarkers) {
  const std::vector<ListCase> cases = {
      {"none",
       {},
       "",
       "No Vrel names have been created.\nCreate one with:\n  vrel init <vrelname>\n"},
      {"none with a stale default",
       {},
       "ghost",
       "No Vrel names have been created.\nCreate one with:\n  vrel init <vrelname>\n"},
      {"default active, matched ignoring case",
       {{"Maple", true}, {"birch", true}, {"oak", false}},
       "MAPLE",
       "Vrel names\n"
       "  * Maple                default\n"
       "    birch                active\n"
       "    oak                  inactive - plan limit\n"},
      {"default inactive",
       {{"Maple", true}, {"oak", false}},
       "oak",
       "Vrel names\n"
       "    Maple                active\n"
       "  * oak                  default, inactive\n"},
      {"default naming nothing stored",
       {{"Maple", true}},
       "ghost",
       "Vrel names\n"
       "    Maple                active\n"},
      {"no default; long names printed whole",
       {{std::string(20, 'x'), true}, {std::string(25, 'y'), false}},
       "",
       "Vrel names\n"
       "    xxxxxxxxxxxxxxxxxxxx active\n"
       "    yyyyyyyyyyyyyyyyyyyyyyyyy inactive - plan limit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A new directory per row is needed because store() skips empty values and would leave the
    // files of the row before in place.
    testing::TempDir dir;
    std::string home = dir.path() + "/h";
    setenv("VREL_HOME", home.c_str(), 1);
    // Comes after VREL_HOME is set and before local() is used again, since the row counts on
    // store() and the command working in the same new directory.
    newRun();
    std::vector<Identity> ids;
    for (const auto& [name, active] : c.identities) ids.push_back(makeIdentity(name, active));
    store(ids, c.default_name);
    Status st;
    std::string out = captureStdout([&] { st = testing::runCommand(runNames, {}); });
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(out, c.want);
  }
}

// One row of the selection table; exactly one of want_name and want_error is filled.
struct DefaultCase {
  std::string title;
  std::vector<std::pair<std::string, bool>> identities;
  std::string default_name;
  std::string want_name;  // empty: want_error
  std::string want_error;
};

// A default that matches a stored name decides alone: if it is inactive the call fails, even
// though Maple is active in that row. A default that is absent or matches nothing falls back to
// the active identity, but only when there is exactly one. Messages quote the stored spelling, so
// "OAK" is reported as "oak".
TEST_F(IdentityStoreTest, DefaultIdentitySelection) {
  const std::vector<DefaultCase> cases = {
      {"no identities", {}, "", "", "no Vrel name exists; run 'vrel init <vrelname>' first"},
      {"no identities, stale default",
       {},
       "maple",
       "",
       "no Vrel name exists; run 'vrel init <vrelname>' first"},
      {"default matches ignoring case", {{"Maple", true}, {"birch", true}}, "BIRCH", "birch", ""},
      {"default inactive",
       {{"Maple", true}, {"oak", false}},
       "OAK",
       "",
       "default Vrel name \"oak\" is inactive; choose an active name with 'vrel names default "
       "<vrelname>'"},
      {"no default, one active", {{"oak", false}, {"Maple", true}}, "", "Maple", ""},
      {"stale default, one active", {{"oak", false}, {"Maple", true}}, "ghost", "Maple", ""},
      {"stale default, none active",
       {{"oak", false}},
       "ghost",
       "",
       "no active Vrel name is available"},
      {"no default, two active",
       {{"Maple", true}, {"birch", true}},
       "",
       "",
       "no default Vrel name is configured; run 'vrel names default <vrelname>'"},
      {"stale default, two active",
       {{"Maple", true}, {"birch", true}},
       "ghost",
       "",
       "no default Vrel name is configured; run 'vrel names default <vrelname>'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    testing::TempDir dir;
    std::string home = dir.path() + "/h";
    setenv("VREL_HOME", home.c_str(), 1);
    newRun();
    std::vector<Identity> ids;
    for (const auto& [name, active] : c.identities) ids.push_back(makeIdentity(name, active));
    store(ids, c.default_name);
    auto got = defaultIdentity(local());
    if (c.want_name.empty()) {
      ASSERT_FALSE(got.has_value()) << got->Name;
      EXPECT_EQ(got.error().text(), c.want_error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->Name, c.want_name);
      EXPECT_TRUE(got->Active);
    }
  }
}

TEST_F(IdentityStoreTest, NamesDefaultSetsStoredSpelling) {
  store({makeIdentity("Maple", true), makeIdentity("birch", true)}, "");
  // With two active names and no default the choice fails, which shows that the success at the end
  // comes from the command.
  ASSERT_FALSE(defaultIdentity(local()).has_value());

  Status st;
  std::string out = captureStdout([&] {
    // The command trims the argument itself, as the lookup does not ignore spaces. "  MAPLE \t"
    // becomes "MAPLE", matches Maple, and the stored spelling is what gets saved.
    st = testing::runCommand(runNames, {"default", "  MAPLE \t"});
  });
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(out, "Default Vrel name: Maple\n");
  EXPECT_EQ(testing::readWholeFile(homeFile("profile.toml")),
            "# Vrel client profile\n#\n# Per-user settings for this Vrel installation/profile.\n\n"
            "default_vrel_name = \"Maple\"\n");
  auto def = defaultIdentity(local());
  ASSERT_TRUE(def.has_value()) << def.error().text();
  EXPECT_EQ(def->Name, "Maple");
}

TEST_F(IdentityStoreTest, NamesDefaultRefusalsChangeNothing) {
  store({makeIdentity("Maple", true), makeIdentity("oak", false)}, "Maple");
  const std::string profile_before = testing::readWholeFile(homeFile("profile.toml"));
  const std::string store_before = testing::readWholeFile(homeFile("identities.dat"));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string kUsage = "usage: vrel names [default <vrelname>]";
  // The word "default" is matched exactly, unlike names, so "Default" gets the usage text. The
  // name rules run before the lookup: "a!" gets the length error, not "does not exist". " ghost "
  // is quoted without its spaces.
  const std::vector<Case> cases = {
      {{"default"}, kUsage},
      {{"list", "Maple"}, kUsage},
      {{"Default", "Maple"}, kUsage},
      {{"default", "Maple", "extra"}, kUsage},
      {{"extra"}, kUsage},
      {{"default", "a!"}, "Vrel name must be between 3 and 32 characters"},
      {{"default", " ghost "}, "Vrel name \"ghost\" does not exist locally"},
      {{"default", "OAK"}, "Vrel name \"oak\" is inactive and cannot be the default sender"},
  };
  for (const auto& c : cases) {
    Status st;
    std::string out = captureStdout([&] { st = testing::runCommand(runNames, c.args); });
    ASSERT_FALSE(st.has_value()) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(out, "");
  }
  // Compared once after all rows, so a write by any of the refused commands would show up here.
  EXPECT_EQ(testing::readWholeFile(homeFile("profile.toml")), profile_before);
  EXPECT_EQ(testing::readWholeFile(homeFile("identities.dat")), store_before);
}

// Only local state is read: a refusal on an empty data directory creates
// neither the directory nor its lock file.
TEST_F(IdentityStoreTest, NamesDefaultOnAnEmptyDataDirectoryCreatesNothing) {
  // The two names are refused at different points: "ghost" passes the name rules and fails in the
  // lookup, "a!" fails the rules.
  for (const char* name : {"ghost", "a!"}) {
    Status st;
    std::string out = captureStdout([&] { st = testing::runCommand(runNames, {"default", name}); });
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(out, "");
    struct stat info;
    EXPECT_NE(::stat(home_.c_str(), &info), 0) << name << ": the data directory stays absent";
  }
}

}  // namespace
}  // namespace vrel
