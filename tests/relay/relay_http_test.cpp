// The real vrel-relay binary, driven over HTTP on a loopback port: accounts
// and names, envelope and streaming transfers, every access rule and limit
// with its refusal code, and records returned exactly as they were given.
// Each test runs on the default storage (SQLite and files in --data) and on
// PostgreSQL alone (--database, --blobs postgresql).
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/pg_test_db.h"
#include "relay/relay_test_util.h"
#include "support/test_support.h"

namespace vrel::testing {
namespace {

using ::testing::HasSubstr;

// Drives a running relay through its HTTP interface and checks statuses, refusal codes and
// returned records, each test once on SQLite and once on PostgreSQL. The fixture gives each test a
// new relay and a client for it; operator commands on the same relay change plans, usage and
// account state midway. Many tests work from tables: each row alters one thing in a valid request,
// so that the expected code can be traced to that one rule. Afterwards they check that the
// refusals left no name, charge or piece behind. Sizes are written in the unit defined here.
constexpr std::int64_t kMiB = 1 << 20;

// The parameter of the suite; it decides whether the fixture asks for a PostgreSQL database.
enum class Backend { kSQLite, kPostgres };

// Names the backend in test names and in ctest's listing.
void PrintTo(Backend b, std::ostream* os) {
  *os << (b == Backend::kSQLite ? "SQLite" : "Postgres");
}

// Supplies the suffix of the test names. GoogleTest wants these unique and made of letters, digits
// and underscores, and would use an index without this function.
std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSQLite ? "SQLite" : "Postgres";
}

// The members are built in order of declaration, and each needs the one before: the database gives
// the relay its arguments, the relay gives the client its URL. Reordering them would read an
// object not yet constructed. Destruction runs the other way, so the relay object goes before its
// database is dropped.
class RelayHTTPTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // The fixture's members, the relay included, already exist when SetUp runs, so a missing
    // cluster can only be answered here. The skip keeps the test body from running on the wrong
    // storage.
    if (GetParam() == Backend::kPostgres && db_.url().empty()) GTEST_SKIP() << db_.problem();
  }

  // Without a database the relay starts on the default storage, only for
  // the test to be skipped.
  std::vector<std::string> storageArgs() const {
    // Empty both for SQLite and for a database that could not be made; SetUp tells the two apart.
    if (db_.url().empty()) return {};
    return {"--database", db_.url(), "--blobs", "postgresql"};
  }

  // On SQLite the argument is false, so no cluster is contacted and the URL stays empty.
  PgTestDatabase db_{GetParam() == Backend::kPostgres};
  RelayProcess relay_{"", storageArgs()};
  RelayClient client_{relay_.url()};
};

INSTANTIATE_TEST_SUITE_P(Backends, RelayHTTPTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres), backendName);

// ---- accounts and names

TEST_P(RelayHTTPTest, FreeAccountGetsFreePlanAndFirstName) {
  TestName alice = newName("Alice");
  auto resp = client_.call<CreateFreeAccountResponse>(
      "/v1/accounts/free", CreateFreeAccountRequest{alice.name, alice.public_key, alice.key_id});
  EXPECT_EQ(resp.AccountCredential.size(), 43u);  // 32 bytes, URL-safe base64 without padding
  EXPECT_EQ(resp.AccountCredential.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  const AccountEntitlement& e = resp.Entitlement;
  EXPECT_FALSE(e.AccountID.empty());
  EXPECT_EQ(e.Plan, "Free");
  EXPECT_EQ(e.MaxVrelNames, 1);
  EXPECT_EQ(e.MaxFileSizeBytes, 10 * kMiB);
  // 1024 MiB, that is 1 GiB a year.
  EXPECT_EQ(e.AnnualTransferBytes, 1024 * kMiB);
  EXPECT_EQ(e.TransferUsedBytes, 0);
  EXPECT_EQ(e.NetworkClass, "free / 250 Mbps");
  EXPECT_TRUE(e.Active);
  // The time depends on the clock, so the test checks only that it parses.
  EXPECT_TRUE(parseRFC3339(e.ValidFrom).has_value());
  EXPECT_EQ(resp.Identity.VrelName, "Alice");
  EXPECT_EQ(resp.Identity.PublicKey, alice.public_key);
  EXPECT_EQ(resp.Identity.KeyID, alice.key_id);

  auto status = client_.call<AccountEntitlement>("/v1/accounts/status",
                                                 AccountStatusRequest{resp.AccountCredential});
  // Compares all the fields at once: the status must repeat the entitlement that was handed out at
  // creation.
  EXPECT_EQ(encodeJSON(status), encodeJSON(resp.Entitlement));
}

TEST_P(RelayHTTPTest, NamesAreUniqueIgnoringCaseAndKeepTheirSpelling) {
  TestAccount alice = createAccount(client_, "Alice");
  // A different spelling with a key of its own, so the refusal can only come from the name.
  TestName other = newName("aLICE");
  HTTPAnswer taken = client_.post(
      "/v1/accounts/free", CreateFreeAccountRequest{other.name, other.public_key, other.key_id});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.error.Code, "vrel_name_taken");

  HTTPAnswer found = client_.get("/v1/vrel-names/ALICE");
  ASSERT_EQ(found.status, 200) << found.body;
  PublicIdentity id;
  ASSERT_TRUE(decodeJSON(found.body, id));
  // The lookup used "ALICE", yet the answer carries the spelling that was registered.
  EXPECT_EQ(id.VrelName, "Alice");
  // Still the first owner's key: the refused claim did not overwrite it.
  EXPECT_EQ(id.PublicKey, alice.name.public_key);
  EXPECT_EQ(id.KeyID, alice.name.key_id);
  EXPECT_TRUE(id.Active);

  HTTPAnswer missing = client_.get("/v1/vrel-names/nobody");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error.Code, "vrel_name_not_found");

  // Registering again with the same key is harmless; another key is refused.
  HTTPAnswer again = client_.post(
      "/v1/vrel-names",
      RegisterVrelNameRequest{alice.credential, "ALICE", alice.name.public_key, alice.name.key_id});
  // The Free plan allows one name and alice has it, so success here also shows that a repeat is
  // not counted as a second name.
  EXPECT_EQ(again.status, 200) << again.body;
  // The same name with a new key, from the account that owns it. Ownership does not allow a silent
  // change of key.
  TestName rekey = newName("alice");
  HTTPAnswer other_key = client_.post(
      "/v1/vrel-names",
      RegisterVrelNameRequest{alice.credential, rekey.name, rekey.public_key, rekey.key_id});
  // The account is also at its name limit, but the taken name is what gets reported.
  EXPECT_EQ(other_key.error.Code, "vrel_name_taken");
}

