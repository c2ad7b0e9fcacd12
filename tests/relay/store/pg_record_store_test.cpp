// What the PostgreSQL record store adds to the shared test table: its
// schema version, sweeps taken in turn, the stored bytes the operator's
// metrics show, and the rules that must hold when two relays (here two
// stores on one database) write at the same moment.
#include <ctime>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/store/pg/pg_record_store.h"
#include "relay/pg_test_db.h"

namespace vrel::relay {
namespace {

using vrel::testing::PgTestDatabase;

// Bounds no test here comes near.
RecordStore::StartLimits roomyFor(std::int64_t account) {
  return {UsageCharge{account, 0, 0, 1 << 20}, 100, 100000};
}

class PgRecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (db_.url().empty()) GTEST_SKIP() << db_.problem();
    for (auto* store : {&a_, &b_}) {
      auto s = PgRecordStore::open(db_.url());
      ASSERT_TRUE(s) << s.error().text();
      *store = std::move(*s);
    }
  }

  std::int64_t account(const std::string& name) {
    AccountRecord a;
    a.AccountID = "acct-" + name;
    a.CredentialHash = "hash-" + name;
    a.PlanKey = "free";
    auto created = a_->createAccount(a, NameRecord{0, name, Bytes(32, 1), "kid", ""});
    EXPECT_TRUE(created && *created == RecordStore::CreateOutcome::kCreated);
    return a.RowID;
  }

  // Runs body(i, store) on n threads at once, alternating the two stores.
  template <class Body>
  void race(int n, Body body) {
    std::latch go(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        body(i, i % 2 == 0 ? *a_ : *b_);
      });
    }
    for (auto& t : threads) t.join();
  }

  PgTestDatabase db_;
  std::unique_ptr<PgRecordStore> a_, b_;
};

TEST_F(PgRecordStoreTest, NewerSchemaIsRefused) {
  ASSERT_TRUE(db_.exec("UPDATE vrel_schema SET version = 99"));
  auto opened = PgRecordStore::open(db_.url());
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().text(), ::testing::HasSubstr("schema version 99"));
}

// A database at schema version 1 (no progress times, no index on a sender's
// unfinished streams) is brought to version 2 by the next relay to start;
// its streams count as making progress from the upgrade on.
TEST_F(PgRecordStoreTest, Version1SchemaIsUpgraded) {
  std::int64_t sender = account("sender");
  StreamRecord s;
  s.TransferID = "stream_old";
  s.SenderAccount = sender;
  s.RecipientAccount = sender;
  s.ExpiresUnix = 1;  // expiry is not what this test sweeps by
  s.Files.push_back(StreamFileRecord{0, "file", 2, 1, 2});
  ASSERT_EQ(a_->startStream(s, roomyFor(sender)).value(), RecordStore::StartOutcome::kStarted);
  a_.reset();
  b_.reset();
  ASSERT_TRUE(db_.exec(
      "ALTER TABLE streams DROP COLUMN progress_unix; DROP INDEX IF EXISTS streams_by_sender; "
      "DROP INDEX IF EXISTS streams_by_progress; UPDATE vrel_schema SET version = 1"))
      << db_.problem();
  const auto before = static_cast<std::int64_t>(std::time(nullptr));

  auto store = PgRecordStore::open(db_.url());
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(db_.exec(
      "DO $$ BEGIN IF (SELECT version FROM vrel_schema) <> 2 OR (SELECT COUNT(*) FROM pg_indexes "
      "WHERE indexname IN ('streams_by_sender', 'streams_by_progress')) <> 2 THEN RAISE "
      "EXCEPTION 'not upgraded'; END IF; END $$"))
      << db_.problem();
  auto swept = (*store)->deleteExpired(0, before - 60, 10);
  ASSERT_TRUE(swept) << swept.error().text();
  EXPECT_EQ(swept->Deleted, 0);
  swept = (*store)->deleteExpired(0, static_cast<std::int64_t>(std::time(nullptr)) + 60, 10);
  ASSERT_TRUE(swept) << swept.error().text();
  EXPECT_EQ(swept->Deleted, 1);
}

TEST_F(PgRecordStoreTest, SweepsRunOnOneRelayAtATime) {
  bool inner_ran = false;
  auto outer = a_->runSweep(RecordStore::Sweep::kExpired, [&]() -> Status {
    auto inner = b_->runSweep(RecordStore::Sweep::kExpired, [&]() -> Status {
      inner_ran = true;
      return {};
    });
    EXPECT_TRUE(inner);
    EXPECT_FALSE(*inner);
    // The other sweep is not held up.
    auto other = b_->runSweep(RecordStore::Sweep::kOrphanBlobs, [] { return Status{}; });
    EXPECT_TRUE(other && *other);
    return {};
  });
  ASSERT_TRUE(outer);
  EXPECT_TRUE(*outer);
  EXPECT_FALSE(inner_ran);
  auto after = b_->runSweep(RecordStore::Sweep::kExpired, [] { return Status{}; });
  EXPECT_TRUE(after && *after);
}

