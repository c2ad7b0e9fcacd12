// `vrel list` and `vrel get` against a scripted relay: the table layout of
// what a relay answers, which errors are translated, and where each transfer
// ID is routed.
#include <ctime>

#include <gtest/gtest.h>

#include "account/account.h"
#include "identity/identity.h"
#include "receive/get.h"
#include "receive/list.h"
#include "storage/config.h"
#include "support/command.h"
#include "support/scripted_transport.h"
#include "support/vrel_home.h"

namespace vrel {
namespace {

using testing::captureStdout;
using testing::refusal;

using testing::replyWith;
using wire::Operation;

// Answers queued per operation, one per call; a call with its queue empty
// fails as unexpected.
class ReceiveRelay : public testing::ScriptedTransport {
 public:
  // A relay answer as it arrives on the wire.
  void answer(Operation op, const std::string& json) { then(op, {200, json}); }
  void refuse(Operation op, const Error& refusal) { then(op, replyWith(refusal)); }
};

constexpr char kNone[] = "[]";

class ReceiveCommandTest : public testing::VrelHomeTest {
 protected:
  void SetUp() override {
    VrelHomeTest::SetUp();
    setenv("TZ", "UTC", 1);  // the expiry column is local time
    tzset();
    Account account;
    account.AccountCredential = "cred";
    ASSERT_TRUE(saveAccount(local(), account).has_value());
    Identity bob;
    bob.Name = "bob";
    bob.KeyID = "k";
    bob.Active = true;
    ASSERT_TRUE(saveIdentities(local(), {bob}).has_value());
  }
  Status run(Status (*handler)(CommandContext&, const std::vector<std::string>&),
             const std::vector<std::string>& args, std::string* out) {
    Status st;
    *out = captureStdout([&] { st = testing::runCommand(handler, args, &relay_); });
    return st;
  }

  ReceiveRelay relay_;
};

TEST_F(ReceiveCommandTest, ListShowsBothGroupsInRelayOrder) {
  const std::string long_id(41, 'x');
  relay_.answer(Operation::ListTransfers,
                R"([{"transfer_id":")" + long_id +
                    R"(","type":"mixed","sender":"Ünïcødé","file_count":2,)"
                    R"("size_bytes":1536,"expires_at":"2025-03-01T12:00:00Z"},)"
                    R"({"transfer_id":"b","type":"message","sender":"carol","size_bytes":1023,)"
                    R"("expires_at":"2025-03-01"}])");
  relay_.answer(Operation::ListStreamTransfers,
                R"([{"transfer_id":"stream_a","sender":"dave","type":"stream","file_count":1,)"
                R"("size_bytes":0,"expires_at":""}])");
  std::string out;
  auto st = run(runList, {}, &out);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(out,
            "Waiting transfers for bob\n\n"
            "ID                                       From             Type       Files    Size    "
            "     Expires\n"
            "---------------------------------------- ---------------- ---------- -------- "
            "------------ --------------------\n"
            "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx Ünïcødé          mixed      2        1.5 KB "
            "      2025-03-01 12:00\n"
            "b                                        carol            message    0        1023 B  "
            "     2025-03-01\n"
            "stream_a                                 dave             stream     1        0 B     "
            "     -\n");
  EXPECT_EQ(relay_.operations(),
            (std::vector<std::string>{"ListTransfers", "ListStreamTransfers"}));
  EXPECT_EQ(relay_.requests()[0].credential(), "cred");
  auto asked = relay_.requestsOf<ListTransfersRequest>(Operation::ListTransfers);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].VrelName, "bob");
}

TEST_F(ReceiveCommandTest, ListWithOnlyStreamsOrNothing) {
  relay_.answer(Operation::ListTransfers, kNone);
  relay_.answer(Operation::ListTransfers, kNone);
  relay_.answer(Operation::ListStreamTransfers, R"([{"transfer_id":"stream_z","sender":"d"}])");
  relay_.answer(Operation::ListStreamTransfers, kNone);
  std::string out;
  ASSERT_TRUE(run(runList, {}, &out));
  EXPECT_TRUE(
      out.ends_with("--------------------\nstream_z                                 d"
                    "                           0        0 B          -\n"))
      << out;
  ASSERT_TRUE(run(runList, {}, &out));
  EXPECT_EQ(out, "No waiting transfers.\n");
}

