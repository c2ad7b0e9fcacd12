// init, names, find and account status: the real vrel against a real relay.
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vrel::testing {
namespace {

// The newline right after the group makes the ID exactly 16 characters; a longer one would not
// match.
const std::regex kKeyIDLine("Identity key ID:  ([A-Za-z0-9_-]{16})\n");

// Returns an empty string when the line is missing, which the first test asserts against before it
// uses the ID.
std::string keyIDFrom(const std::string& init_output) {
  std::smatch m;
  if (!std::regex_search(init_output, m, kKeyIDLine)) return "";
  return m[1];
}

// Returns -1 when stat fails. No masked mode can equal that, so a missing file fails the
// comparison with 0600.
int fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// GoogleTest builds a new fixture for each test, so each gets its own relay and may stop it or
// change plans without affecting the others.
class IdentityE2E : public ::testing::Test {
 protected:
  RelayProcess relay_;
};

TEST_F(IdentityE2E, FirstInitCreatesAccountIdentityAndProfile) {
  Profile p(relay_.url());
  // The spaces around the name must be dropped and its capital letter kept, as the expected
  // "Maple" below shows.
  auto r = p.vrel({"init", " Maple "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string key_id = keyIDFrom(r.out);
  ASSERT_FALSE(key_id.empty()) << r.out;
  // The key ID is spliced in from this same output, so the comparison pins the wording and layout
  // but not the ID's value.
  EXPECT_EQ(r.out,
            "Free Vrel account created.\n"
            "Plan:            Free\n"
            "Max file size:   10.0 MB\n"
            "Annual transfer: 1.00 GB\n"
            "Network:         free / 250 Mbps\n"
            "\n"
            "Vrel name created: Maple\n"
            "Identity key ID:  " +
                key_id +
                "\n"
                "Default Vrel name: Maple\n");

  for (const char* f : {"account.dat", "identities.dat", "profile.toml", ".local-key"}) {
    EXPECT_EQ(fileMode(p.home() + "/" + f), 0600) << f;
  }
  EXPECT_EQ(readWholeFile(p.home() + "/profile.toml"),
            "# Vrel client profile\n#\n# Per-user settings for this Vrel installation/profile.\n\n"
            "default_vrel_name = \"Maple\"\n");
  // Secrets are stored encrypted.
  EXPECT_EQ(readWholeFile(p.home() + "/identities.dat").rfind("{\"nonce\":\"", 0), 0u);
  // The name itself must not be readable in the stored identities.
  EXPECT_EQ(readWholeFile(p.home() + "/identities.dat").find("Maple"), std::string::npos);

  r = p.vrel({"names"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Vrel names\n  * Maple                default\n");

  // The same name again, in any case, is refused locally.
  r = p.vrel({"init", "maple"});
  EXPECT_EQ(r.exit_code, 1);
  // The message repeats the name as typed, "maple", and not the stored spelling "Maple".
  EXPECT_EQ(r.err, "Vrel name \"maple\" already exists locally\n");
}

TEST_F(IdentityE2E, SecondNameOnFreeIsRefusedWithoutARequest) {
  Profile p(relay_.url());
  ASSERT_EQ(p.vrel({"init", "maple"}).exit_code, 0);
  const std::string store_before = readWholeFile(p.home() + "/identities.dat");
  // With the relay gone, any request would fail with a connection error.
  relay_.kill(SIGTERM);
  // A name other than the first, so that the plan's limit is what refuses it and not the check for
  // duplicates.
  auto r = p.vrel({"init", "birch"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "your Free plan allows 1 active Vrel name(s); run 'vrel -buy-more' to see upgrade "
            "options\n");
  // A refused init must leave the identity store byte for byte as it was.
  EXPECT_EQ(readWholeFile(p.home() + "/identities.dat"), store_before);
}

TEST_F(IdentityE2E, UpgradeRefreshThenSecondNameIsNotDefault) {
  Profile p(relay_.url());
  ASSERT_EQ(p.vrel({"init", "maple"}).exit_code, 0);
  // This changes the plan on the relay only; the profile's own record is untouched until it asks.
  auto admin = relay_.admin({"set-plan", "maple", "personal"});
  ASSERT_EQ(admin.exit_code, 0) << admin.out << admin.err;

  // The stored record still says Free until account status refreshes it.
  auto r = p.vrel({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Plan:              Free\n"), std::string::npos) << r.out;

  r = p.vrel({"account", "status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A pattern is needed because the expiry date varies. regex_match must cover the whole output,
  // so extra lines fail, and the dots in the sizes are escaped to match literally.
  std::regex want(
      "Vrel Account\n\n"
      "Plan:             Personal\n"
      "Vrel names:       1 of 5\n"
      "Max file size:    100\\.0 MB\n"
      "Annual transfer:  0 B of 25\\.00 GB\n"
      "Valid through:    [^\n]+\n"
      "Network:          paid / 1 Gbps\n");
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;

  r = p.vrel({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Plan:              Personal\nVrel-name limit:   5\n"), std::string::npos)
      << r.out;

  r = p.vrel({"init", "Birch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string key_id = keyIDFrom(r.out);
  // The account exists already, so no plan block is printed, and no default line either because
  // maple stays the default.
  EXPECT_EQ(r.out, "Vrel name created: Birch\nIdentity key ID:  " + key_id + "\n");

  r = p.vrel({"names"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Vrel names\n"
            "  * maple                default\n"
            "    Birch                active\n");

  // The name is found in any case, and the answer uses the stored spelling "Birch".
  r = p.vrel({"names", "default", "BIRCH"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Default Vrel name: Birch\n");

  r = p.vrel({"account", "status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The count includes the name just added: it was 1 of 5 before the second init.
  EXPECT_NE(r.out.find("Vrel names:       2 of 5\n"), std::string::npos) << r.out;
}

TEST_F(IdentityE2E, NameTakenByAnotherProfileInAnyCase) {
  Profile alice(relay_.url());
  Profile bob(relay_.url());
  ASSERT_EQ(alice.vrel({"init", "Maple"}).exit_code, 0);

  auto r = bob.vrel({"init", "mAPLE"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Bob has no local names yet, so this refusal comes from the relay, which holds Alice's "Maple"
  // and compares without regard to case.
  EXPECT_EQ(r.err, "Vrel name \"mAPLE\" is already in use\n");
  // Nothing was stored for bob.
  r = bob.vrel({"names"});
  EXPECT_EQ(r.out, "No Vrel names have been created.\nCreate one with:\n  vrel init <vrelname>\n");
  r = bob.vrel({"account", "status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // rfind with position 0 tests for a prefix, leaving the guidance that follows unchecked here.
  EXPECT_EQ(r.out.rfind("No Vrel account is configured.\n", 0), 0u) << r.out;

  // A registered account's second name hits the same refusal.
  ASSERT_EQ(bob.vrel({"init", "birch"}).exit_code, 0);
  ASSERT_EQ(relay_.admin({"set-plan", "birch", "pro"}).exit_code, 0);
  // Refreshes Bob's stored plan. Without it the local Free limit of one name would refuse the next
  // init before the relay could report the name as taken.
  ASSERT_EQ(bob.vrel({"account", "status"}).exit_code, 0);
  r = bob.vrel({"init", "MAPLE"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Vrel name \"MAPLE\" is already in use\n");
}

TEST_F(IdentityE2E, FindShowsKeyAndCreationTime) {
  Profile alice(relay_.url());
  Profile bob(relay_.url());
  auto r = alice.vrel({"init", "Maple"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string key_id = keyIDFrom(r.out);

  // find needs no account or identity of its own.
  r = bob.vrel({"find", " maple "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The ID holds only letters, digits, "_" and "-", none of them special outside brackets, so it
  // can go into the pattern unescaped.
  std::regex want("Vrel name found\n\nVrel name: Maple\nKey ID:    " + key_id +
                  "\nCreated:   \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[^\n]*\n");
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;

  r = bob.vrel({"find", "  ghost "});
  // A well-formed name that nobody holds is an answer and not a failure, so the exit code is 0;
  // the malformed name below gives 1.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Vrel name \"ghost\" was not found.\n");

  r = bob.vrel({"find", "no/such"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "invalid character '/' in Vrel name\n");

  r = bob.vrel({"find"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "usage: vrel find <vrelname>\n");
}

TEST_F(IdentityE2E, AccountRemoveThenStatusGuidance) {
  Profile p(relay_.url());
  ASSERT_EQ(p.vrel({"init", "maple"}).exit_code, 0);
  auto r = p.vrel({"account", "remove"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Local Vrel account information removed.\n\n"
            "Your Vrel account on the server has not been deleted.\n");
  // With the relay stopped, the status below can only succeed if a profile without an account
  // answers from local state.
  relay_.kill(SIGTERM);
  r = p.vrel({"account", "status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "No Vrel account is configured.\n\nCreate a Free account with:\n\n"
            "  vrel init <vrelname>\n");
}

}  // namespace
}  // namespace vrel::testing