TEST_P(RelayHTTPTest, NameLimitFollowsThePlan) {
  TestAccount alice = createAccount(client_, "alice");
  TestName second = newName("alice-two");
  // Kept to be sent twice unchanged: refused under Free, accepted once the plan has changed.
  RegisterVrelNameRequest req{alice.credential, second.name, second.public_key, second.key_id};
  HTTPAnswer refused = client_.post("/v1/vrel-names", req);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error.Code, "vrel_name_limit");

  // The operator command finds the account by its name in another letter case.
  CommandResult admin = relay_.admin({"set-plan", "ALICE", "personal"});
  ASSERT_EQ(admin.exit_code, 0) << admin.err;
  EXPECT_THAT(admin.out, HasSubstr("Personal"));
  // Neither the relay nor the credential was renewed, so the new plan takes effect on the running
  // relay.
  auto registered = client_.call<RegisterVrelNameResponse>("/v1/vrel-names", req);
  EXPECT_EQ(registered.Identity.VrelName, "alice-two");

  auto status = client_.call<AccountEntitlement>("/v1/accounts/status",
                                                 AccountStatusRequest{alice.credential});
  EXPECT_EQ(status.Plan, "Personal");
  EXPECT_EQ(status.MaxVrelNames, 5);
  EXPECT_EQ(status.MaxFileSizeBytes, 100 * kMiB);
  EXPECT_EQ(status.NetworkClass, "paid / 1 Gbps");
  // The plan set by the operator comes with an end date.
  EXPECT_FALSE(status.ValidThrough.empty());
}

TEST_P(RelayHTTPTest, BadNamesAndKeysAreRefused) {
  TestName good = newName("valid-name");
  // The first field goes into the failure messages, so that a failing row can be told from the
  // others.
  struct Case {
    const char* what;
    std::string name;
    Bytes key;
    std::string key_id;
  };
  // One byte shorter than the 32 bytes a key needs, to fail at the nearest wrong length.
  Bytes short_key = randomData(31);
  // Lengths 2 and 33 lie just outside the allowed range. The non-ASCII name is written as two
  // literals because a hex escape takes in the hex digits that follow it: "\xa4bc" would be read
  // as one escape.
  std::vector<Case> cases = {
      {"two characters", "ab", good.public_key, good.key_id},
      {"33 characters", std::string(33, 'a'), good.public_key, good.key_id},
      {"leading dash", "-abc", good.public_key, good.key_id},
      {"leading underscore", "_abc", good.public_key, good.key_id},
      {"trailing underscore", "abc_", good.public_key, good.key_id},
      {"space", "ab c", good.public_key, good.key_id},
      {"slash", "ab/c", good.public_key, good.key_id},
      {"non-ASCII",
       "\xc3\xa4"
       "bc",
       good.public_key, good.key_id},
      {"surrounding space", " abc", good.public_key, good.key_id},
      {"31-byte key", "short-key", short_key, newName("x").key_id},
      {"key ID of another key", "wrong-id", good.public_key, newName("x").key_id},
      {"empty key ID", "no-id", good.public_key, ""},
  };
  for (const auto& c : cases) {
    HTTPAnswer a =
        client_.post("/v1/accounts/free", CreateFreeAccountRequest{c.name, c.key, c.key_id});
    // 400 and not 409 or 403: the form of a name and key is judged without regard to who holds the
    // name.
    EXPECT_EQ(a.status, 400) << c.what << ": " << a.body;
    EXPECT_EQ(a.error.Code, "bad_request") << c.what;
  }
  // Nothing above was registered.
  EXPECT_EQ(client_.get("/v1/vrel-names/abc").error.Code, "vrel_name_not_found");
}

TEST_P(RelayHTTPTest, MalformedRequestsGetJSONErrors) {
  HTTPAnswer not_json = client_.postRaw("/v1/accounts/free", "{not json");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.error.Code, "bad_request");
  // An empty body is refused like broken JSON and is not taken for an empty object.
  HTTPAnswer empty = client_.postRaw("/v1/transfers/list", "");
  EXPECT_EQ(empty.error.Code, "bad_request");
  // Valid JSON, but an array where an object is needed.
  HTTPAnswer array = client_.postRaw("/v1/accounts/status", "[]");
  EXPECT_EQ(array.error.Code, "bad_request");
  // The body is well formed, so only the path is wrong. Unknown routes answer in the same JSON
  // form as other errors.
  HTTPAnswer no_route = client_.postRaw("/v1/transfers/nothing", "{}");
  EXPECT_EQ(no_route.status, 404);
  EXPECT_EQ(no_route.error.Code, "not_found");
  // %2F is an encoded slash. The answer is 400 and not a missing route, so the decoded "a/b" is
  // treated as one name and fails the rules for names.
  HTTPAnswer bad_name = client_.get("/v1/vrel-names/a%2Fb");
  EXPECT_EQ(bad_name.status, 400);
  EXPECT_EQ(bad_name.error.Code, "bad_request");
}

// Every authenticated operation checks the credential and the account's state
// before anything else.
TEST_P(RelayHTTPTest, EveryAuthenticatedOperationChecksTheAccount) {
  // Two accounts, because expiry and disabling have separate codes and each needs a credential
  // that is otherwise valid.
  TestAccount expired = createAccount(client_, "expiring");
  TestAccount disabled = createAccount(client_, "disabled");
  ASSERT_EQ(relay_.admin({"set-expired", "expiring"}).exit_code, 0);
  // Given as "Disabled" though registered in lower case; operator commands ignore case as well.
  ASSERT_EQ(relay_.admin({"disable", "Disabled"}).exit_code, 0);

  // The routes that take a credential. A new one belongs in this list, or its account check goes
  // untested.
  const std::vector<std::string> paths = {
      "/v1/vrel-names",
      "/v1/transfers",
      "/v1/transfers/list",
      "/v1/transfers/get",
      "/v1/transfers/delete",
      "/v1/transfers/stream/start",
      "/v1/transfers/stream/chunk",
      "/v1/transfers/stream/status",
      "/v1/transfers/stream/complete",
      "/v1/transfers/stream/chunk/get",
      "/v1/transfers/stream/get",
      "/v1/transfers/stream/ack",
      "/v1/transfers/stream/list",
      "/v1/accounts/status",
  };
  struct Case {
    std::string credential;
    int status;
    std::string code;
  };
  // Empty, malformed and overlong credentials get the same answer, so the reply does not tell what
  // was wrong with them.
  const std::vector<Case> cases = {
      {"", 401, "unauthorized"},
      {"not-a-credential", 401, "unauthorized"},
      {std::string(300, 'a'), 401, "unauthorized"},
      {expired.credential, 403, "account_expired"},
      {disabled.credential, 403, "account_disabled"},
  };
  for (const auto& path : paths) {
    for (const auto& c : cases) {
      // Status is the one route here that an expired account may still use, as checked below. A
      // disabled account is refused there too, so that row stays.
      if (path == "/v1/accounts/status" && c.code == "account_expired") continue;
      // The body holds a credential and none of the other fields these routes need. An answer of
      // 401 or 403 instead of 400 therefore shows that the account is checked before the rest of
      // the request.
      HTTPAnswer a = client_.post(path, AccountStatusRequest{c.credential});
      EXPECT_EQ(a.status, c.status) << path << " " << c.code << ": " << a.body;
      EXPECT_EQ(a.error.Code, c.code) << path;
    }
  }
  // An expired account still sees its status, marked inactive.
  auto status = client_.call<AccountEntitlement>("/v1/accounts/status",
                                                 AccountStatusRequest{expired.credential});
  EXPECT_FALSE(status.Active);
  EXPECT_FALSE(status.ValidThrough.empty());
  // Disabling can be undone: the credential issued before works again.
  ASSERT_EQ(relay_.admin({"enable", "disabled"}).exit_code, 0);
  EXPECT_TRUE(client_
                  .call<AccountEntitlement>("/v1/accounts/status",
                                            AccountStatusRequest{disabled.credential})
                  .Active);
}