TEST_F(ReceiveCommandTest, OnlyTheEnvelopeListIsTranslated) {
  const Error gone = refusal(404, "transfer_not_found", "relay says gone");
  relay_.refuse(Operation::ListTransfers, gone);
  relay_.answer(Operation::ListTransfers, kNone);
  relay_.answer(Operation::ListTransfers, kNone);
  relay_.refuse(Operation::ListStreamTransfers, gone);
  relay_.refuse(Operation::ListStreamTransfers, gone);
  std::string out;
  auto st = run(runList, {}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "transfer was not found or has expired");
  st = run(runList, {}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "relay says gone");
  EXPECT_EQ(out, "");
  // get without an ID: the streaming list failure gains context.
  st = run(runGet, {}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "list streaming transfers: relay says gone");
  EXPECT_EQ(relay_.operations(),
            (std::vector<std::string>{"ListTransfers", "ListTransfers", "ListStreamTransfers",
                                      "ListTransfers", "ListStreamTransfers"}));
}

TEST_F(ReceiveCommandTest, GetAllReportsEachFailureAndThenFails) {
  relay_.answer(Operation::ListTransfers, R"([{"transfer_id":"env1"},{"transfer_id":"env2"}])");
  relay_.answer(Operation::ListStreamTransfers, R"([{"transfer_id":"stream_s1"}])");
  relay_.refuse(Operation::GetTransfer, refusal(404, "transfer_not_found"));
  relay_.refuse(Operation::GetTransfer, refusal(403, "account_disabled"));
  relay_.refuse(Operation::GetStreamTransfer, refusal(500, "internal", "relay broke"));
  std::string out;
  auto st = run(runGet, {}, &out);
  // Every transfer is tried and reported on standard output; the error,
  // and so exit status 1, comes after the count.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "3 of 3 waiting transfer(s) could not be retrieved");
  EXPECT_TRUE(
      out.starts_with("Could not retrieve env1: transfer was not found or has expired\n"
                      "Could not retrieve env2: this Vrel account is disabled\n"))
      << out;
  EXPECT_NE(out.find("ERROR retrieving stream_s1: "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n\nRetrieved 0 of 3 waiting transfer(s).\n")) << out;
  auto ops = relay_.operations();
  ASSERT_GE(ops.size(), 5u);
  EXPECT_EQ(ops[2], "GetTransfer");
  EXPECT_EQ(relay_.requests()[2].credential(), "cred");
  auto asked = relay_.requestsOf<GetTransferRequest>(Operation::GetTransfer);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].VrelName, "bob");
  EXPECT_EQ(asked[0].TransferID, "env1");
  EXPECT_EQ(ops[3], "GetTransfer");
  EXPECT_EQ(ops[4], "GetStreamTransfer");
}

TEST_F(ReceiveCommandTest, StreamPrefixIsExact) {
  struct Case {
    std::string id;
    std::string operation;
  };
  const Case cases[] = {
      {"stream_ab12", "GetStreamTransfer"},
      {" stream_ab12 ", "GetStreamTransfer"},
      {"Stream_ab12", "GetTransfer"},
      {"stream", "GetTransfer"},
  };
  for (const auto& c : cases) {
    ReceiveRelay relay;
    relay.refuse(Operation::GetTransfer, refusal(404, "transfer_not_found"));
    relay.refuse(Operation::GetStreamTransfer, refusal(404, "transfer_not_found"));
    std::string out;
    Status st;
    out = captureStdout([&] { st = testing::runCommand(runGet, {c.id}, &relay); });
    EXPECT_FALSE(st) << c.id;
    ASSERT_EQ(relay.requests().size(), 1u) << c.id;
    EXPECT_EQ(relay.operations()[0], c.operation) << c.id;
  }
}

TEST_F(ReceiveCommandTest, GetArgumentErrorsMakeNoRequest) {
  std::string out;
  auto st = run(runGet, {"a", "b"}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "usage: vrel get [transfer-id]");
  st = run(runGet, {" \t "}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "transfer ID is required");
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(ReceiveCommandTest, GetWithNothingWaiting) {
  relay_.answer(Operation::ListTransfers, kNone);
  relay_.answer(Operation::ListStreamTransfers, kNone);
  std::string out;
  ASSERT_TRUE(run(runGet, {}, &out));
  EXPECT_EQ(out, "No waiting transfers.\n");
}

}  // namespace
}  // namespace vrel
