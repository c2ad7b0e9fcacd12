// vrel status: every line in order, from local files only.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vrel::testing {
namespace {

// Follows the Profile line directly: an uninitialized report ends here, with none of the sections
// that tail() builds.
const char kNotInitialized[] =
    "Status:            Not initialized\n"
    "No Vrel name has been configured.\n"
    "To create your first Vrel name, run:\n"
    "    vrel init <name>\n"
    "Example:\n"
    "    vrel init myname\n";

// The part of the report after the account lines.
std::string tail(const Profile& p, const std::string& relay_url, int local_names) {
  // Paths are built from the profile under test so that whole reports can be compared exactly. The
  // endpoint lines show the host alone, while the URL line keeps scheme and port.
  return "Local Vrel names:  " + std::to_string(local_names) +
         "\n"
         "\n"
         "Application Configuration\n"
         "Config:            " +
         p.home() +
         "/vrel.toml\n"
         "Download dir:      " +
         p.downloads() +
         "\n"
         "Free endpoint:     127.0.0.1\n"
         "Paid endpoint:     127.0.0.1\n"
         "\n"
         "Private Profile Storage\n"
         "Profile:           " +
         p.home() +
         "/profile.toml\n"
         "Account:           " +
         p.home() +
         "/account.dat\n"
         "Identities:        " +
         p.home() +
         "/identities.dat\n"
         "\n"
         "Server\n"
         "URL:               " +
         relay_url + "\n";
}

// GoogleTest builds a new fixture for each test, so a test may kill its relay without affecting
// the others. Profiles are made inside the tests, since each needs a different starting state.
class StatusE2E : public ::testing::Test {
 protected:
  RelayProcess relay_;
};

TEST_F(StatusE2E, FreshProfileIsNotInitialized) {
  Profile p(relay_.url());
  auto r = p.vrel({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Vrel Status\n\nProfile:           " + p.home() + "\n" + kNotInitialized);
}

// Without VREL_HOME the report says "default" rather than a path. XDG_CONFIG_HOME points into the
// test's own directory, so the result does not depend on the configuration of whoever runs the
// test. The changed environment is why this calls runProgram directly.
TEST_F(StatusE2E, DefaultProfileWhenVrelHomeUnset) {
  Profile p(relay_.url());
  auto env = p.env();
  env.erase("VREL_HOME");
  env["XDG_CONFIG_HOME"] = p.root() + "/xdg";
  auto r = runProgram(VREL_BINARY, {"status"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Vrel Status\n\nProfile:           default\n") + kNotInitialized);
}

// The relay is up for init and gone before status runs, so the plan and limits in the report must
// come from what init stored. The name keeps its capital letter.
TEST_F(StatusE2E, InitializedReportWithoutTheRelay) {
  Profile p(relay_.url());
  ASSERT_EQ(p.vrel({"init", "Maple"}).exit_code, 0);
  const std::string url = relay_.url();
  relay_.kill(SIGTERM);  // status works from local files only

  auto r = p.vrel({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Vrel Status\n"
            "\n"
            "Profile:           " +
                p.home() +
                "\n"
                "Default Vrel name: Maple\n"
                "Plan:              Free\n"
                "Vrel-name limit:   1\n"
                "Max file size:     10.0 MB\n"
                "Annual transfer:   0 B of 1.00 GB\n"
                "Network:           free / 250 Mbps\n"
                "Valid through:     No expiration\n" +
                tail(p, url, 1));
}

// Walks one profile through two incomplete states: a default name without identities, then
// identities without a default name or account. The local name count goes from 0 to 1 between
// them.
TEST_F(StatusE2E, PartialInstallations) {
  Profile p(relay_.url());
  // A default in the profile but no identities: the name is shown as stored.
  writeWholeFile(p.home() + "/profile.toml", "default_vrel_name = \"ghost\"\n");
  auto r = p.vrel({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Vrel Status\n\nProfile:           " + p.home() +
                       "\n"
                       "Default Vrel name: ghost\n"
                       "Account:           not configured\n" +
                       tail(p, relay_.url(), 0));

  // Identities but no default and no account.
  ASSERT_EQ(p.vrel({"init", "maple"}).exit_code, 0);  // keeps the "ghost" default
  // Replaces the stored "ghost" with an empty default, which is reported as "none". Removing the
  // account next leaves the identity in place, hence the count of 1 below.
  writeWholeFile(p.home() + "/profile.toml", "default_vrel_name = \"\"\n");
  ASSERT_EQ(p.vrel({"account", "remove"}).exit_code, 0);
  r = p.vrel({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Vrel Status\n\nProfile:           " + p.home() +
                       "\n"
                       "Default Vrel name: none\n"
                       "Account:           not configured\n" +
                       tail(p, relay_.url(), 1));
}

TEST_F(StatusE2E, VrelHomeShownAsSetPathsCleaned) {
  Profile p(relay_.url());
  ASSERT_EQ(p.vrel({"init", "maple"}).exit_code, 0);
  auto env = p.env();
  // The same directory spelled with a redundant "/./", to tell the raw value from the cleaned
  // paths.
  env["VREL_HOME"] = p.home() + "/./";
  auto r = runProgram(VREL_BINARY, {"status"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // rfind with position 0 can match only at the start, so this is a prefix test: the Profile line
  // repeats the variable as it was set.
  EXPECT_EQ(r.out.rfind("Vrel Status\n\nProfile:           " + p.home() + "/./\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Identities:        " + p.home() + "/identities.dat\n"), std::string::npos)
      << r.out;
}

// Standard output stays empty, so the arguments are rejected before the header is printed.
TEST_F(StatusE2E, ExtraArgumentIsAUsageError) {
  Profile p(relay_.url());
  auto r = p.vrel({"status", "extra"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: vrel status\n");
}

// The header is already out when the identities turn out to be unreadable, so standard output
// holds just those lines and the error goes to standard error.
TEST_F(StatusE2E, DamagedIdentityStoreFailsAfterTheHeader) {
  Profile p(relay_.url());
  ASSERT_EQ(p.vrel({"init", "maple"}).exit_code, 0);
  std::string raw = readWholeFile(p.home() + "/identities.dat");
  // The searched text is 14 characters long, so adding 20 lands on the seventh character of the
  // value, past the opening quote.
  auto pos = raw.find("cipher_text\":\"") + 20;
  // Choosing between two letters guarantees a change whatever was there, and keeps the length and
  // the quoting intact, so the damage is confined to the encrypted value.
  raw[pos] = raw[pos] == 'A' ? 'B' : 'A';
  writeWholeFile(p.home() + "/identities.dat", raw);
  auto r = p.vrel({"status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Vrel Status\n\nProfile:           " + p.home() + "\n");
  EXPECT_EQ(r.err, "unable to decrypt local Vrel data\n");
}

}  // namespace
}  // namespace vrel::testing
