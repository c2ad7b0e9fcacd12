// `vrel list` and `vrel get` against a scripted relay: the table layout of
// what a relay answers, which errors are translated, and where each transfer
// ID is routed.
#include <ctime>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "account/account.h"
#include "identity/identity.h"
#include "receive/delete.h"
#include "receive/get.h"
#include "receive/leftovers.h"
#include "receive/received_transfers.h"
#include "receive/list.h"
#include "storage/config.h"
#include "storage/lock.h"
#include "support/command.h"
#include "support/scripted_transport.h"
#include "support/test_support.h"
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
  // Turns the error into the reply a relay would send, so the command has to decode it from the
  // wire form like any other answer.
  void refuse(Operation op, const Error& refusal) { then(op, replyWith(refusal)); }
};

constexpr char kNone[] = "[]";

// Gives each test a configured account and one active name, bob with key k. Without an account,
// runList would stop at its hint and never reach the scripted relay.
class ReceiveCommandTest : public testing::VrelHomeTest {
 protected:
  void SetUp() override {
    VrelHomeTest::SetUp();
    // With UTC as the local zone, the expiry column shows the same hour and minute as the relay's
    // timestamps.
    setenv("TZ", "UTC", 1);  // the expiry column is local time
    tzset();
    Account account;
    // The tests look for this value again as the credential of the requests that reach the relay.
    account.AccountCredential = "cred";
    ASSERT_TRUE(saveAccount(local(), account).has_value());
    Identity bob;
    bob.Name = "bob";
    bob.KeyID = "k";
    bob.Active = true;
    ASSERT_TRUE(saveIdentities(local(), {bob}).has_value());
  }
  // Runs one command against the shared relay_ and replaces *out with what that run printed. The
  // returned status is the command's own, so callers check text and error separately.
  Status run(Status (*handler)(CommandContext&, const std::vector<std::string>&),
             const std::vector<std::string>& args, std::string* out) {
    Status st;
    *out = captureStdout([&] { st = testing::runCommand(handler, args, &relay_); });
    return st;
  }

  // Shared by all run() calls of a test: queued answers not yet used and the log of requests both
  // carry over from one run to the next.
  ReceiveRelay relay_;
};

TEST_F(ReceiveCommandTest, ListShowsBothGroupsInRelayOrder) {
  // One character more than the 40 of the ID column, to show that a long ID is printed whole and
  // pushes its row to the right instead of being cut.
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
  // The sender column is padded by characters, not bytes: the seven letters of Ünïcødé get ten
  // spaces, the five of carol twelve. 1536 bytes become 1.5 KB while 1023 stay in bytes, a missing
  // file_count prints as 0, a date without a time is shown as received, and an empty expiry
  // becomes a dash.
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
  // Envelopes are asked for first, and their rows also come first in the table.
  EXPECT_EQ(relay_.operations(),
            (std::vector<std::string>{"ListTransfers", "ListStreamTransfers"}));
  EXPECT_EQ(relay_.requests()[0].credential(), "cred");
  auto asked = relay_.requestsOf<ListTransfersRequest>(Operation::ListTransfers);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].VrelName, "bob");
}

// Answers are queued per operation, so the first run takes the first entry of each queue (no
// envelopes, one stream) and the second run takes the empty pair. The stream leaves out most
// fields, which shows what the table prints for them: a blank type, zero files, 0 B and a dash.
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

// Three runs share these queues. The first fails on the envelope list and never asks for streams,
// so three answers are needed for ListTransfers but only two for ListStreamTransfers.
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
  // The envelope list had already succeeded in this run, yet nothing was printed: no table appears
  // unless both lists arrive.
  EXPECT_EQ(out, "");
  // get without an ID: the streaming list failure gains context.
  st = run(runGet, {}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "list streaming transfers: relay says gone");
  // One request from the first run, then two from each of the others.
  EXPECT_EQ(relay_.operations(),
            (std::vector<std::string>{"ListTransfers", "ListTransfers", "ListStreamTransfers",
                                      "ListTransfers", "ListStreamTransfers"}));
}

