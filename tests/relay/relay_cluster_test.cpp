// Several vrel-relay processes on loopback ports sharing one PostgreSQL
// database, with blobs in a shared directory or in the database: relays
// that start together both come up, a transfer sent through one relay is
// received through another, racing registrations of one name on two relays
// leave exactly one winner, an upload cut off by killing its relay is
// finished through the other, and every relay's metrics count the bytes
// the database holds.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/pg_test_db.h"
#include "relay/relay_test_util.h"
#include "support/test_support.h"

namespace vrel::testing {
namespace {

using ::testing::HasSubstr;

// Runs its tests against two relay processes that share one fresh PostgreSQL database, once with
// blobs in a common directory and once with blobs in the database. SetUp starts both relays at
// once with the same arguments; the tests then write through one and read, race or resume through
// the other, so a pass depends on state held in the shared store and not in one process. The
// database and blob directory are declared before the relays, so the relay objects are destroyed
// first. Without a cluster SetUp skips before a relay starts, and a_ and b_ stay empty.
class RelayClusterTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (db_.url().empty()) GTEST_SKIP() << db_.problem();
    // Both relays create the schema at the same moment; both must come up.
    std::thread other([&] { b_.emplace("", args()); });
    // Each thread fills a different optional and args() only reads, so the two constructions need
    // no lock.
    a_.emplace("", args());
    // The join has to come before b_ is read below, and before an ASSERT can return: destroying a
    // joinable std::thread ends the process.
    other.join();
    ASSERT_FALSE(a_->url().empty());
    ASSERT_FALSE(b_->url().empty());
  }

  // Both relays get identical arguments. For "dir" they share one path under blobs_; the other
  // parameter value keeps blobs in the database.
  std::vector<std::string> args() const {
    return {"--database", db_.url(), "--blobs",
            GetParam() == "dir" ? blobs_.file("blobs") : "postgresql"};
  }

  PgTestDatabase db_;
  TempDir blobs_;
  std::optional<RelayProcess> a_, b_;
};

INSTANTIATE_TEST_SUITE_P(Blobs, RelayClusterTest, ::testing::Values("dir", "postgresql"));

