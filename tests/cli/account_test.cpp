/*
 * Runs the account subcommands in process and checks three things: the text they print, the
 * encrypted record they leave on disk and the requests the relay receives. A test first saves the
 * local records it needs, then runs a command through the fixture, which hands over either a
 * scripted relay or none, so that the client comes from the configuration file. The helpers below
 * build the sample records. Tests that expect no relay call rely on the scripted relay's request
 * log, or on a configuration file that cannot be parsed.
 */
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/account.h"
#include "cli/account_command.h"
#include "base/files.h"
#include "identity/identity.h"
#include "wire/records.h"
#include "storage/config.h"
#include "storage/local_state.h"
#include "storage/profile.h"
#include "storage/storage.h"
#include "support/command.h"
#include "relay_client/test_servers.h"
#include "support/scripted_transport.h"
#include "support/test_support.h"
#include "support/vrel_home.h"

namespace vrel {
namespace {

using testing::captureStdout;

TEST(DisplayValidThrough, EmptyMeansNoExpiration) {
  EXPECT_EQ(displayValidThrough(""), "No expiration");
  // Shown exactly as stored, never reformatted.
  EXPECT_EQ(displayValidThrough("2026-03-01T12:00:00+02:00"), "2026-03-01T12:00:00+02:00");
  EXPECT_EQ(displayValidThrough(" soon "), " soon ");
}

// One byte is 8 bits and needs 2 characters of 6 bits; 16 bytes are 128 bits and need 22; 32 bytes
// are 256 bits and need 43. A count of zero is valid and gives an empty string.
TEST(RandomCredential, UnpaddedURLSafeOfTheRightLength) {
  const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 4 characters per 3 bytes, rounded up, no padding.
  for (auto [n, want] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 0}, {1, 2}, {2, 3}, {3, 4}, {16, 22}, {32, 43}}) {
    auto c = randomCredential(n);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    EXPECT_EQ(c->size(), want) << n;
    EXPECT_EQ(c->find_first_not_of(kAlphabet), std::string::npos) << *c;
  }
  // Among 64 values of 128 random bits, the chance of any repeat is about 1 in 2^117, so a smaller
  // set means the values are not random.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(*randomCredential(16));
  EXPECT_EQ(seen.size(), 64u);
}

// The empty ValidThrough stands for an account without expiration. Several tests compare stored or
// printed text with these exact values, so a change here must be carried into their expected
// strings.
Account sampleAccount() {
  Account a;
  a.Entitlement.AccountID = "acct-7";
  a.AccountCredential = "cred-secret";
  a.Entitlement.Plan = "Free";
  a.Entitlement.ValidFrom = "2025-01-01T00:00:00Z";
  a.Entitlement.ValidThrough = "";
  a.Entitlement.MaxVrelNames = 1;
  a.Entitlement.MaxFileSizeBytes = 10 << 20;
  a.Entitlement.AnnualTransferBytes = 1LL << 30;
  a.Entitlement.NetworkClass = "free / 250 Mbps";
  a.Entitlement.TransferUsedBytes = 0;
  return a;
}

// The key bytes are fixed filler and not a matching pair. The status tests depend on how many
// identities are stored, not on what the keys can do.
Identity sampleIdentity(const std::string& name, bool active) {
  Identity id;
  id.Name = name;
  id.CreatedAt = "2025-03-01T12:00:00Z";
  id.PublicKey = Bytes(32, 1);
  id.PrivateKey = Bytes(32, 2);
  id.KeyID = "key-" + name;
  id.Active = active;
  return id;
}

// Answers the account-status query with what the test sets.
class StatusRelay : public testing::ScriptedTransport {
 public:
  // Left unset, a status query is answered with an error, so a test that did not plan for a relay
  // call fails instead of getting made-up data.
  std::optional<AccountEntitlement> entitlement;

  StatusRelay() {
    // The handler captures this and reads entitlement when the query arrives, so a test can set it
    // after construction. A copy of this object would still answer from the original's field.
    on(wire::Operation::GetAccountStatus, [this](const testing::ScriptedRequest&) {
      if (!entitlement) return testing::brokenReply(Error("unexpected call to GetAccountStatus"));
      return testing::jsonReply(*entitlement);
    });
  }
  // The credential each query carried.
  std::vector<std::string> askedWith() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.credential());
    return out;
  }
};

