/*
 * Runs init and find against a scripted relay and compares status, printed text, stored files and
 * outgoing requests with exact expectations. A test prepares the local store, puts an answer into
 * the relay's optional fields, runs the command through the fixture, then reads back the stores
 * and recorded requests. The answer has to be set before the command runs, because the handlers
 * look at it when a request arrives. Tests that loop over homes give each case its own directory
 * and relay. One find test uses an HTTP server instead, to cover error answers decoded from the
 * wire.
 */
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/account.h"
#include "base/files.h"
#include "cli/find_command.h"
#include "support/command.h"
#include "support/scripted_transport.h"
#include "support/vrel_home.h"
#include "crypto/identity_keys.h"
#include "identity/identity.h"
#include "cli/init_command.h"
#include "wire/records.h"
#include "storage/config.h"
#include "storage/profile.h"
#include "relay_client/test_servers.h"
#include "support/test_support.h"

namespace vrel {
namespace {

using testing::captureStdout;
using testing::refusal;

// ---- vrel init --------------------------------------------------------------

Identity storedIdentity(const std::string& name, bool active) {
  // The key bytes are filler and the key ID is built from the name, not derived from the key, so
  // such a record suits tests that store and list names but not ones that check a key against its
  // ID.
  Identity id;
  id.Name = name;
  id.CreatedAt = "2025-03-01T12:00:00Z";
  id.PublicKey = Bytes(32, 7);
  id.PrivateKey = Bytes(32, 9);
  id.KeyID = "key-" + name;
  id.Active = active;
  return id;
}

// Only the name limit varies between tests. The credential and the plan name are fixed because
// later checks look for them, in the registration request and in the text of the limit error.
Account storedAccount(std::int64_t max_names) {
  Account a;
  a.Entitlement.AccountID = "acct-1";
  a.AccountCredential = "cred-secret";
  a.Entitlement.Plan = "Personal";
  a.Entitlement.ValidFrom = "2025-01-01T00:00:00Z";
  a.Entitlement.MaxVrelNames = max_names;
  a.Entitlement.MaxFileSizeBytes = 100 << 20;
  // The LL is needed: 25 shifted left by 30 is 26843545600, which does not fit in a 32-bit int.
  a.Entitlement.AnnualTransferBytes = 25LL << 30;
  a.Entitlement.NetworkClass = "paid / 1 Gbps";
  return a;
}

// The sizes are chosen to print evenly: 10 << 20 bytes appear as 10.0 MB and 1 << 30 as 1.00 GB.
// The odd 5 used bytes show that the counter is carried over from the response into the stored
// account.
CreateFreeAccountResponse creation(const std::string& name) {
  CreateFreeAccountResponse resp;
  resp.AccountCredential = "fresh-credential";
  resp.Entitlement.AccountID = "acct-42";
  resp.Entitlement.Plan = "Free";
  resp.Entitlement.ValidFrom = "2025-03-01T12:00:00Z";
  resp.Entitlement.MaxVrelNames = 1;
  resp.Entitlement.MaxFileSizeBytes = 10 << 20;
  resp.Entitlement.AnnualTransferBytes = 1LL << 30;
  resp.Entitlement.TransferUsedBytes = 5;
  resp.Entitlement.NetworkClass = "free / 250 Mbps";
  resp.Entitlement.Active = true;
  resp.Identity.VrelName = name;
  return resp;
}

// Answers the operations init and find use with what a test sets; any other
// call, or one the test did not set an answer for, fails.
class InitRelay : public testing::ScriptedTransport {
 public:
  // There are two levels here. An empty optional means the call is not expected at all, while a
  // Result holding an error is a refusal the test wants the relay to give.
  std::optional<Result<CreateFreeAccountResponse>> create;
  std::optional<Result<RegisterVrelNameResponse>> registered;
  std::optional<Result<PublicIdentity>> found;

  InitRelay() {
    using wire::Operation;
    answer(Operation::CreateFreeAccount, create);
    answer(Operation::RegisterVrelName, registered);
    answer(Operation::FindVrelName, found);
  }

  std::vector<CreateFreeAccountRequest> creates() const {
    return requestsOf<CreateFreeAccountRequest>(wire::Operation::CreateFreeAccount);
  }
  std::vector<RegisterVrelNameRequest> registers() const {
    return requestsOf<RegisterVrelNameRequest>(wire::Operation::RegisterVrelName);
  }
  // Takes the name recorded with each request instead of decoding a request type, and keeps the
  // order in which the lookups were made.
  std::vector<std::string> finds() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      if (r.op == wire::Operation::FindVrelName) out.push_back(r.name);
    }
    return out;
  }