TEST_P(RelayClusterTest, TransferSentThroughOneRelayIsReceivedThroughAnother) {
  Profile alice(a_->url());
  Profile bob(b_->url());
  ASSERT_EQ(alice.vrel({"init", "alice"}).exit_code, 0);
  // Bob is set up through B only, so alice's sends through A succeed only if A sees what B stored.
  ASSERT_EQ(bob.vrel({"init", "bob"}).exit_code, 0);
  TempDir files;
  const std::string content = "streamed through relay A\n";
  writeWholeFile(files.file("notes.txt"), content);

  auto message = alice.vrel({"send", "bob", "-m", "hello through A"});
  ASSERT_EQ(message.exit_code, 0) << message.err;
  auto streamed = alice.vrel({"send", "bob", "-f", files.file("notes.txt")});
  ASSERT_EQ(streamed.exit_code, 0) << streamed.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(message.out, m, std::regex("Transfer ID: +(\\S+)\n")))
      << message.out;
  // The match refers into message.out and is overwritten by the next search, so the ID is copied
  // out first.
  const std::string message_id = m[1];
  ASSERT_TRUE(std::regex_search(streamed.out, m, std::regex("Transfer ID: +(\\S+)\n")))
      << streamed.out;
  const std::string stream_id = m[1];

  auto listed = bob.vrel({"list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr(message_id));
  EXPECT_THAT(listed.out, HasSubstr(stream_id));
  auto got_message = bob.vrel({"get", message_id});
  ASSERT_EQ(got_message.exit_code, 0) << got_message.err;
  EXPECT_THAT(got_message.out, HasSubstr("hello through A"));
  auto got_file = bob.vrel({"get", stream_id});
  ASSERT_EQ(got_file.exit_code, 0) << got_file.err << got_file.out;
  EXPECT_EQ(readWholeFile(bob.downloads() + "/notes.txt"), content);
  // A get without an ID finds nothing left, so the two fetches above have used up both transfers.
  EXPECT_THAT(bob.vrel({"get"}).out, HasSubstr("No waiting transfers."));
}

TEST_P(RelayClusterTest, StoredBytesMetricCountsTheSharedDatabase) {
  // The port is picked beforehand because the test has to know the metrics address before the
  // relay starts.
  int metrics_port = freePort();
  ASSERT_GT(metrics_port, 0);
  std::vector<std::string> watcher_args = args();
  watcher_args.insert(watcher_args.end(),
                      {"--metrics-listen", "127.0.0.1:" + std::to_string(metrics_port)});
  // This relay is asked for nothing but its metrics, so a count it reports must come from the
  // shared store.
  RelayProcess watcher("", watcher_args);
  RelayClient metrics("http://127.0.0.1:" + std::to_string(metrics_port));
  HTTPAnswer before = metrics.get("/metrics");
  ASSERT_EQ(before.status, 200);
  // The newline in the pattern closes the number: "0" cannot match the start of a longer value.
  EXPECT_THAT(before.body, HasSubstr("vrel_relay_stored_bytes 0\n"));

  // Stored through relay A; counted by the third relay.
  RelayClient a(a_->url());
  TestAccount alice = createAccount(a, "alice");
  createAccount(a, "bob");
  auto sent = a.call<SendTransferResponse>(
      "/v1/transfers", SendTransferRequest{alice.credential, envelopeOf("alice", "bob", "hi", {})});
  // With zero stored bytes the last check would pass on an unchanged metric.
  ASSERT_GT(sent.StoredBytes, 0);
  HTTPAnswer after = metrics.get("/metrics");
  ASSERT_EQ(after.status, 200);
  EXPECT_THAT(after.body,
              HasSubstr("vrel_relay_stored_bytes " + std::to_string(sent.StoredBytes) + "\n"));
}

TEST_P(RelayClusterTest, RacingRegistrationsOfOneNameHaveExactlyOneWinner) {
  RelayClient setup(a_->url());
  // Accounts that may hold more names (an operator command on the shared
  // database), one on each side of the race.
  TestAccount left = createAccount(setup, "left-side");
  TestAccount right = createAccount(setup, "right-side");
  ASSERT_EQ(a_->admin({"set-plan", "left-side", "pro"}).exit_code, 0);
  ASSERT_EQ(a_->admin({"set-plan", "right-side", "pro"}).exit_code, 0);

  for (int round = 0; round < 10; ++round) {
    // New accounts claiming one name, and existing accounts registering another.
    TestName first = newName("first-" + std::to_string(round));
    // The two spellings differ only in letter case, so a single winner needs a comparison that
    // ignores case across both relays. The round number keeps earlier winners out of later rounds.
    TestName second = newName("FIRST-" + std::to_string(round));
    TestName extra_left = newName("extra-" + std::to_string(round));
    TestName extra_right = newName("Extra-" + std::to_string(round));
    // Each thread writes its own slot, and the slots are read after the joins. Slots 0 and 1
    // compete for one name, 2 and 3 for the other.
    HTTPAnswer answers[4];
    std::latch go(4);
    auto race = [&](int slot, const std::string& url, auto request, const char* path) {
      RelayClient c(url);
      // The client is built before the latch, so the four threads are released together with just
      // the request left to send.
      go.arrive_and_wait();
      answers[slot] = c.post(path, request);
    };
    std::thread t[] = {
        std::thread(race, 0, a_->url(),
                    CreateFreeAccountRequest{first.name, first.public_key, first.key_id},
                    "/v1/accounts/free"),
        std::thread(race, 1, b_->url(),
                    CreateFreeAccountRequest{second.name, second.public_key, second.key_id},
                    "/v1/accounts/free"),
        std::thread(race, 2, a_->url(),
                    RegisterVrelNameRequest{left.credential, extra_left.name, extra_left.public_key,
                                            extra_left.key_id},
                    "/v1/vrel-names"),
        std::thread(race, 3, b_->url(),
                    RegisterVrelNameRequest{right.credential, extra_right.name,
                                            extra_right.public_key, extra_right.key_id},
                    "/v1/vrel-names"),
    };
    for (auto& th : t) th.join();
    for (int pair = 0; pair < 2; ++pair) {
      const HTTPAnswer& x = answers[2 * pair];
      const HTTPAnswer& y = answers[2 * pair + 1];
      // The sum of the two comparisons is 0 when both were refused and 2 when both were accepted;
      // either breaks the rule.
      EXPECT_EQ((x.status == 200) + (y.status == 200), 1)
          << "round " << round << ": " << x.body << " / " << y.body;
      const HTTPAnswer& loser = x.status == 200 ? y : x;
      EXPECT_EQ(loser.status, 409) << loser.body;
      EXPECT_EQ(loser.error.Code, "vrel_name_taken");
    }
  }
}

TEST_P(RelayClusterTest, UploadCutOffByKillingItsRelayIsFinishedThroughAnother) {
  RelayClient client(a_->url());
  TestAccount alice = createAccount(client, "alice");
  TestAccount bob = createAccount(client, "bob");
  // The file below has 262,144 * 48 - 1000 = 12,581,912 bytes, more than the 10 MiB that the Free
  // plan allows.
  ASSERT_EQ(a_->admin({"set-plan", "alice", "personal"}).exit_code, 0);
  constexpr std::int64_t kChunk = 256 * 1024;
  constexpr int kPieces = 48;
  // Taking 1000 bytes off leaves 48 pieces but makes the last one short, 261,144 bytes, so the
  // resume also covers a partial piece.
  StreamStartRequest s = streamOf(alice, "bob", {kChunk * kPieces - 1000}, kChunk);
  ASSERT_EQ(client.post("/v1/transfers/stream/start", s).status, 200);

  // SIGKILL cannot be caught, so relay A gets no chance to tidy up or to hand anything over to B.
  PieceBurst burst = uploadUntilKilled(a_->url(), s, kPieces, 8, [&] { a_->kill(SIGKILL); });

  // The sender starts again through B: the same transfer, resumed.
  RelayClient after(b_->url());
  // The request is the one A accepted, with the same transfer ID, so B must recognise it from the
  // database and not open a new transfer.
  auto resumed = after.call<StreamStartResponse>("/v1/transfers/stream/start", s);
  EXPECT_TRUE(resumed.Resuming);
  std::set<std::int64_t> held = heldPieces(after, alice.credential, s.TransferID, burst);
  finishAndReadBack(after, alice.credential, bob.credential, s, burst, held);
}

}  // namespace
}  // namespace vrel::testing