TEST_P(RelayHTTPTest, OperatorCommandsRefuseBadInput) {
  createAccount(client_, "alice");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  // The exit codes separate two kinds of failure: 2 for a command that is not well formed (missing
  // argument, unknown word), 1 for one that is understood but refused, such as an unknown plan or
  // name, or a negative usage.
  const std::vector<Case> cases = {
      {{"set-plan", "alice"}, 2},
      {{"set-plan", "alice", "gold"}, 1},
      {{"set-plan", "nobody", "pro"}, 1},
      {{"set-plan", "-bad-", "pro"}, 1},
      {{"disable"}, 2},
      {{"frobnicate", "alice"}, 2},
      {{"set-usage", "alice", "-5"}, 1},
      {{"set-plan", "alice", "business"}, 0},
      {{"set-plan", "alice", "free"}, 0},
  };
  for (const auto& c : cases) {
    CommandResult r = relay_.admin(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << ::testing::PrintToString(c.args) << ": " << r.err;
  }
}

// ---- envelope transfers

TEST_P(RelayHTTPTest, EnvelopeIsListedFetchedAndDeletedByItsRecipientOnly) {
  TestAccount alice = createAccount(client_, "alice");
  TestAccount bob = createAccount(client_, "bob");
  TestAccount carol = createAccount(client_, "carol");

  // Addressed in another letter case than bob registered: kept as written.
  TransferEnvelope env = envelopeOf("alice", "BOB", "hello bob", {1000, 0});
  // Serves twice: its length is the number of bytes charged, and its text is what the recipient
  // must get back.
  std::string sent_json = encodeJSON(env);
  auto sent = client_.call<SendTransferResponse>("/v1/transfers",
                                                 SendTransferRequest{alice.credential, env});
  EXPECT_EQ(sent.TransferID, env.TransferID);
  EXPECT_EQ(sent.ExpiresAt, env.ExpiresAt);
  EXPECT_TRUE(parseRFC3339(sent.AcceptedAt).has_value());
  // The charge is the length of the stored JSON and not the 1000 bytes of the file, so encoding
  // and metadata count as well.
  EXPECT_EQ(sent.StoredBytes, static_cast<std::int64_t>(sent_json.size()));
  EXPECT_EQ(sent.AnnualTransferUsedBytes, sent.StoredBytes);
  // Free allows 1024 MiB a year and this is the account's first send, so the rest is the allowance
  // less this one envelope.
  EXPECT_EQ(sent.AnnualTransferRemainingBytes, 1024 * kMiB - sent.StoredBytes);
  EXPECT_EQ(
      client_
          .call<AccountEntitlement>("/v1/accounts/status", AccountStatusRequest{alice.credential})
          .TransferUsedBytes,
      sent.StoredBytes);

  // A third spelling of the name: registered "bob", addressed "BOB", listed as "Bob".
  auto list = client_.call<std::vector<TransferSummary>>(
      "/v1/transfers/list", ListTransfersRequest{bob.credential, "Bob"});
  ASSERT_EQ(list.size(), 1u);
  const TransferSummary& s = list[0];
  EXPECT_EQ(s.TransferID, env.TransferID);
  EXPECT_EQ(s.Type, "mixed");
  EXPECT_EQ(s.Sender, "alice");
  // The summary repeats the sender's spelling and not the registered one.
  EXPECT_EQ(s.Recipient, "BOB");
  EXPECT_EQ(s.CreatedAt, env.CreatedAt);
  EXPECT_EQ(s.ExpiresAt, env.ExpiresAt);
  EXPECT_EQ(s.FileCount, 2);
  // The two files have 1000 and 0 bytes and the message "hello bob" has 9, so 1009 original bytes,
  // without the overhead that StoredBytes includes.
  EXPECT_EQ(s.SizeBytes, 1000 + 9);
  EXPECT_TRUE(s.HasMessage);

  HTTPAnswer got =
      client_.post("/v1/transfers/get", GetTransferRequest{bob.credential, "bob", env.TransferID});
  ASSERT_EQ(got.status, 200);
  // Compared as text, so the relay may not reorder or rewrite the envelope.
  EXPECT_EQ(got.body, sent_json);

  // One request type carries the rows for three routes; a row that lists leaves the transfer ID
  // empty.
  struct Case {
    const char* what;
    std::string path;
    GetTransferRequest req;
    int status;
    std::string code;
  };
  // Two kinds of refusal are kept apart. Asking through a name the account does not own gives 403.
  // Asking through its own name for a transfer addressed to someone else gives 404, the same
  // answer as for an unknown ID, so the reply does not reveal that the transfer exists. Badly
  // formed names and IDs give 400 before either.
  const std::vector<Case> refused = {
      {"sender lists the recipient's name",
       "/v1/transfers/list",
       {alice.credential, "bob", ""},
       403,
       "forbidden"},
      {"stranger gets via the recipient's name",
       "/v1/transfers/get",
       {carol.credential, "bob", env.TransferID},
       403,
       "forbidden"},
      {"stranger gets via own name",
       "/v1/transfers/get",
       {carol.credential, "carol", env.TransferID},
       404,
       "transfer_not_found"},
      {"sender gets via own name",
       "/v1/transfers/get",
       {alice.credential, "alice", env.TransferID},
       404,
       "transfer_not_found"},
      {"sender deletes",
       "/v1/transfers/delete",
       {alice.credential, "alice", env.TransferID},
       404,
       "transfer_not_found"},
      {"stranger deletes",
       "/v1/transfers/delete",
       {carol.credential, "bob", env.TransferID},
       403,
       "forbidden"},
      {"unknown name",
       "/v1/transfers/list",
       {bob.credential, "nobody", ""},
       404,
       "vrel_name_not_found"},
      {"invalid name", "/v1/transfers/list", {bob.credential, "b", ""}, 400, "bad_request"},
      {"invalid ID",
       "/v1/transfers/get",
       {bob.credential, "bob", "../../etc/passwd"},
       400,
       "bad_request"},
      {"upper-case ID",
       "/v1/transfers/get",
       {bob.credential, "bob", toUpperASCII(env.TransferID)},
       400,
       "bad_request"},
      {"unknown ID",
       "/v1/transfers/get",
       {bob.credential, "bob", newEnvelopeID()},
       404,
       "transfer_not_found"},
  };
  for (const auto& c : refused) {
    // List requests are rebuilt without a transfer ID; the get and delete rows are sent as they
    // stand.
    HTTPAnswer a =
        c.path == "/v1/transfers/list"
            ? client_.post(c.path, ListTransfersRequest{c.req.AccountCredential, c.req.VrelName})
            : client_.post(c.path, c.req);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.error.Code, c.code) << c.what;
  }

  // Succeeds after all the refused attempts, so none of them removed the envelope.
  HTTPAnswer deleted = client_.post("/v1/transfers/delete",
                                    DeleteTransferRequest{bob.credential, "BOB", env.TransferID});
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(
      client_.post("/v1/transfers/get", GetTransferRequest{bob.credential, "bob", env.TransferID})
          .error.Code,
      "transfer_not_found");
  // A second delete is reported as not found and not as a repeated success.
  EXPECT_EQ(client_
                .post("/v1/transfers/delete",
                      DeleteTransferRequest{bob.credential, "bob", env.TransferID})
                .error.Code,
            "transfer_not_found");
  HTTPAnswer empty =
      client_.post("/v1/transfers/list", ListTransfersRequest{bob.credential, "bob"});
  // With nothing waiting, the body is an empty array and not null or an empty body.
  EXPECT_EQ(empty.body, "[]");
}