// GoogleTest builds a new fixture object for each test, so the relay starts with no entitlement
// and an empty request log every time.
class AccountTest : public testing::VrelHomeTest {
 protected:
  // Passes the scripted relay straight to the command, so no address is needed. The text in out is
  // replaced on each call, not appended to.
  Status account(const std::vector<std::string>& args, std::string* out) {
    Status st;
    *out = captureStdout([&] { st = testing::runCommand(runAccount, args, &relay_); });
    return st;
  }
  // With the relay client the configuration names: for the relay's error
  // answers as they arrive on the wire, and to show the configuration is
  // never read.
  Status accountFromConfig(const std::vector<std::string>& args, std::string* out) {
    Status st;
    *out = captureStdout([&] { st = testing::runCommand(runAccount, args); });
    return st;
  }

  StatusRelay relay_;
};

TEST_F(AccountTest, MissingRecordIsNotFound) {
  auto a = loadAccount(local());
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().isNotFound()) << a.error().text();
}

TEST_F(AccountTest, RecordWritesAllTenMembersInOrder) {
  ASSERT_TRUE(saveAccount(local(), sampleAccount()).has_value());
  // The file on disk is encrypted, so it is decrypted before the comparison. Matching the whole
  // string fixes the member names, their order and the fact that an empty valid_through and a zero
  // transfer_used_bytes are still written out.
  auto plain = readEncryptedBytes(local(), homeFile("account.dat"));
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(*plain, R"({"account_id":"acct-7","account_credential":"cred-secret","plan":"Free",)"
                    R"("valid_from":"2025-01-01T00:00:00Z","valid_through":"","max_vrel_names":1,)"
                    R"("max_file_size_bytes":10485760,"annual_transfer_bytes":1073741824,)"
                    R"("network_class":"free / 250 Mbps","transfer_used_bytes":0})");
  auto back = loadAccount(local());
  ASSERT_TRUE(back.has_value());
  // Loading and encoding again must give the same bytes, which shows that no member is lost or
  // altered on the way in.
  EXPECT_EQ(encodeJSON(*back), *plain);
}

// Subcommand names are case-sensitive, and the name is checked before the argument count: delete
// with an extra word is reported as unknown, not as a usage error.
TEST_F(AccountTest, UsageErrors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "usage: vrel account <status|renew|upgrade|remove>"},
      {{"status", "now"}, "usage: vrel account status"},
      {{"renew", "now"}, "usage: vrel account renew"},
      {{"upgrade", "now"}, "usage: vrel account upgrade"},
      {{"remove", "now", "please"}, "usage: vrel account remove"},
      {{"Status"}, "unknown account command \"Status\""},
      {{"delete", "x"}, "unknown account command \"delete\""},
  };
  for (const auto& [args, want] : cases) {
    std::string out;
    auto st = account(args, &out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), want);
    EXPECT_EQ(out, "");
  }
  // The log covers the whole loop, so none of the rejected command lines reached the relay.
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(AccountTest, RenewPrintsTheAddressOnly) {
  std::string out;
  ASSERT_TRUE(account({"renew"}, &out).has_value());
  EXPECT_EQ(out, std::string("Renew your Vrel account at:\n\n") + kRenewURL + "\n");
  // Renewing just prints text, so even the data directory must not have been created.
  auto exists = fileExists(home_);
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);
}

TEST_F(AccountTest, StatusWithoutAccountNeedsNoConfigOrRelay) {
  // A configuration that cannot be read proves it is never consulted.
  ASSERT_TRUE(mkdirAll(home_, 0700).has_value());
  testing::writeWholeFile(homeFile("vrel.toml"), "url = \"unterminated\n");
  std::string out;
  // Uses the configured client on purpose. Building that client would mean parsing the broken
  // file, and the command would then fail instead of printing the hint for new users.
  auto st = accountFromConfig({"status"}, &out);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(out,
            "No Vrel account is configured.\n\nCreate a Free account with:\n\n"
            "  vrel init <vrelname>\n");
}