TEST_F(ReceiveCommandTest, GetAllReportsEachFailureAndThenFails) {
  // Two envelopes and a stream, each refused in a different way, so that a failure of one kind
  // must not stop the transfers after it.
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
  // Only the start of the stream's line is checked; the wording of the cause is left open.
  EXPECT_NE(out.find("ERROR retrieving stream_s1: "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n\nRetrieved 0 of 3 waiting transfer(s).\n")) << out;
  auto ops = relay_.operations();
  // Two lists and one request for each of the three transfers. Requests beyond these five are
  // allowed, and only the first five are checked by position.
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

// Routing depends on the exact, lower-case prefix stream_ with its underscore, looked at after
// surrounding blanks are trimmed. Anything else is asked for as an envelope.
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
    // A new relay for each case keeps the count of requests at one. Both lookups are refused, so
    // whichever way the ID is routed the command ends after its first request, and the logged
    // operation shows the choice.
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
  // An ID of blanks only is an error and is not treated like a missing ID, which would make get
  // fetch everything that is waiting.
  st = run(runGet, {" \t "}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "transfer ID is required");
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(ReceiveCommandTest, GetWithNothingWaiting) {
  relay_.answer(Operation::ListTransfers, kNone);
  relay_.answer(Operation::ListStreamTransfers, kNone);
  std::string out;
  // Nothing waiting counts as success, unlike the run above where transfers were waiting and none
  // could be retrieved.
  ASSERT_TRUE(run(runGet, {}, &out));
  EXPECT_EQ(out, "No waiting transfers.\n");
}

// `vrel delete`: the relay's copy must be addressed to one of your names
// (and keys) before it is deleted (envelope) or acknowledged (stream); a
// stream's partial files go with it; the ID is recorded, so a relay that
// serves it again is answered like a replay.
TEST_F(ReceiveCommandTest, DeleteDiscardsOnlyWhatIsAddressedToYou) {
  const std::string envelope_id(32, 'a');
  const std::string stream_id = "stream_BBBBBBBBBBBBBBBBBBBBBB";
  // The configured download directory, where delete looks for the partial files of a stream.
  const std::string downloads = dir_.path() + "/downloads";
  writeConfig("http://127.0.0.1:1", downloads);
  // Doubled braces are how fmt writes a literal brace. Recipient and key vary separately because a
  // matching name with a different key must be refused as well.
  auto envelope = [&](const std::string& recipient, const std::string& key_id) {
    return fmt::format(R"({{"version":"1","transfer_id":"{}","type":"message","sender":"alice",)"
                       R"("recipient":"{}","recipient_key_id":"{}"}})",
                       envelope_id, recipient, key_id);
  };
  // The key is always bob's own here, so only the recipient decides whether a stream may be
  // deleted.
  auto stream = [&](const std::string& recipient) {
    return fmt::format(R"({{"transfer_id":"{}","version":"1","sender":"alice","recipient":"{}",)"
                       R"("recipient_key_id":"k","files":[{{"file_id":"{}-file-001"}}]}})",
                       stream_id, recipient, stream_id);
  };
  struct Case {
    std::string name;
    std::string id;
    std::function<void(ReceiveRelay&)> serve;
    std::string error;              // empty: deleted
    std::vector<std::string> told;  // the relay operations after the lookup
  } cases[] = {
      {"envelope",
       envelope_id,
       [&](ReceiveRelay& r) {
         // The capital letter is deliberate: the recipient matches bob regardless of case, and
         // both the message and the delete request below use the configured spelling.
         r.answer(Operation::GetTransfer, envelope("Bob", "k"));
         r.answer(Operation::DeleteTransfer, "{}");
       },
       "",
       {"GetTransfer", "DeleteTransfer"}},
      {"stream",
       stream_id,
       [&](ReceiveRelay& r) {
         r.answer(Operation::GetStreamTransfer, stream("bob"));
         // A stream is discarded by acknowledging it, and the relay gets no DeleteTransfer for it.
         r.answer(Operation::AcknowledgeStreamTransfer, "{}");
       },
       "",
       {"GetStreamTransfer", "AcknowledgeStreamTransfer"}},
      {"unknown ID",
       envelope_id,
       [&](ReceiveRelay& r) {
         r.refuse(Operation::GetTransfer, refusal(404, "transfer_not_found"));
       },
       "transfer was not found or has expired",
       {"GetTransfer"}},
      {"unknown stream",
       stream_id,
       [&](ReceiveRelay& r) {
         r.refuse(Operation::GetStreamTransfer, refusal(404, "transfer_not_found"));
       },
       "transfer was not found or has expired",
       {"GetStreamTransfer"}},
      {"someone else's envelope",
       envelope_id,
       [&](ReceiveRelay& r) { r.answer(Operation::GetTransfer, envelope("carol", "k")); },
       "transfer " + envelope_id +
           " is addressed to \"carol\", not to one of your names; nothing was deleted",
       {"GetTransfer"}},
      {"your name, another key",
       envelope_id,
       [&](ReceiveRelay& r) { r.answer(Operation::GetTransfer, envelope("bob", "other")); },
       "transfer " + envelope_id +
           " is addressed to \"bob\", not to one of your names; nothing was deleted",
       {"GetTransfer"}},
      {"someone else's stream",
       stream_id,
       [&](ReceiveRelay& r) { r.answer(Operation::GetStreamTransfer, stream("carol")); },
       "transfer " + stream_id +
           " is addressed to \"carol\", not to one of your names; nothing was deleted",
       {"GetStreamTransfer"}},
  };
  // Every case starts from the same state: no record of earlier deletions, and one partial file of
  // the stream.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same two IDs, so a deletion recorded by one case would otherwise still
    // be there in the next and upset the check of the record.
    forgetReceivedTransfers();
    std::filesystem::remove_all(downloads);
    std::filesystem::create_directories(downloads);
    // Written for the envelope cases too, so that deleting an envelope is shown to leave a
    // stream's files alone.
    const std::string part = partialFilePath(downloads, stream_id, stream_id + "-file-001");
    testing::writeWholeFile(part, "0123");
    ReceiveRelay relay;
    c.serve(relay);
    std::string out;
    Status st;
    out = testing::captureStdout(
        [&] { st = testing::runCommand(runDelete, {"  " + c.id + " "}, &relay); });
    // The full sequence is compared, the lookup included. In the failing cases it is the only
    // request, so the relay was never told to discard anything.
    EXPECT_EQ(relay.operations(), c.told);
    // Two levels: the outer value says that the record could be read, the inner one whether it has
    // an entry for this ID.
    auto seen = findReceivedTransfer(local(), c.id);
    ASSERT_TRUE(seen);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      ASSERT_TRUE(*seen);
      // The entry is marked as deleted, which sets it apart from a transfer that was received.
      EXPECT_TRUE((*seen)->Deleted);
      const bool is_stream = c.id == stream_id;
      EXPECT_EQ(out, "Deleted transfer " + c.id + " for bob.\n" +
                         (is_stream ? "Removed 1 partial file(s) from " + downloads + ".\n" : ""));
      // The partial file goes only with its own stream.
      EXPECT_EQ(std::filesystem::exists(part), !is_stream);
      // The lock must not stay behind as a leftover of its own once the command is done.
      EXPECT_FALSE(std::filesystem::exists(transferLockPath(downloads, stream_id)));
      if (!is_stream) {
        auto del = relay.requestsOf<DeleteTransferRequest>(Operation::DeleteTransfer);
        ASSERT_EQ(del.size(), 1u);
        EXPECT_EQ(del[0].VrelName, "bob");
        EXPECT_EQ(del[0].TransferID, envelope_id);
      }
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      // A refused delete leaves no entry, so the ID is not taken for one already dealt with.
      EXPECT_FALSE(*seen);
      EXPECT_EQ(out, "");
      EXPECT_TRUE(std::filesystem::exists(part));
    }
  }
}

TEST_F(ReceiveCommandTest, DeleteUsageAndAStreamBeingReceived) {
  std::string out;
  EXPECT_EQ(run(runDelete, {}, &out).error().text(), "usage: vrel delete <transfer-id>");
  EXPECT_EQ(run(runDelete, {"a", "b"}, &out).error().text(), "usage: vrel delete <transfer-id>");
  EXPECT_EQ(run(runDelete, {" "}, &out).error().text(), "transfer ID is required");
  // One check covers all three runs above, because they share relay_.
  EXPECT_TRUE(relay_.requests().empty());

  const std::string downloads = dir_.path() + "/downloads";
  writeConfig("http://127.0.0.1:1", downloads);
  std::filesystem::create_directories(downloads);
  const std::string id = "stream_CCCCCCCCCCCCCCCCCCCCCC";
  relay_.answer(Operation::GetStreamTransfer,
                R"({"transfer_id":")" + id + R"(","sender":"alice","recipient":"bob"})");
  // Plays the other vrel process. The lock lives until the end of the test, so delete finds it
  // taken.
  auto held = ExclusiveFileLock::tryAcquire(transferLockPath(downloads, id));
  ASSERT_TRUE(held && *held);
  auto st = run(runDelete, {id}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "transfer " + id + " is being received by another vrel process");
  // The lookup was made but no acknowledgement followed, so the transfer stays on the relay for
  // whoever is receiving it.
  EXPECT_EQ(relay_.operations(), std::vector<std::string>{"GetStreamTransfer"});
}

}  // namespace
}  // namespace vrel