TEST_P(RelayHTTPTest, EnvelopeRulesAndLimits) {
  TestAccount alice = createAccount(client_, "alice");
  createAccount(client_, "bob");
  // Carol has to exist, or the row with a sender owned by another account would only repeat the
  // one with an unregistered sender.
  createAccount(client_, "carol");

  struct Case {
    const char* what;
    // Receives a valid envelope and spoils it in one way; the rest of the request stays correct.
    std::function<void(TransferEnvelope&)> change;
    int status;
    std::string code;
  };
  // The sizes sit right at the edge: 10 MiB + 1 is 10,485,761 bytes, one too many. In that row the
  // cipher text is still that of 2000 bytes, so the announced size alone brings the 413. The
  // opposite row announces 1 byte for the same cipher text and gets 400.
  const std::vector<Case> cases = {
      {"sender owned by another account", [](auto& e) { e.Sender = "carol"; }, 403, "forbidden"},
      {"sender not registered", [](auto& e) { e.Sender = "nobody"; }, 403, "forbidden"},
      {"recipient not registered", [](auto& e) { e.Recipient = "nobody"; }, 404,
       "vrel_name_not_found"},
      {"file over the plan's size",
       [](auto& e) { e.Files[0].Payload.OriginalSize = 10 * kMiB + 1; }, 413, "file_too_large"},
      {"message over the plan's size", [](auto& e) { e.Message->OriginalSize = 10 * kMiB + 1; },
       413, "file_too_large"},
      {"cipher text far beyond its original size",
       [](auto& e) { e.Files[0].Payload.OriginalSize = 1; }, 400, "bad_request"},
      {"stored size not the cipher text's", [](auto& e) { e.Files[0].Payload.StoredSize += 1; },
       400, "bad_request"},
      {"short nonce", [](auto& e) { e.Message->Nonce.pop_back(); }, 400, "bad_request"},
      {"unknown compression", [](auto& e) { e.Files[0].Payload.Compression = "zstd"; }, 400,
       "bad_request"},
      {"upper-case transfer ID", [](auto& e) { e.TransferID = toUpperASCII(e.TransferID); }, 400,
       "bad_request"},
      {"short transfer ID", [](auto& e) { e.TransferID.pop_back(); }, 400, "bad_request"},
      {"type with a capital", [](auto& e) { e.Type = "Mixed"; }, 400, "bad_request"},
      {"nothing to deliver",
       [](auto& e) {
         // The message and the files go together, because either one left in place would still be
         // something to deliver.
         e.Message.reset();
         e.Files.clear();
       },
       400, "bad_request"},
      {"expiry in the past", [](auto& e) { e.ExpiresAt = timeFromNow(-60); }, 400, "bad_request"},
      {"expiry 40 days ahead", [](auto& e) { e.ExpiresAt = timeFromNow(40 * 86400); }, 400,
       "bad_request"},
      {"expiry not a time", [](auto& e) { e.ExpiresAt = "tomorrow"; }, 400, "bad_request"},
      {"missing version", [](auto& e) { e.Version.clear(); }, 400, "bad_request"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one row's change cannot reach the next.
    TransferEnvelope env = envelopeOf("alice", "bob", "hi", {2000});
    c.change(env);
    HTTPAnswer a = client_.post("/v1/transfers", SendTransferRequest{alice.credential, env});
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.error.Code, c.code) << c.what;
  }
  // Refused sends cost nothing.
  EXPECT_EQ(
      client_
          .call<AccountEntitlement>("/v1/accounts/status", AccountStatusRequest{alice.credential})
          .TransferUsedBytes,
      0);

  // Exactly 10 MiB is accepted, so the limit includes its own value. The sender's name may differ
  // in letter case from the registered one.
  TransferEnvelope env = envelopeOf("ALICE", "bob", "", {10 * kMiB});
  EXPECT_EQ(client_.post("/v1/transfers", SendTransferRequest{alice.credential, env}).status, 200);
  // Sending the same envelope again is a conflict, unlike a repeated stream start, which resumes.
  HTTPAnswer dup = client_.post("/v1/transfers", SendTransferRequest{alice.credential, env});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.error.Code, "conflict");
}