TEST_F(AccountTest, StatusSavesRefreshBeforePrinting) {
  ASSERT_TRUE(saveAccount(local(), sampleAccount()).has_value());
  // Two active names and one inactive, so the expected "3 of 5" would read "2 of 5" if inactive
  // names were left out.
  ASSERT_TRUE(saveIdentities(local(), {sampleIdentity("Maple", true), sampleIdentity("oak", false),
                                       sampleIdentity("birch", true)})
                  .has_value());
  AccountEntitlement e;
  e.AccountID = "acct-7";
  e.Plan = "Personal";
  e.ValidFrom = "2025-02-01T00:00:00Z";
  e.ValidThrough = "2026-02-01T00:00:00Z";
  e.MaxVrelNames = 5;
  e.MaxFileSizeBytes = 100 << 20;
  // The LL matters: 25 << 30 is 26843545600 and does not fit a 32-bit int.
  e.AnnualTransferBytes = 25LL << 30;
  e.TransferUsedBytes = 1536;
  e.NetworkClass = "paid / 1 Gbps";
  e.Active = true;
  relay_.entitlement = e;
  // Read after the setup and before the command, so that a later difference can come from the
  // command alone.
  const std::string before = testing::readWholeFile(homeFile("account.dat"));

  std::string out;
  auto st = account({"status"}, &out);
  ASSERT_TRUE(st.has_value()) << st.error().text();

  ASSERT_EQ(relay_.requests().size(), 1u);
  EXPECT_EQ(relay_.operations()[0], "GetAccountStatus");
  EXPECT_EQ(relay_.askedWith(), std::vector<std::string>{"cred-secret"});

  auto stored = loadAccount(local());
  ASSERT_TRUE(stored.has_value());
  // The relay is sent this credential but its answer holds entitlement data, so the refresh must
  // merge into the saved record. Replacing the record outright would lose the credential needed
  // for the next query.
  EXPECT_EQ(stored->AccountCredential, "cred-secret");  // kept
  EXPECT_EQ(stored->Entitlement.Plan, "Personal");
  EXPECT_EQ(stored->Entitlement.ValidFrom, "2025-02-01T00:00:00Z");
  EXPECT_EQ(stored->Entitlement.ValidThrough, "2026-02-01T00:00:00Z");
  EXPECT_EQ(stored->Entitlement.MaxVrelNames, 5);
  EXPECT_EQ(stored->Entitlement.TransferUsedBytes, 1536);
  EXPECT_EQ(stored->Entitlement.NetworkClass, "paid / 1 Gbps");
  EXPECT_NE(testing::readWholeFile(homeFile("account.dat")), before);

  // Every local name counts, active or not.
  EXPECT_EQ(out,
            "Vrel Account\n\n"
            "Plan:             Personal\n"
            "Vrel names:       3 of 5\n"
            "Max file size:    100.0 MB\n"
            "Annual transfer:  1.5 KB of 25.00 GB\n"
            "Valid through:    2026-02-01T00:00:00Z\n"
            "Network:          paid / 1 Gbps\n");
}

TEST_F(AccountTest, StatusRewritesEvenWhenNothingChanged) {
  Account a = sampleAccount();
  ASSERT_TRUE(saveAccount(local(), a).has_value());
  // The reply repeats what is already stored, field by field. ValidThrough is left at its default,
  // which prints as no expiration just like the stored empty string.
  AccountEntitlement e;
  e.AccountID = a.Entitlement.AccountID;
  e.Plan = a.Entitlement.Plan;
  e.ValidFrom = a.Entitlement.ValidFrom;
  e.MaxVrelNames = a.Entitlement.MaxVrelNames;
  e.MaxFileSizeBytes = a.Entitlement.MaxFileSizeBytes;
  e.AnnualTransferBytes = a.Entitlement.AnnualTransferBytes;
  e.NetworkClass = a.Entitlement.NetworkClass;
  relay_.entitlement = e;
  const std::string before = testing::readWholeFile(homeFile("account.dat"));
  std::string out;
  ASSERT_TRUE(account({"status"}, &out).has_value());
  // The content is the same but the ciphertext is not, so a byte difference proves that the file
  // was written again.
  EXPECT_NE(testing::readWholeFile(homeFile("account.dat")), before);  // fresh nonce
  EXPECT_NE(out.find("Valid through:    No expiration\n"), std::string::npos) << out;
  // No identities were saved in this test, and that counts as zero names, not as an error.
  EXPECT_NE(out.find("Vrel names:       0 of 1\n"), std::string::npos) << out;
}