 private:
  // Ties one operation to one optional field; the response type is deduced from the field.
  template <class T>
  void answer(wire::Operation op, const std::optional<Result<T>>& result) {
    // The field is captured by reference, so a test can fill it after construction. The handler
    // stays tied to the object it was made in, so an InitRelay must outlive its use and should not
    // be copied or moved. The operation is captured by value because it is a parameter that ends
    // with this call.
    on(op, [op, &result](const testing::ScriptedRequest&) {
      // This tests the optional, not the Result inside it: a prepared refusal passes and is sent
      // by replyWith below.
      if (!result) {
        return testing::brokenReply(
            Error(std::string("unexpected call to ") + std::string(wire::routeOf(op).Name)));
      }
      return testing::replyWith(*result);
    });
  }
};

class InitTest : public testing::VrelHomeTest {
 protected:
  // Returns the command's status and, if asked, what it printed. The output is handed over on
  // failure too, which lets tests check that a refused command printed nothing.
  Status init(const std::vector<std::string>& args, std::string* out = nullptr) {
    Status st;
    std::string printed = captureStdout([&] { st = testing::runCommand(runInit, args, &relay_); });
    if (out != nullptr) *out = printed;
    return st;
  }

  InitRelay relay_;
};

TEST_F(InitTest, ArgumentAndNameErrorsComeFirst) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "usage: vrel init <vrelname>"},
      {{"maple", "birch"}, "usage: vrel init <vrelname>"},
      {{"ab"}, "Vrel name must be between 3 and 32 characters"},
      {{"ma ple"}, "invalid character ' ' in Vrel name"},
      {{"-maple"}, "Vrel name cannot begin with '-' or '_'"},
  };
  for (const auto& [args, want] : cases) {
    std::string out;
    auto st = init(args, &out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), want);
    EXPECT_EQ(out, "");
  }
  // One check after the loop covers the whole table, as relay_ keeps the requests of every case.
  EXPECT_TRUE(relay_.requests().empty());
  auto exists = fileExists(home_);
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists) << "nothing may be written before the name is accepted";
}

TEST_F(InitTest, DuplicateIgnoringCaseStopsBeforeConfigAndRelay) {
  // The stored spelling is Maple and the typed one is " MAPLE ". The error shows MAPLE, so the
  // name is trimmed for the message but keeps the user's case, and only the comparison ignores
  // case.
  ASSERT_TRUE(saveIdentities(local(), {storedIdentity("Maple", true)}).has_value());
  auto st = init({" MAPLE "});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "Vrel name \"MAPLE\" already exists locally");
  EXPECT_TRUE(relay_.requests().empty());
  // The missing configuration file shows the order: the duplicate check comes before the step that
  // creates the defaults.
  auto exists = fileExists(homeFile("vrel.toml"));
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);
}