TEST_P(RelayHTTPTest, AnnualAllowanceIsEnforcedOnStoredBytes) {
  TestAccount alice = createAccount(client_, "alice");
  createAccount(client_, "bob");
  // Leaves 500 bytes of the year's 1,073,741,824, too few for an envelope with a 1000-byte file.
  ASSERT_EQ(relay_.admin({"set-usage", "alice", std::to_string(1024 * kMiB - 500)}).exit_code, 0);

  HTTPAnswer refused =
      client_.post("/v1/transfers",
                   SendTransferRequest{alice.credential, envelopeOf("alice", "bob", "", {1000})});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error.Code, "annual_transfer_limit");

  // A stream starts while allowance remains for its records, and the piece
  // that would pass it is refused.
  ASSERT_EQ(relay_.admin({"set-usage", "alice", std::to_string(1024 * kMiB - 1200)}).exit_code, 0);
  StreamStartRequest s = streamOf(alice, "bob", {2000}, 1024);
  ASSERT_EQ(client_.post("/v1/transfers/stream/start", s).status, 200);
  // Piece 0 takes 1040 stored bytes and would fit alone into the 1200 left. It is refused because
  // the records of the transfer count against the allowance too.
  HTTPAnswer piece = client_.post("/v1/transfers/stream/chunk", pieceOf(s, 0, 0));
  EXPECT_EQ(piece.status, 403);
  EXPECT_EQ(piece.error.Code, "annual_transfer_limit");

  ASSERT_EQ(relay_.admin({"set-usage", "alice", std::to_string(1024 * kMiB)}).exit_code, 0);
  // With the allowance used up, even a stream for one byte cannot start, since its records would
  // need room.
  HTTPAnswer start = client_.post("/v1/transfers/stream/start", streamOf(alice, "bob", {1}, 1024));
  EXPECT_EQ(start.error.Code, "annual_transfer_limit");

  ASSERT_EQ(relay_.admin({"set-usage", "alice", "0"}).exit_code, 0);
  auto ok = client_.call<SendTransferResponse>(
      "/v1/transfers",
      SendTransferRequest{alice.credential, envelopeOf("alice", "bob", "", {1000})});
  // Usage was set back to 0, so the total after this send is this envelope alone.
  EXPECT_EQ(ok.AnnualTransferUsedBytes, ok.StoredBytes);
}

TEST_P(RelayHTTPTest, OversizedBodyIsRefusedWithJSON) {
  // The body is not JSON either. The answer is 413 and not 400, so the size is judged before the
  // content is parsed.
  std::string body(145 * kMiB, 'x');
  HTTPAnswer a = client_.postRaw("/v1/transfers", body);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.error.Code, "too_large");
}

// ---- streaming transfers