TEST_F(AccountTest, StatusRelayFailureLeavesRecordUntouched) {
  ASSERT_TRUE(saveAccount(local(), sampleAccount()).has_value());
  // A real socket server is used so that the client's own decoding of error replies is covered. It
  // gives its answers in order: the first run gets the 403, the second the 502, so the two runs
  // below cannot be swapped.
  testing::RawServer relay(testing::inOrder(
      {testing::httpAnswer(403, R"({"code":"account_expired","message":"expired"})"),
       testing::httpAnswer(502, "", "")}));
  writeConfig(relay.url());
  const std::string before = testing::readWholeFile(homeFile("account.dat"));
  std::string out;
  auto st = accountFromConfig({"status"}, &out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "expired");  // not translated here
  // The machine-readable code has to survive next to the message, so that callers can tell this
  // error apart without comparing text.
  EXPECT_TRUE(IsServerError(st.error(), "account_expired"));
  st = accountFromConfig({"status"}, &out);
  ASSERT_FALSE(st.has_value());
  // The 502 has an empty body and so no message to show; the text is then built from the status
  // line.
  EXPECT_EQ(st.error().text(), "Vrel server returned HTTP 502: 502 Bad Gateway");
  EXPECT_EQ(out, "");
  // Checked after both failures: neither may rewrite the record, not even with the same content.
  EXPECT_EQ(testing::readWholeFile(homeFile("account.dat")), before);
}

TEST_F(AccountTest, DamagedRecordFailsStatusButCanBeRemoved) {
  ASSERT_TRUE(saveAccount(local(), sampleAccount()).has_value());
  std::string raw = testing::readWholeFile(homeFile("account.dat"));
  // The search text is 14 characters long, so 20 past its start is the seventh character of the
  // encoded ciphertext.
  auto pos = raw.find("cipher_text\":\"") + 20;
  // Swapping between A and B is certain to change the character and keeps it a valid base64
  // letter, so the JSON stays well formed and the failure comes from decryption.
  raw[pos] = raw[pos] == 'A' ? 'B' : 'A';
  testing::writeWholeFile(homeFile("account.dat"), raw);

  std::string out;
  auto st = account({"status"}, &out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "unable to decrypt local Vrel data");
  // The record is opened before the relay is contacted, so a damaged one causes no request.
  EXPECT_TRUE(relay_.requests().empty());

  // Removal must not depend on decrypting the record, or a damaged file could not be cleared with
  // this command.
  st = account({"remove"}, &out);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  auto exists = fileExists(homeFile("account.dat"));
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);
}

TEST_F(AccountTest, RemoveTwiceTouchesOnlyTheAccount) {
  // Saves one of each kind of local record, so that the loop further down can show that the others
  // outlive the removal.
  ASSERT_TRUE(saveAccount(local(), sampleAccount()).has_value());
  ASSERT_TRUE(saveIdentities(local(), {sampleIdentity("Maple", true)}).has_value());
  ASSERT_TRUE(saveClientProfile(local(), "Maple").has_value());
  ASSERT_TRUE(saveConfig(local(), defaultConfig(local().home())).has_value());

  std::string out;
  ASSERT_TRUE(account({"remove"}, &out).has_value());
  EXPECT_EQ(out,
            "Local Vrel account information removed.\n\n"
            "Your Vrel account on the server has not been deleted.\n");
  // A second removal is a success with its own message, which makes the command harmless to
  // repeat.
  ASSERT_TRUE(account({"remove"}, &out).has_value());
  EXPECT_EQ(out, "No local Vrel account is configured.\n");

  for (const char* f : {"identities.dat", "profile.toml", ".local-key", "vrel.toml"}) {
    auto exists = fileExists(homeFile(f));
    ASSERT_TRUE(exists.has_value());
    EXPECT_TRUE(*exists) << f;
  }
  // After removal the account reads as not found, the same as if none had ever been saved.
  auto a = loadAccount(local());
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().isNotFound());
}

}  // namespace
}  // namespace vrel