TEST_F(PgRecordStoreTest, StoredBytesCountEnvelopesAndPiecesOfEveryRelay) {
  EXPECT_EQ(a_->storedBytes().value(), 0);
  std::int64_t sender = account("sender");
  EnvelopeRecord e;
  e.TransferID = "transfer";
  e.SenderAccount = sender;
  e.RecipientAccount = sender;
  e.RecipientKey = "sender";
  e.StoredBytes = 1000;
  e.BlobKey = "envelope-blob";
  std::int64_t used = 0;
  ASSERT_EQ(a_->insertEnvelope(e, UsageCharge{sender, 0, 1000, 1 << 20}, used).value(),
            RecordStore::InsertOutcome::kStored);
  StreamRecord s;
  s.TransferID = "stream_bytes";
  s.SenderAccount = sender;
  s.RecipientAccount = sender;
  s.Files.push_back(StreamFileRecord{0, "file", 2, 1, 2});
  ASSERT_EQ(b_->startStream(s, roomyFor(sender)).value(), RecordStore::StartOutcome::kStarted);
  for (int n = 0; n < 2; ++n) {
    PieceRecord p{0, n, "none", "aes-256-gcm", 1, 17, Bytes(12, 0), "piece-" + std::to_string(n)};
    ASSERT_EQ(b_->putPiece(s.RowID, p, UsageCharge{sender, 0, 17, 1 << 20}, 0)->Outcome,
              RecordStore::PieceOutcome::kStored);
  }
  // Both relays see the whole database.
  EXPECT_EQ(a_->storedBytes().value(), 1000 + 2 * 17);
  EXPECT_EQ(b_->storedBytes().value(), 1000 + 2 * 17);
}

TEST_F(PgRecordStoreTest, NameLimitHoldsAcrossRelays) {
  std::int64_t owner = account("owner");
  std::atomic<int> registered{0}, limited{0};
  race(12, [&](int i, RecordStore& store) {
    auto r = store.registerName(
        NameRecord{owner, "name-" + std::to_string(i), Bytes(32, 2), "kid", ""}, 4);
    ASSERT_TRUE(r) << r.error().text();
    if (*r == RecordStore::RegisterOutcome::kRegistered) ++registered;
    if (*r == RecordStore::RegisterOutcome::kLimit) ++limited;
  });
  EXPECT_EQ(registered.load(), 3);  // the first name counts too
  EXPECT_EQ(limited.load(), 9);
}

TEST_F(PgRecordStoreTest, YearlyVolumeHoldsAcrossRelays) {
  std::int64_t sender = account("sender");
  std::atomic<int> stored{0}, refused{0};
  race(10, [&](int i, RecordStore& store) {
    EnvelopeRecord e;
    e.TransferID = "transfer-" + std::to_string(i);
    e.SenderAccount = sender;
    e.RecipientAccount = sender;
    e.RecipientKey = "sender";
    e.BlobKey = "blob-" + std::to_string(i);
    std::int64_t used = 0;
    auto r = store.insertEnvelope(e, UsageCharge{sender, 0, 250, 1000}, used);
    ASSERT_TRUE(r) << r.error().text();
    if (*r == RecordStore::InsertOutcome::kStored) ++stored;
    if (*r == RecordStore::InsertOutcome::kOverLimit) ++refused;
  });
  EXPECT_EQ(stored.load(), 4);
  EXPECT_EQ(refused.load(), 6);
  auto acct = a_->accountByRowID(sender);
  ASSERT_TRUE(acct && *acct);
  EXPECT_EQ((*acct)->UsedBytes, 1000);
}

TEST_F(PgRecordStoreTest, PieceRacingCompletionIsEitherCountedOrRefused) {
  std::int64_t sender = account("streamer");
  constexpr int kPieces = 16;
  StreamRecord s;
  s.TransferID = "stream_race";
  s.SenderAccount = sender;
  s.RecipientAccount = sender;
  s.Files.push_back(StreamFileRecord{0, "file", kPieces, 1, kPieces});
  auto started = a_->startStream(s, roomyFor(sender));
  ASSERT_TRUE(started && *started == RecordStore::StartOutcome::kStarted);
  for (int n = 0; n < kPieces; ++n) {
    PieceRecord p{0, n, "none", "aes-256-gcm", 1, 17, Bytes(12, 0), "piece-" + std::to_string(n)};
    auto put = a_->putPiece(s.RowID, p, UsageCharge{sender, 0, 17, 1 << 20}, 0);
    ASSERT_TRUE(put && put->Outcome == RecordStore::PieceOutcome::kStored);
  }
  // A larger copy of one piece races completions on both relays.
  std::atomic<int> completed{0};
  RecordStore::PieceOutcome replaced = RecordStore::PieceOutcome::kGone;
  race(6, [&](int i, RecordStore& store) {
    if (i == 0) {
      PieceRecord p{0, 3, "none", "aes-256-gcm", 1, 30, Bytes(12, 0), "piece-3-again"};
      auto put = store.putPiece(s.RowID, p, UsageCharge{sender, 0, 30, 1 << 20}, 0);
      ASSERT_TRUE(put) << put.error().text();
      replaced = put->Outcome;
      return;
    }
    auto done = store.completeStream(s.RowID);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_NE(done->Outcome, RecordStore::CompleteOutcome::kIncomplete);
    if (done->Outcome == RecordStore::CompleteOutcome::kCompleted) ++completed;
  });
  EXPECT_EQ(completed.load(), 1);
  auto final_state = a_->completeStream(s.RowID);
  ASSERT_TRUE(final_state);
  EXPECT_EQ(final_state->Outcome, RecordStore::CompleteOutcome::kAlreadyComplete);
  // The completed size counts the new copy exactly when it was stored.
  if (replaced == RecordStore::PieceOutcome::kStored) {
    EXPECT_EQ(final_state->StoredBytes, 17 * (kPieces - 1) + 30);
  } else {
    EXPECT_EQ(replaced, RecordStore::PieceOutcome::kComplete);
    EXPECT_EQ(final_state->StoredBytes, 17 * kPieces);
  }
}

}  // namespace
}  // namespace vrel::relay