TEST_P(RelayHTTPTest, StreamRoundTripReturnsEverythingAsGiven) {
  TestAccount alice = createAccount(client_, "alice");
  TestAccount bob = createAccount(client_, "bob");
  // Three pieces (1024, 1024, 452 bytes), an empty file without pieces and
  // an empty file announced with one empty piece.
  StreamStartRequest s = streamOf(alice, "BoB", {2500, 0, 0}, 1024);
  // An empty file may announce no piece or one; this one takes the second form, while Files[1]
  // keeps the first.
  s.Files[2].ChunkCount = 1;
  // A file may come without a digest. The comparison of Files further down checks that it is
  // returned just as blank.
  s.Files[1].SHA256.clear();
  auto started = client_.call<StreamStartResponse>("/v1/transfers/stream/start", s);
  EXPECT_EQ(started.TransferID, s.TransferID);
  EXPECT_FALSE(started.Resuming);

  // The two requests differ only in the credential. The relay tells the roles apart by account:
  // status and complete are for the sender, get and ack for the recipient.
  StreamTransferRequest as_sender{alice.credential, s.TransferID};
  StreamTransferRequest as_recipient{bob.credential, s.TransferID};
  auto status = client_.call<StreamStatusResponse>("/v1/transfers/stream/status", as_sender);
  ASSERT_EQ(status.Files.size(), 3u);
  EXPECT_EQ(status.Files[0].FileID, s.Files[0].FileID);
  EXPECT_EQ(status.Files[0].ChunkCount, 3);
  EXPECT_TRUE(status.Files[0].ReceivedRanges.empty());

  // Indexes 0 to 2 are the pieces of the first file and index 3 is the empty piece of the third.
  // The second file has no pieces, so it does not appear.
  std::vector<StreamChunkRequest> pieces = {pieceOf(s, 0, 0), pieceOf(s, 0, 1), pieceOf(s, 0, 2),
                                            pieceOf(s, 2, 0)};
  // Piece 0 is sent twice; the second copy replaces the first.
  ASSERT_EQ(client_.post("/v1/transfers/stream/chunk", pieceOf(s, 0, 0)).status, 200);
  // Pieces 0 and 2 go first and leave a gap at 1, so that the status has to show two separate
  // ranges.
  for (std::size_t i : {0u, 2u}) {
    auto r = client_.call<StreamChunkResponse>("/v1/transfers/stream/chunk", pieces[i]);
    EXPECT_EQ(r.TransferID, s.TransferID);
    EXPECT_EQ(r.FileID, pieces[i].Chunk.FileID);
    EXPECT_EQ(r.ChunkNumber, pieces[i].Chunk.ChunkNumber);
    EXPECT_EQ(r.StoredBytes, pieces[i].Chunk.Payload.StoredSize);
  }
  status = client_.call<StreamStatusResponse>("/v1/transfers/stream/status", as_sender);
  EXPECT_EQ(status.Status, "uploading");
  EXPECT_EQ(encodeJSON(status.Files[0].ReceivedRanges),
            R"([{"first":0,"last":0},{"first":2,"last":2}])");
  // Three uploads were made, but piece 0 was sent twice and counts once.
  EXPECT_EQ(status.Files[0].ReceivedChunks, 2);
  // Cipher text is 16 bytes longer than its piece: 1024 + 16 = 1040, and the last piece of 2500 -
  // 2048 = 452 gives 468. Together that is 1508, with the replaced copy left out.
  EXPECT_EQ(status.Files[0].ReceivedBytes, 1040 + 468);

  // Still missing are piece 1 of the first file and the one empty piece of the third.
  HTTPAnswer early = client_.post("/v1/transfers/stream/complete", as_sender);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.error.Code, "stream_incomplete");
  // The recipient learns that the transfer exists but is not ready; a stranger would be told that
  // it was not found.
  EXPECT_EQ(client_.post("/v1/transfers/stream/get", as_recipient).error.Code, "not_complete");
  EXPECT_EQ(client_.post("/v1/transfers/stream/ack", as_recipient).error.Code, "not_complete");
  // An unfinished transfer does not appear in the recipient's list.
  EXPECT_EQ(
      client_.post("/v1/transfers/stream/list", StreamListRequest{bob.credential, "bob"}).body,
      "[]");

  for (std::size_t i : {1u, 3u})
    ASSERT_EQ(client_.post("/v1/transfers/stream/chunk", pieces[i]).status, 200);
  status = client_.call<StreamStatusResponse>("/v1/transfers/stream/status", as_sender);
  // Once the gap is filled, the two ranges merge into one.
  EXPECT_EQ(encodeJSON(status.Files[0].ReceivedRanges), R"([{"first":0,"last":2}])");

  std::int64_t stored = 0;
  // Sums each piece once: 1040 + 1040 + 468 and the empty piece. The extra upload of piece 0 must
  // not appear in the total.
  for (const auto& p : pieces) stored += p.Chunk.Payload.StoredSize;
  auto done = client_.call<StreamCompleteResponse>("/v1/transfers/stream/complete", as_sender);
  EXPECT_EQ(done.TransferID, s.TransferID);
  EXPECT_EQ(done.Status, "complete");
  EXPECT_EQ(done.StoredBytes, stored);
  // The original size counts plain bytes, and the two empty files add nothing to the 2500.
  EXPECT_EQ(done.OriginalBytes, 2500);

  // Repeating the start and the completion is harmless.
  auto restarted = client_.call<StreamStartResponse>("/v1/transfers/stream/start", s);
  // A start repeated after completion still counts as a resume, and the status tells the sender
  // that nothing is left to upload.
  EXPECT_TRUE(restarted.Resuming);
  EXPECT_EQ(restarted.Status, "complete");
  auto again = client_.call<StreamCompleteResponse>("/v1/transfers/stream/complete", as_sender);
  // Repeating the completion gives the same answer, so a sender that lost the first reply can ask
  // again.
  EXPECT_EQ(encodeJSON(again), encodeJSON(done));
  EXPECT_EQ(client_.call<StreamStatusResponse>("/v1/transfers/stream/status", as_sender).Status,
            "complete");
  // After completion the pieces are fixed. Even one the relay already holds is refused, so the
  // recipient cannot see it change.
  HTTPAnswer late_piece = client_.post("/v1/transfers/stream/chunk", pieceOf(s, 0, 1));
  EXPECT_EQ(late_piece.status, 409);
  EXPECT_EQ(late_piece.error.Code, "conflict");

  auto listed = client_.call<std::vector<StreamListItem>>("/v1/transfers/stream/list",
                                                          StreamListRequest{bob.credential, "BOB"});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].TransferID, s.TransferID);
  EXPECT_EQ(listed[0].Sender, "alice");
  EXPECT_EQ(listed[0].Type, "file");
  EXPECT_EQ(listed[0].FileCount, 3);
  // The list shows the original size, not the larger stored one.
  EXPECT_EQ(listed[0].SizeBytes, 2500);
  EXPECT_EQ(listed[0].CreatedAt, s.CreatedAt);
  EXPECT_EQ(listed[0].ExpiresAt, s.ExpiresAt);

  auto meta = client_.call<StreamTransferGetResponse>("/v1/transfers/stream/get", as_recipient);
  EXPECT_EQ(meta.TransferID, s.TransferID);
  EXPECT_EQ(meta.Version, s.Version);
  EXPECT_EQ(meta.Sender, "alice");
  // The recipient's name comes back in the sender's spelling, although bob registered in lower
  // case.
  EXPECT_EQ(meta.Recipient, "BoB");
  EXPECT_EQ(meta.SenderKeyID, s.SenderKeyID);
  EXPECT_EQ(meta.RecipientKeyID, s.RecipientKeyID);
  EXPECT_EQ(encodeJSON(meta.WrappedTransferKey), encodeJSON(s.WrappedTransferKey));
  EXPECT_EQ(meta.OriginalBytes, 2500);
  EXPECT_EQ(meta.StoredBytes, stored);
  EXPECT_EQ(meta.CreatedAt, s.CreatedAt);
  EXPECT_EQ(meta.ExpiresAt, s.ExpiresAt);
  // Covers the blank digest and both ways of announcing an empty file.
  EXPECT_EQ(encodeJSON(meta.Files), encodeJSON(s.Files));

  // For piece 0 this also shows which copy was kept: the first upload was built separately, and
  // the list holds the second.
  for (const auto& p : pieces) {
    auto got = client_.call<StreamChunkGetResponse>(
        "/v1/transfers/stream/chunk/get",
        StreamChunkGetRequest{bob.credential, s.TransferID, p.Chunk.FileID, p.Chunk.ChunkNumber});
    EXPECT_EQ(got.TransferID, s.TransferID);
    // Puts the reply back into the uploaded form so that both can be compared as JSON. The
    // payload's members are filled in by position without inner braces, so the order here must
    // follow their declaration.
    StreamChunk back{got.FileID,
                     got.ChunkNumber,
                     got.Payload.Compression,
                     got.Payload.Encryption,
                     got.Payload.OriginalSize,
                     got.Payload.StoredSize,
                     got.Payload.Nonce,
                     got.Payload.CipherText};
    EXPECT_EQ(encodeJSON(back), encodeJSON(p.Chunk))
        << p.Chunk.FileID << " piece " << p.Chunk.ChunkNumber;
  }

  auto ack = client_.call<StreamAckResponse>("/v1/transfers/stream/ack", as_recipient);
  EXPECT_EQ(ack.TransferID, s.TransferID);
  // The acknowledgement removes the transfer for both sides; the sender's status request below
  // finds nothing either.
  EXPECT_EQ(client_.post("/v1/transfers/stream/get", as_recipient).error.Code,
            "transfer_not_found");
  EXPECT_EQ(client_.post("/v1/transfers/stream/status", as_sender).error.Code,
            "transfer_not_found");
  EXPECT_EQ(
      client_.post("/v1/transfers/stream/list", StreamListRequest{bob.credential, "bob"}).body,
      "[]");
  EXPECT_EQ(client_.post("/v1/transfers/stream/ack", as_recipient).error.Code,
            "transfer_not_found");
  // A delivered transfer's ID is not handed out again.
  HTTPAnswer reused = client_.post("/v1/transfers/stream/start", s);
  EXPECT_EQ(reused.status, 409);
  // The relay remembers the ID after the transfer is gone. The answer is a conflict and not a new
  // or resumed transfer.
  EXPECT_EQ(reused.error.Code, "conflict");
}