TEST_F(InitTest, FirstUseCreatesAccountIdentityAndDefault) {
  // The stored time must be UTC whatever the local zone.
  setenv("TZ", "America/New_York", 1);
  // The C library rereads TZ here, so the command runs with New York as its local zone.
  tzset();
  relay_.create = creation("Maple");
  std::string out;
  auto st = init({"  Maple "}, &out);
  // The zone is put back before the first ASSERT, since a failing ASSERT returns from the test and
  // would leave New York set for later tests in the same process.
  unsetenv("TZ");
  tzset();
  ASSERT_TRUE(st.has_value()) << st.error().text();

  auto ids = loadIdentities(local());
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 1u);
  const Identity& id = ids->front();
  EXPECT_EQ(id.Name, "Maple");
  EXPECT_TRUE(id.Active);
  EXPECT_EQ(id.PublicKey.size(), 32u);
  EXPECT_EQ(id.PrivateKey.size(), 32u);
  EXPECT_EQ(id.KeyID.size(), 16u);
  // Twenty characters is the length of 2025-03-01T12:00:00Z. A local time with an offset such as
  // -05:00 would have 25 and would not end in Z.
  ASSERT_EQ(id.CreatedAt.size(), 20u);
  EXPECT_EQ(id.CreatedAt.back(), 'Z');

  // Exactly one request: creating the account also claims the first name, so no separate
  // RegisterVrelName call may follow.
  ASSERT_EQ(relay_.requests().size(), 1u);
  EXPECT_EQ(relay_.operations()[0], "CreateFreeAccount");
  ASSERT_EQ(relay_.creates().size(), 1u);
  const CreateFreeAccountRequest sent = relay_.creates()[0];
  EXPECT_EQ(sent.VrelName, "Maple");
  // The key sent must be the one stored. If they differed, the relay would publish a key whose
  // private half this client does not hold.
  EXPECT_EQ(sent.PublicKey, id.PublicKey);
  EXPECT_EQ(sent.KeyID, id.KeyID);

  auto account = loadAccount(local());
  ASSERT_TRUE(account.has_value()) << account.error().text();
  EXPECT_EQ(account->Entitlement.AccountID, "acct-42");
  EXPECT_EQ(account->AccountCredential, "fresh-credential");
  EXPECT_EQ(account->Entitlement.Plan, "Free");
  EXPECT_EQ(account->Entitlement.ValidFrom, "2025-03-01T12:00:00Z");
  EXPECT_EQ(account->Entitlement.MaxVrelNames, 1);
  EXPECT_EQ(account->Entitlement.TransferUsedBytes, 5);
  EXPECT_EQ(account->Entitlement.NetworkClass, "free / 250 Mbps");

  auto def = loadClientProfile(local());
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(*def, "Maple");

  // The key pair is new on each run, so the expected text takes the key ID from the stored
  // identity.
  EXPECT_EQ(out,
            "Free Vrel account created.\n"
            "Plan:            Free\n"
            "Max file size:   10.0 MB\n"
            "Annual transfer: 1.00 GB\n"
            "Network:         free / 250 Mbps\n"
            "\n"
            "Vrel name created: Maple\n"
            "Identity key ID:  " +
                id.KeyID +
                "\n"
                "Default Vrel name: Maple\n");
}

TEST_F(InitTest, DamagedAccountStopsAfterConfigBeforeRelay) {
  // The configuration is created before the account is read; a damaged
  // account record then ends the command before any request.
  ASSERT_TRUE(mkdirAll(home_, 0700).has_value());
  testing::writeWholeFile(homeFile("account.dat"), "not a record");
  auto st = init({"maple"});
  ASSERT_FALSE(st.has_value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message is left open.
  EXPECT_EQ(st.error().text().rfind("parse encrypted file: ", 0), 0u) << st.error().text();
  EXPECT_TRUE(relay_.requests().empty());
  auto exists = fileExists(homeFile("vrel.toml"));
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(*exists);
  auto ids = loadIdentities(local());
  ASSERT_TRUE(ids.has_value());
  EXPECT_TRUE(ids->empty());
}

TEST_F(InitTest, LaterNameRegistersWithCredentialAndKeepsDefault) {
  ASSERT_TRUE(saveAccount(local(), storedAccount(5)).has_value());
  ASSERT_TRUE(saveIdentities(local(), {storedIdentity("Maple", true)}).has_value());
  ASSERT_TRUE(saveClientProfile(local(), "Maple").has_value());
  RegisterVrelNameResponse answer;
  answer.Identity.VrelName = "birch";
  // Only the registration answer is set. If init tried to create a second account, the relay would
  // fail that call and the command with it.
  relay_.registered = answer;
  // Taken before the command runs, to show later that registering another name leaves the account
  // file byte for byte alone.
  const std::string account_before = testing::readWholeFile(homeFile("account.dat"));

  std::string out;
  auto st = init({"birch"}, &out);
  ASSERT_TRUE(st.has_value()) << st.error().text();

  ASSERT_EQ(relay_.requests().size(), 1u);
  EXPECT_EQ(relay_.operations()[0], "RegisterVrelName");
  ASSERT_EQ(relay_.registers().size(), 1u);
  const RegisterVrelNameRequest sent = relay_.registers()[0];
  EXPECT_EQ(sent.AccountCredential, "cred-secret");
  EXPECT_EQ(sent.VrelName, "birch");

  auto ids = loadIdentities(local());
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 2u);
  // The new name is appended, so the existing identity keeps its place and its position in the
  // list.
  EXPECT_EQ((*ids)[0].Name, "Maple");
  EXPECT_EQ((*ids)[1].Name, "birch");
  EXPECT_EQ(sent.KeyID, (*ids)[1].KeyID);
  EXPECT_EQ(sent.PublicKey, (*ids)[1].PublicKey);

  EXPECT_EQ(testing::readWholeFile(homeFile("account.dat")), account_before);
  auto def = loadClientProfile(local());
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(*def, "Maple");
  // No plan block and no default line: those belong to creating an account and to choosing a first
  // default.
  EXPECT_EQ(out, "Vrel name created: birch\nIdentity key ID:  " + (*ids)[1].KeyID + "\n");
}