TEST_P(RelayHTTPTest, StreamAccessRules) {
  TestAccount alice = createAccount(client_, "alice");
  TestAccount bob = createAccount(client_, "bob");
  TestAccount carol = createAccount(client_, "carol");
  StreamStartRequest s = streamOf(alice, "bob", {3000}, 1024);
  ASSERT_EQ(client_.post("/v1/transfers/stream/start", s).status, 200);

  // A correct piece of alice's transfer with nothing but the credential exchanged, so a refusal
  // can only be about access.
  StreamChunkRequest carol_piece = pieceOf(s, 0, 0);
  carol_piece.AccountCredential = carol.credential;
  StreamChunkRequest bob_piece = pieceOf(s, 0, 0);
  bob_piece.AccountCredential = bob.credential;
  StreamStartRequest carol_start = s;
  carol_start.AccountCredential = carol.credential;
  // Same ID and same sender, with one file name changed. Resuming needs an identical manifest.
  StreamStartRequest other_manifest = s;
  other_manifest.Files[0].FileName = "renamed.dat";

  // The body is kept as finished JSON because the rows use different request types.
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    int status;
    std::string code;
  };
  auto as = [&](const TestAccount& a) {
    return encodeJSON(StreamTransferRequest{a.credential, s.TransferID});
  };
  // Anyone but the sender gets 404 on the sender's routes, the recipient included. Starting with
  // the same ID gives 409, since the ID is taken. Only the recipient's own routes answer
  // not_complete, because that account is entitled to know of the transfer.
  std::vector<Case> before = {
      {"stranger uploads", "/v1/transfers/stream/chunk", encodeJSON(carol_piece), 404,
       "transfer_not_found"},
      {"recipient uploads", "/v1/transfers/stream/chunk", encodeJSON(bob_piece), 404,
       "transfer_not_found"},
      {"stranger asks status", "/v1/transfers/stream/status", as(carol), 404, "transfer_not_found"},
      {"recipient asks status", "/v1/transfers/stream/status", as(bob), 404, "transfer_not_found"},
      {"stranger completes", "/v1/transfers/stream/complete", as(carol), 404, "transfer_not_found"},
      {"stranger restarts the ID", "/v1/transfers/stream/start", encodeJSON(carol_start), 409,
       "conflict"},
      {"sender restarts with another manifest", "/v1/transfers/stream/start",
       encodeJSON(other_manifest), 409, "conflict"},
      {"recipient fetches early", "/v1/transfers/stream/get", as(bob), 409, "not_complete"},
      {"recipient acknowledges early", "/v1/transfers/stream/ack", as(bob), 409, "not_complete"},
  };
  for (const auto& c : before) {
    HTTPAnswer a = client_.postRaw(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.error.Code, c.code) << c.what;
  }
  // The three pieces of 3000 bytes: 1024, 1024 and 952. Alice can still upload and complete, so
  // the refused attempts did not disturb the transfer.
  for (std::int64_t n = 0; n < 3; ++n)
    ASSERT_EQ(client_.post("/v1/transfers/stream/chunk", pieceOf(s, 0, n)).status, 200);
  ASSERT_EQ(client_
                .post("/v1/transfers/stream/complete",
                      StreamTransferRequest{alice.credential, s.TransferID})
                .status,
            200);

  // Asks for piece 0 of the only file, which exists, so the rows using it test the account and
  // nothing else.
  auto chunk_as = [&](const TestAccount& a) {
    return encodeJSON(StreamChunkGetRequest{a.credential, s.TransferID, s.Files[0].FileID, 0});
  };
  // Now the roles are reversed: the finished transfer is open to the recipient, and the sender
  // gets the same 404 as a stranger. The last rows use bob's valid credential with wrong
  // coordinates. Pieces run from 0 to 2, so 3 and -1 are refused, and so is file 002 in a transfer
  // of one file.
  std::vector<Case> after = {
      {"sender fetches", "/v1/transfers/stream/get", as(alice), 404, "transfer_not_found"},
      {"stranger fetches", "/v1/transfers/stream/get", as(carol), 404, "transfer_not_found"},
      {"sender fetches a piece", "/v1/transfers/stream/chunk/get", chunk_as(alice), 404,
       "transfer_not_found"},
      {"stranger fetches a piece", "/v1/transfers/stream/chunk/get", chunk_as(carol), 404,
       "transfer_not_found"},
      {"sender acknowledges", "/v1/transfers/stream/ack", as(alice), 404, "transfer_not_found"},
      {"stranger acknowledges", "/v1/transfers/stream/ack", as(carol), 404, "transfer_not_found"},
      {"stranger lists the recipient", "/v1/transfers/stream/list",
       encodeJSON(StreamListRequest{carol.credential, "bob"}), 403, "forbidden"},
      {"piece beyond the file", "/v1/transfers/stream/chunk/get",
       encodeJSON(StreamChunkGetRequest{bob.credential, s.TransferID, s.Files[0].FileID, 3}), 400,
       "bad_request"},
      {"negative piece", "/v1/transfers/stream/chunk/get",
       encodeJSON(StreamChunkGetRequest{bob.credential, s.TransferID, s.Files[0].FileID, -1}), 400,
       "bad_request"},
      {"file of another transfer", "/v1/transfers/stream/chunk/get",
       encodeJSON(
           StreamChunkGetRequest{bob.credential, s.TransferID, newStreamID() + "-file-001", 0}),
       400, "bad_request"},
      {"unknown file number", "/v1/transfers/stream/chunk/get",
       encodeJSON(
           StreamChunkGetRequest{bob.credential, s.TransferID, s.TransferID + "-file-002", 0}),
       400, "bad_request"},
  };
  for (const auto& c : after) {
    HTTPAnswer a = client_.postRaw(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.error.Code, c.code) << c.what;
  }
  // The refusals changed nothing for the recipient.
  EXPECT_EQ(
      client_.post("/v1/transfers/stream/get", StreamTransferRequest{bob.credential, s.TransferID})
          .status,
      200);
}

TEST_P(RelayHTTPTest, StreamManifestAndPieceChecks) {
  TestAccount alice = createAccount(client_, "alice");
  createAccount(client_, "bob");
  // Registered so that the row with her as sender fails on ownership and not on an unknown name.
  createAccount(client_, "carol");

  struct StartCase {
    const char* what;
    std::function<void(StreamStartRequest&)> change;
    int status;
    std::string code;
  };
  // The rows start from files of 3000 and 10 bytes in pieces of 1024. The first needs three
  // pieces, so counts of 2, 4 and 0 are wrong. The seven characters cut from the ID are its
  // "stream_" prefix. Lengths and counts such as 4097 and 10001 are meant to be just too large.
  const std::vector<StartCase> starts = {
      {"ID without prefix", [](auto& s) { s.TransferID = s.TransferID.substr(7); }, 400,
       "bad_request"},
      {"ID with a plus", [](auto& s) { s.TransferID.back() = '+'; }, 400, "bad_request"},
      {"ID one character short", [](auto& s) { s.TransferID.pop_back(); }, 400, "bad_request"},
      {"file ID of another transfer",
       [](auto& s) { s.Files[0].FileID = newStreamID() + "-file-001"; }, 400, "bad_request"},
      {"file ID without digits", [](auto& s) { s.Files[0].FileID = s.TransferID + "-file-"; }, 400,
       "bad_request"},
      {"file ID with a path", [](auto& s) { s.Files[0].FileID = s.TransferID + "-file-001/../x"; },
       400, "bad_request"},
      {"file ID twice", [](auto& s) { s.Files[1].FileID = s.Files[0].FileID; }, 400, "bad_request"},
      {"too few pieces", [](auto& s) { s.Files[0].ChunkCount = 2; }, 400, "bad_request"},
      {"too many pieces", [](auto& s) { s.Files[0].ChunkCount = 4; }, 400, "bad_request"},
      {"no pieces for a non-empty file", [](auto& s) { s.Files[0].ChunkCount = 0; }, 400,
       "bad_request"},
      {"two pieces for an empty file",
       [](auto& s) {
         // Both fields change together: for an empty file a count of 0 or 1 is accepted, so only 2
         // breaks the rule.
         s.Files[1].OriginalSize = 0;
         s.Files[1].ChunkCount = 2;
       },
       400, "bad_request"},
      {"zero piece size", [](auto& s) { s.Files[0].ChunkSize = 0; }, 400, "bad_request"},
      {"huge piece size",
       [](auto& s) {
         // One piece is the right count for 3000 bytes at this size, which leaves the piece size
         // as the only fault.
         s.Files[0].ChunkSize = 64 * kMiB;
         s.Files[0].ChunkCount = 1;
       },
       400, "bad_request"},
      {"negative size", [](auto& s) { s.Files[0].OriginalSize = -1; }, 400, "bad_request"},
      {"empty file name", [](auto& s) { s.Files[0].FileName.clear(); }, 400, "bad_request"},
      {"digest not hex", [](auto& s) { s.Files[0].SHA256 = std::string(64, 'g'); }, 400,
       "bad_request"},
      {"folder path too long", [](auto& s) { s.Files[0].Path = std::string(4097, 'p'); }, 400,
       "bad_request"},
      {"empty folder path", [](auto& s) { s.Directories = {""}; }, 400, "bad_request"},
      {"too many folders", [](auto& s) { s.Directories.assign(10001, "photos/empty"); }, 400,
       "bad_request"},
      {"tree signature too large", [](auto& s) { s.TreeSignature.assign(4097, 1); }, 400,
       "bad_request"},
      {"file over the plan's size",
       [](auto& s) {
         s.Files[0].OriginalSize = 10 * kMiB + 1;
         // The count is adjusted to the new size, 10,241 pieces for 10,485,761 bytes. With the old
         // count the request could fail as malformed before the plan's limit is reached.
         s.Files[0].ChunkCount = pieceCount(10 * kMiB + 1, 1024);
       },
       413, "file_too_large"},
      {"sender of another account", [](auto& s) { s.Sender = "carol"; }, 403, "forbidden"},
      {"unknown recipient", [](auto& s) { s.Recipient = "nobody"; }, 404, "vrel_name_not_found"},
      {"expiry in the past", [](auto& s) { s.ExpiresAt = timeFromNow(-1); }, 400, "bad_request"},
  };
  for (const auto& c : starts) {
    // A fresh manifest for each row, so changes do not add up.
    StreamStartRequest s = streamOf(alice, "bob", {3000, 10}, 1024);
    c.change(s);
    HTTPAnswer a = client_.post("/v1/transfers/stream/start", s);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.error.Code, c.code) << c.what;
  }

  // One valid transfer serves all the piece rows below; the refused pieces must leave it as it
  // was.
  StreamStartRequest s = streamOf(alice, "bob", {3000}, 1024);
  ASSERT_EQ(client_.post("/v1/transfers/stream/start", s).status, 200);
  // Carries no status or code, since all of these rows expect 400 and bad_request.
  struct PieceCase {
    const char* what;
    // The piece to build before the change is applied: 0 is a full piece and 2 is the short last
    // one.
    std::int64_t n;
    std::function<void(StreamChunkRequest&)> change;
  };
  // Inner pieces must hold exactly 1024 bytes and the last one 952, so 1000 is wrong for piece 0
  // and 1024 is wrong for piece 2. One row captures the manifest by reference, because it needs
  // the real transfer ID to name a file that is well formed but not listed.
  const std::vector<PieceCase> pieces = {
      {"piece beyond the file", 2, [](auto& p) { p.Chunk.ChunkNumber = 3; }},
      {"negative piece", 0, [](auto& p) { p.Chunk.ChunkNumber = -1; }},
      {"short inner piece", 0, [](auto& p) { p.Chunk.Payload.OriginalSize = 1000; }},
      {"long last piece", 2, [](auto& p) { p.Chunk.Payload.OriginalSize = 1024; }},
      {"stored size not the cipher text's", 0, [](auto& p) { p.Chunk.Payload.StoredSize -= 1; }},
      {"cipher text far too long", 2,
       [](auto& p) {
         // The cipher text grows by 4096 bytes, and the stored size on the next line follows it.
         // The row then tests the length allowed for the piece and not the mismatch that has a row
         // of its own.
         p.Chunk.Payload.CipherText.resize(p.Chunk.Payload.CipherText.size() + 4096);
         p.Chunk.Payload.StoredSize = static_cast<std::int64_t>(p.Chunk.Payload.CipherText.size());
       }},
      {"unknown compression", 0, [](auto& p) { p.Chunk.Payload.Compression = "zstd"; }},
      {"unknown encryption", 0, [](auto& p) { p.Chunk.Payload.Encryption = "aes-128-gcm"; }},
      {"eight-byte nonce", 0, [](auto& p) { p.Chunk.Payload.Nonce.resize(8); }},
      {"file of another transfer", 0,
       [](auto& p) { p.Chunk.FileID = newStreamID() + "-file-001"; }},
      {"file not in the manifest", 0,
       [&](auto& p) { p.Chunk.FileID = s.TransferID + "-file-002"; }},
      {"invalid transfer ID", 0, [](auto& p) { p.TransferID = "stream_x"; }},
  };
  for (const auto& c : pieces) {
    StreamChunkRequest p = pieceOf(s, 0, c.n);
    c.change(p);
    HTTPAnswer a = client_.post("/v1/transfers/stream/chunk", p);
    EXPECT_EQ(a.status, 400) << c.what << ": " << a.body;
    EXPECT_EQ(a.error.Code, "bad_request") << c.what;
  }
  auto status = client_.call<StreamStatusResponse>(
      "/v1/transfers/stream/status", StreamTransferRequest{alice.credential, s.TransferID});
  ASSERT_EQ(status.Files.size(), 1u);
  // None of the refused pieces was recorded, not even those that carried a valid piece number.
  EXPECT_TRUE(status.Files[0].ReceivedRanges.empty());
}

}  // namespace
}  // namespace vrel::testing