TEST_F(InitTest, StaleDefaultIsLeftAlone) {
  // The default names an identity that is not in the store. It still counts as set, so init
  // neither replaces it with maple nor prints the default line.
  ASSERT_TRUE(saveClientProfile(local(), "ghost").has_value());
  relay_.create = creation("maple");
  std::string out;
  auto st = init({"maple"}, &out);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(out.find("Default Vrel name"), std::string::npos);
  auto def = loadClientProfile(local());
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(*def, "ghost");
}

TEST_F(InitTest, PlanLimitIsCheckedLocally) {
  struct Case {
    std::string title;
    std::int64_t max_names;
    std::vector<Identity> stored;
    bool refused;
  };
  // Only active names count, and a name is refused once that count has reached the maximum: 1 of
  // 1, 0 of 0 and 2 of 1 are refused, while one inactive name under a maximum of 1 counts as 0 and
  // goes on to the relay.
  const std::vector<Case> cases = {
      {"one active of one", 1, {storedIdentity("Maple", true)}, true},
      {"inactive names do not count", 1, {storedIdentity("Maple", false)}, false},
      {"a maximum of 0 refuses every name", 0, {}, true},
      {"over the limit already",
       1,
       {storedIdentity("Maple", true), storedIdentity("oak", true)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    testing::TempDir dir;
    std::string home = dir.path() + "/h";
    // VREL_HOME is changed first, then newRun() is called, and only then is local() used, so that
    // the saves below go to this case's directory.
    setenv("VREL_HOME", home.c_str(), 1);
    newRun();
    ASSERT_TRUE(saveAccount(local(), storedAccount(c.max_names)).has_value());
    if (!c.stored.empty()) {
      ASSERT_TRUE(saveIdentities(local(), c.stored).has_value());
    }
    // Any request gets a refusal, so a success below means the relay was asked.
    InitRelay relay;
    relay.create = std::unexpected(refusal(409, "vrel_name_limit"));
    relay.registered = std::unexpected(refusal(409, "vrel_name_limit"));
    // Read after the setup and compared at the end of the case, because a refusal must leave the
    // identity store unchanged whether it came from the local check or from the relay.
    const std::string store_before = testing::readWholeFile(home + "/identities.dat");

    Status st;
    captureStdout([&] { st = testing::runCommand(runInit, {"birch"}, &relay); });
    ASSERT_FALSE(st.has_value());
    if (c.refused) {
      EXPECT_EQ(st.error().text(),
                fmt::format("your Personal plan allows {} active Vrel name(s); run 'vrel "
                            "-buy-more' to see upgrade options",
                            c.max_names));
      EXPECT_TRUE(relay.requests().empty());
    } else {
      // The local count let the name through, so the text now comes from the relay's
      // vrel_name_limit code. It names neither the plan nor a number, which tells the two refusals
      // apart.
      EXPECT_EQ(st.error().text(),
                "your Vrel-name limit has been reached; run 'vrel -buy-more' to see upgrade "
                "options");
      ASSERT_EQ(relay.requests().size(), 1u);
      EXPECT_EQ(relay.operations()[0], "RegisterVrelName");
    }
    EXPECT_EQ(testing::readWholeFile(home + "/identities.dat"), store_before);
  }
}

TEST_F(InitTest, RelayRefusalsStoreNothing) {
  struct Case {
    Error error;
    std::string want;
  };
  // Codes the client knows get its own wording, so the relay's "name taken" is dropped in favour
  // of a text with the name in it. For an unknown code such as teapot the relay's message is shown
  // as it is.
  const std::vector<Case> cases = {
      {refusal(409, "vrel_name_taken", "name taken"), "Vrel name \"birch\" is already in use"},
      {refusal(403, "account_expired"),
       "your Vrel subscription has expired; run 'vrel account renew'"},
      {refusal(418, "teapot", "Relay says no"), "Relay says no"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string home = dir.path() + "/h";
    setenv("VREL_HOME", home.c_str(), 1);
    newRun();
    InitRelay relay;
    // No account is stored in this home, so init takes the creation path and only this answer is
    // needed.
    relay.create = std::unexpected(c.error);
    Status st;
    captureStdout([&] { st = testing::runCommand(runInit, {"birch"}, &relay); });
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
    ASSERT_EQ(relay.requests().size(), 1u);
    // The configuration file is not in the list, because init creates it before it contacts the
    // relay, as the damaged account test shows.
    for (const char* f : {"/identities.dat", "/account.dat", "/profile.toml"}) {
      auto exists = fileExists(home + f);
      ASSERT_TRUE(exists.has_value());
      EXPECT_FALSE(*exists) << f;
    }
  }
}

// ---- vrel find --------------------------------------------------------------

class FindTest : public InitTest {
 protected:
  Status find(const std::vector<std::string>& args, std::string* out) {
    Status st;
    *out = captureStdout([&] { st = testing::runCommand(runFind, args, &relay_); });
    return st;
  }
  // The relay's error answers as they arrive on the wire.
  Status findOnSocket(const std::vector<std::string>& args, std::string* out) {
    // No transport is passed here, so the command makes its own from the configuration. The test
    // must therefore call writeConfig with the server's URL first.
    Status st;
    *out = captureStdout([&] { st = testing::runCommand(runFind, args); });
    return st;
  }
};

TEST_F(FindTest, ShowsRelaySpelling) {
  PublicIdentity found;
  found.VrelName = "Maple";
  found.PublicKey = Bytes(32, 1);
  // The ID has to be derived from the key, since find refuses an answer whose key and key ID do
  // not belong together.
  found.KeyID = identityKeyID(found.PublicKey);
  found.CreatedAt = "2025-03-01T12:00:00+02:00";
  found.Active = true;
  relay_.found = found;
  std::string out;
  auto st = find({" maple\t"}, &out);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // The spelling is the relay's Maple, not the typed maple, and the creation time is printed with
  // its +02:00 offset as received, without conversion.
  EXPECT_EQ(out,
            "Vrel name found\n\n"
            "Vrel name: Maple\n"
            "Key ID:    " +
                found.KeyID +
                "\n"
                "Created:   2025-03-01T12:00:00+02:00\n");
  ASSERT_EQ(relay_.requests().size(), 1u);
  EXPECT_EQ(relay_.operations()[0], "FindVrelName");
  // The space and the tab were removed before the request was made.
  EXPECT_EQ(relay_.finds(), std::vector<std::string>{"maple"});
}

TEST_F(FindTest, NotFoundIsANotice) {
  relay_.found = std::unexpected(refusal(404, "vrel_name_not_found"));
  std::string out;
  auto st = find({"  ghost "}, &out);
  // A 404 with this code counts as an answer, not a failure: the command succeeds and prints a
  // notice with the trimmed name.
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(out, "Vrel name \"ghost\" was not found.\n");
}

TEST_F(FindTest, OtherErrorsPassUnchanged) {
  // The answers are used up in this order, so the two lookups below must stay in the same order.
  testing::RawServer relay(
      testing::inOrder({testing::httpAnswer(500, "boom", "text/plain"),
                        testing::httpAnswer(401, R"({"code":"unauthorized","message":"nope"})")}));
  writeConfig(relay.url());
  std::string out;
  auto st = findOnSocket({"ghost"}, &out);
  ASSERT_FALSE(st.has_value());
  // A plain text body is wrapped in a general message with the HTTP status, while the JSON body of
  // the second answer supplies the whole error text by its message field.
  EXPECT_EQ(st.error().text(), "Vrel server returned HTTP 500: boom");
  st = findOnSocket({"ghost"}, &out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "nope");
  EXPECT_EQ(out, "");
}

TEST_F(FindTest, BadArgumentsMakeNoRequest) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "usage: vrel find <vrelname>"},
      {{"maple", "birch"}, "usage: vrel find <vrelname>"},
      {{"ma/ple"}, "invalid character '/' in Vrel name"},
      {{"abc_"}, "Vrel name cannot end with '-' or '_'"},
  };
  for (const auto& [args, want] : cases) {
    std::string out;
    auto st = find(args, &out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), want);
  }
  // Names are validated before the lookup, so a bad one never reaches the relay.
  EXPECT_TRUE(relay_.requests().empty());
}

}  // namespace
}  // namespace vrel
