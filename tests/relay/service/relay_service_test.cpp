// The relay's rules that depend on time, and its housekeeping, driven
// through RelayService with a clock the test moves, on each real backend:
// SQLite with files, PostgreSQL with files, PostgreSQL alone, and the
// in-process relay's SQLite in memory with blobs in memory.
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/store/file_blob_store.h"
#include "relay/store/memory_blob_store.h"
#include "relay/store/pg/pg_blob_store.h"
#include "relay/store/pg/pg_record_store.h"
#include "relay/pg_test_db.h"
#include "relay/service/relay_service.h"
#include "relay/relay_test_util.h"
#include "relay/store/sqlite/sqlite_record_store.h"
#include "support/test_support.h"

namespace vrel::relay {
namespace {

using vrel::testing::envelopeOf;
using vrel::testing::newName;
using vrel::testing::PgTestDatabase;
using vrel::testing::pieceOf;
using vrel::testing::streamOf;
using vrel::testing::TempDir;
using vrel::testing::TestAccount;
using vrel::testing::timeFromNow;

namespace fs = std::filesystem;

constexpr std::int64_t kDay = 86400;

enum class Backend { kSQLite, kPostgresFiles, kPostgres, kMemory };

const char* nameOf(Backend b) {
  switch (b) {
    case Backend::kSQLite:
      return "SQLite";
    case Backend::kPostgresFiles:
      return "PostgresFiles";
    case Backend::kPostgres:
      return "Postgres";
    case Backend::kMemory:
      return "Memory";
  }
  return "";
}

// Names the backend in test names and in ctest's listing.
void PrintTo(Backend b, std::ostream* os) { *os << nameOf(b); }
std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return nameOf(info.param);
}

class RelayServiceTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kSQLite || GetParam() == Backend::kMemory) {
      auto records = GetParam() == Backend::kMemory
                         ? SQLiteRecordStore::openInMemory()
                         : SQLiteRecordStore::open(dir_.file("relay.db"));
      ASSERT_TRUE(records) << records.error().text();
      records_ = std::move(*records);
    } else {
      if (db_.url().empty()) GTEST_SKIP() << db_.problem();
      auto records = PgRecordStore::open(db_.url());
      ASSERT_TRUE(records) << records.error().text();
      records_ = std::move(*records);
    }
    if (GetParam() == Backend::kMemory) {
      blobs_ = std::make_unique<MemoryBlobStore>();
    } else if (GetParam() == Backend::kPostgres) {
      auto blobs = PgBlobStore::open(db_.url());
      ASSERT_TRUE(blobs) << blobs.error().text();
      blobs_ = std::move(*blobs);
    } else {
      auto blobs = FileBlobStore::open(dir_.file("blobs"));
      ASSERT_TRUE(blobs) << blobs.error().text();
      blobs_ = std::move(*blobs);
    }
    service_ = std::make_unique<RelayService>(*records_, *blobs_, [this] { return now_; });
  }

  TestAccount account(const std::string& name) {
    testing::TestName n = newName(name);
    auto r = service_->createFreeAccount(CreateFreeAccountRequest{n.name, n.public_key, n.key_id});
    EXPECT_TRUE(r) << (r ? "" : r.error().Message);
    return TestAccount{r ? r->AccountCredential : "", n};
  }

  // Blobs held: files under blobs/ (temporaries too), or database or
  // memory entries.
  int blobFiles() {
    int n = 0;
    if (GetParam() == Backend::kPostgres || GetParam() == Backend::kMemory) {
      EXPECT_TRUE(blobs_->forEach([&](const std::string&, std::int64_t) { ++n; }));
      return n;
    }
    for (const auto& e : fs::recursive_directory_iterator(dir_.file("blobs")))
      n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  // Envelopes and streams are stamped with the real time; the service's
  // clock starts there too.
  std::int64_t now_ = static_cast<std::int64_t>(std::time(nullptr));
  TempDir dir_;
  PgTestDatabase db_{GetParam() == Backend::kPostgresFiles || GetParam() == Backend::kPostgres};
  std::unique_ptr<RecordStore> records_;
  std::unique_ptr<BlobStore> blobs_;
  std::unique_ptr<RelayService> service_;
};

TEST_P(RelayServiceTest, ExpiredTransfersVanishAndTheirStorageIsReclaimed) {
  TestAccount alice = account("alice");
  TestAccount bob = account("bob");
  TransferEnvelope env = envelopeOf("alice", "bob", "soon gone", {100});
  ASSERT_TRUE(service_->sendTransfer(SendTransferRequest{alice.credential, env}));
  StreamStartRequest done = streamOf(alice, "bob", {100}, 1024);
  ASSERT_TRUE(service_->startStream(done));
  ASSERT_TRUE(service_->storeChunk(pieceOf(done, 0, 0)));
  ASSERT_TRUE(service_->completeStream(StreamTransferRequest{alice.credential, done.TransferID}));
  // An upload that was never finished expires too.
  StreamStartRequest abandoned = streamOf(alice, "bob", {3000}, 1024);
  ASSERT_TRUE(service_->startStream(abandoned));
  ASSERT_TRUE(service_->storeChunk(pieceOf(abandoned, 0, 1)));
  EXPECT_EQ(blobFiles(), 3);

  // Still there one second before the expiry.
  now_ += kDay - 60;
  EXPECT_EQ(service_->listTransfers(ListTransfersRequest{bob.credential, "bob"})->size(), 1u);
  EXPECT_EQ(service_->listStreams(StreamListRequest{bob.credential, "bob"})->size(), 1u);
  ASSERT_EQ(service_->sweepExpired().value(), 0);

  now_ += 120;
  EXPECT_TRUE(service_->listTransfers(ListTransfersRequest{bob.credential, "bob"})->empty());
  EXPECT_TRUE(service_->listStreams(StreamListRequest{bob.credential, "bob"})->empty());
  auto get = service_->getTransfer(GetTransferRequest{bob.credential, "bob", env.TransferID});
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Code, "transfer_not_found");
  EXPECT_EQ(get.error().HTTPStatus, 410);
  auto meta = service_->getStream(StreamTransferRequest{bob.credential, done.TransferID});
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().Code, "transfer_not_found");
  auto piece = service_->storeChunk(pieceOf(abandoned, 0, 0));
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error().Code, "transfer_not_found");
  EXPECT_EQ(blobFiles(), 3);  // the refused piece left nothing behind

  EXPECT_EQ(service_->sweepExpired().value(), 3);
  EXPECT_EQ(blobFiles(), 0);
  auto status =
      service_->streamStatus(StreamTransferRequest{alice.credential, abandoned.TransferID});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().HTTPStatus, 404);
  EXPECT_EQ(service_->sweepExpired().value(), 0);
}

// An upload that stores no piece for a day is swept long before it would
// expire, with its pieces; one that keeps making progress, and a finished
// one, stay.
TEST_P(RelayServiceTest, UnfinishedUploadsIdleForADayAreSweptEarly) {
  TestAccount alice = account("alice");
  TestAccount bob = account("bob");
  auto started = [&](std::vector<std::int64_t> sizes) {
    StreamStartRequest s = streamOf(alice, "bob", sizes, 1024);
    s.ExpiresAt = timeFromNow(7 * kDay);
    EXPECT_TRUE(service_->startStream(s));
    return s;
  };
  StreamStartRequest idle = started({3000});
  StreamStartRequest empty = started({3000});
  StreamStartRequest busy = started({3000});
  StreamStartRequest done = started({100});
  ASSERT_TRUE(service_->storeChunk(pieceOf(idle, 0, 0)));
  ASSERT_TRUE(service_->storeChunk(pieceOf(busy, 0, 0)));
  ASSERT_TRUE(service_->storeChunk(pieceOf(done, 0, 0)));
  ASSERT_TRUE(service_->completeStream(StreamTransferRequest{alice.credential, done.TransferID}));

  now_ += kDay - 60;
  ASSERT_TRUE(service_->storeChunk(pieceOf(busy, 0, 1)));
  // A repeated start is no progress.
  ASSERT_TRUE(service_->startStream(idle));
  EXPECT_EQ(service_->sweepExpired().value(), 0);
  EXPECT_EQ(blobFiles(), 4);

  now_ += 120;
  EXPECT_EQ(service_->sweepExpired().value(), 2);
  EXPECT_EQ(blobFiles(), 3);
  for (const auto* gone : {&idle, &empty}) {
    auto status = service_->streamStatus(StreamTransferRequest{alice.credential, gone->TransferID});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().HTTPStatus, 404);
  }
  EXPECT_TRUE(service_->storeChunk(pieceOf(busy, 0, 2)));
  EXPECT_EQ(service_->listStreams(StreamListRequest{bob.credential, "bob"})->size(), 1u);
  // The busy one goes a day after its last piece.
  now_ += kDay;
  EXPECT_EQ(service_->sweepExpired().value(), 1);
  EXPECT_EQ(service_->listStreams(StreamListRequest{bob.credential, "bob"})->size(), 1u);
}

TEST_P(RelayServiceTest, UsageCountsPerYearOfTheAccount) {
  TestAccount alice = account("alice");
  account("bob");
  auto entitlement = service_->accountStatus(AccountStatusRequest{alice.credential});
  ASSERT_TRUE(entitlement);
  std::int64_t limit = entitlement->AnnualTransferBytes;
  auto owner = records_->findName("alice");
  ASSERT_TRUE(owner && *owner);
  ASSERT_TRUE(records_->setUsage((*owner)->AccountRowID, now_, limit));

  auto refused = service_->sendTransfer(
      SendTransferRequest{alice.credential, envelopeOf("alice", "bob", "x", {})});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, "annual_transfer_limit");

  // A year on, the allowance is fresh. (Envelope times are real; only the
  // relay's clock moves, so the lifetime check is measured against it.)
  now_ += 365 * kDay;
  EXPECT_EQ(service_->accountStatus(AccountStatusRequest{alice.credential})->TransferUsedBytes, 0);
  TransferEnvelope env = envelopeOf("alice", "bob", "x", {});
  env.ExpiresAt = formatRFC3339UTC(static_cast<std::time_t>(now_ + kDay));
  auto sent = service_->sendTransfer(SendTransferRequest{alice.credential, env});
  ASSERT_TRUE(sent) << sent.error().Message;
  EXPECT_EQ(sent->AnnualTransferUsedBytes, sent->StoredBytes);
  EXPECT_EQ(service_->accountStatus(AccountStatusRequest{alice.credential})->TransferUsedBytes,
            sent->StoredBytes);
}

// Stream starts cost what their records take: the manifest is charged to
// the sender's volume, and a sender's unfinished streams and the files they
// announce are bounded. A paid plan still sends a tree of 10,000 files.
TEST_P(RelayServiceTest, StreamStartsAreChargedAndUnfinishedOnesBounded) {
  TestAccount alice = account("alice");
  account("bob");
  auto used = [&](const TestAccount& a) {
    return service_->accountStatus(AccountStatusRequest{a.credential})->TransferUsedBytes;
  };
  const RelayLimits limits;
  const std::vector<std::int64_t> empty_files(3000, 0);
  int started = 0;
  std::optional<RelayError> refusal;
  for (int i = 0; i < 10 && !refusal; ++i) {
    StreamStartRequest s = streamOf(alice, "bob", empty_files, 1024);
    std::int64_t before = used(alice);
    auto r = service_->startStream(s);
    if (!r) {
      refusal = r.error();
      EXPECT_EQ(used(alice), before) << "a refused start is not charged";
      break;
    }
    ++started;
    // At least the manifest's bytes, though no file holds a byte.
    EXPECT_GT(used(alice) - before, static_cast<std::int64_t>(encodeJSON(s).size()) / 2);
  }
  EXPECT_EQ(started, limits.FreeOpenFiles / 3000);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->HTTPStatus, 429);
  EXPECT_EQ(refusal->Code, "rate_limited");
  // A start that fits what is left still goes through.
  StreamStartRequest small = streamOf(alice, "bob", {10}, 1024);
  EXPECT_TRUE(service_->startStream(small));

  // A paid plan: one tree of MaxFiles files.
  TestAccount carol = account("carol");
  auto owner = records_->findName("carol");
  ASSERT_TRUE(owner && *owner);
  auto acct = records_->accountByRowID((*owner)->AccountRowID);
  ASSERT_TRUE(acct && *acct);
  AccountRecord paid = **acct;
  paid.PlanKey = "business";
  ASSERT_TRUE(records_->updateAccountTerms(paid));
  StreamStartRequest tree =
      streamOf(carol, "bob", std::vector<std::int64_t>(limits.MaxFiles, 1), 1024);
  auto r = service_->startStream(tree);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_GT(used(carol), 0);
}

TEST_P(RelayServiceTest, AccountExpiresWhenItsValidityEnds) {
  TestAccount alice = account("alice");
  auto owner = records_->findName("alice");
  ASSERT_TRUE(owner && *owner);
  auto acct = records_->accountByRowID((*owner)->AccountRowID);
  ASSERT_TRUE(acct && *acct);
  AccountRecord a = **acct;
  a.ValidThrough = formatRFC3339UTC(static_cast<std::time_t>(now_ + 10));
  ASSERT_TRUE(records_->updateAccountTerms(a));

  EXPECT_TRUE(service_->listTransfers(ListTransfersRequest{alice.credential, "alice"}));
  now_ += 10;
  auto refused = service_->listTransfers(ListTransfersRequest{alice.credential, "alice"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, "account_expired");
  auto status = service_->accountStatus(AccountStatusRequest{alice.credential});
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Active);
}

TEST_P(RelayServiceTest, OrphanSweepRemovesOnlyUnreferencedOldBlobs) {
  TestAccount alice = account("alice");
  account("bob");
  ASSERT_TRUE(service_->sendTransfer(
      SendTransferRequest{alice.credential, envelopeOf("alice", "bob", "kept", {})}));
  auto orphan = newBlobKey();
  ASSERT_TRUE(orphan);
  ASSERT_TRUE(blobs_->put(*orphan, "left by a crash"));
  EXPECT_EQ(blobFiles(), 2);

  // A young blob may belong to a request still in flight.
  EXPECT_EQ(service_->sweepOrphanBlobs(3600).value(), 0);
  EXPECT_EQ(blobFiles(), 2);
  EXPECT_EQ(service_->sweepOrphanBlobs(0).value(), 1);
  EXPECT_EQ(blobFiles(), 1);
  EXPECT_TRUE(blobs_->get(*orphan).error().isNotFound());
}

// The sender's manifest signature is kept with the stream and handed to the
// recipient; a stream started without one (by a client that does not sign,
// or before the relay knew the member) is returned without one.
TEST_P(RelayServiceTest, ManifestSignatureIsKeptAndReturned) {
  TestAccount alice = account("alice");
  TestAccount bob = account("bob");
  StreamStartRequest signed_start = streamOf(alice, "bob", {100}, 1024);
  signed_start.ManifestSignature = Bytes(32, 0x5a);
  StreamStartRequest unsigned_start = streamOf(alice, "bob", {100}, 1024);
  for (const StreamStartRequest* s : {&signed_start, &unsigned_start}) {
    ASSERT_TRUE(service_->startStream(*s));
    ASSERT_TRUE(service_->storeChunk(pieceOf(*s, 0, 0)));
    ASSERT_TRUE(service_->completeStream(StreamTransferRequest{alice.credential, s->TransferID}));
  }
  // A repeated start must announce the same manifest, signature included.
  auto again = service_->startStream(signed_start);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Resuming);
  StreamStartRequest resigned = signed_start;
  resigned.ManifestSignature[0] ^= 1;
  auto conflict = service_->startStream(resigned);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Code, "conflict");

  auto meta = service_->getStream(StreamTransferRequest{bob.credential, signed_start.TransferID});
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->ManifestSignature, signed_start.ManifestSignature);
  meta = service_->getStream(StreamTransferRequest{bob.credential, unsigned_start.TransferID});
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->ManifestSignature.empty());
  EXPECT_EQ(encodeJSON(*meta).find("manifest_signature"), std::string::npos);
  // An upload begun unsigned may be resumed by a sender that signs; its
  // record stays unsigned.
  StreamStartRequest signed_late = unsigned_start;
  signed_late.ManifestSignature = Bytes(32, 0x33);
  auto late = service_->startStream(signed_late);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->Resuming);
  meta = service_->getStream(StreamTransferRequest{bob.credential, unsigned_start.TransferID});
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->ManifestSignature.empty());

  StreamStartRequest huge = streamOf(alice, "bob", {100}, 1024);
  huge.ManifestSignature = Bytes(4097, 1);
  auto refused = service_->startStream(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().HTTPStatus, 400);
}

// Clients with a window send the pieces of one transfer side by side: each
// piece is recorded once, a piece sent twice at once is kept once and
// charged once, and the stream's answers offer the window.
TEST_P(RelayServiceTest, PiecesOfOneTransferSideBySide) {
  TestAccount alice = account("alice");
  TestAccount bob = account("bob");
  constexpr int kPieces = 12;
  StreamStartRequest s = streamOf(alice, "bob", {kPieces * 1024}, 1024);
  auto started = service_->startStream(s);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->PieceWindow, RelayLimits{}.PieceWindow);
  auto used = [&] {
    return service_->accountStatus(AccountStatusRequest{alice.credential})->TransferUsedBytes;
  };
  const std::int64_t before = used();
  std::vector<StreamChunkRequest> pieces;
  for (int n = 0; n < kPieces; ++n) pieces.push_back(pieceOf(s, 0, n));
  // Piece 5 goes twice, from two threads; the later one stays.
  pieces.push_back(pieceOf(s, 0, 5));
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < static_cast<int>(pieces.size());) {
        if (!service_->storeChunk(pieces[static_cast<std::size_t>(i)])) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto status = service_->streamStatus(StreamTransferRequest{alice.credential, s.TransferID});
  ASSERT_TRUE(status);
  ASSERT_EQ(status->Files.size(), 1u);
  EXPECT_EQ(status->Files[0].ReceivedChunks, kPieces);
  ASSERT_EQ(status->Files[0].ReceivedRanges.size(), 1u);
  EXPECT_EQ(status->Files[0].ReceivedRanges[0].First, 0);
  EXPECT_EQ(status->Files[0].ReceivedRanges[0].Last, kPieces - 1);
  EXPECT_EQ(used() - before, kPieces * (1024 + 16)) << "each piece charged once";
  ASSERT_TRUE(service_->completeStream(StreamTransferRequest{alice.credential, s.TransferID}));
  auto meta = service_->getStream(StreamTransferRequest{bob.credential, s.TransferID});
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->PieceWindow, RelayLimits{}.PieceWindow);
  auto five =
      service_->getChunk(StreamChunkGetRequest{bob.credential, s.TransferID, s.Files[0].FileID, 5});
  ASSERT_TRUE(five);
  const Bytes& first = pieces[5].Chunk.Payload.CipherText;
  const Bytes& second = pieces[kPieces].Chunk.Payload.CipherText;
  EXPECT_TRUE(five->Payload.CipherText == first || five->Payload.CipherText == second);
  EXPECT_EQ(blobFiles(), kPieces) << "the replaced copy of piece 5 is gone";
}

INSTANTIATE_TEST_SUITE_P(Backends, RelayServiceTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgresFiles,
                                           Backend::kPostgres, Backend::kMemory),
                         backendName);

TEST(RelayPlansTest, UsagePeriodsAreWholeYearsFromValidity) {
  const std::int64_t from = 1'700'000'000;
  EXPECT_EQ(usagePeriodStart(from, from - 5), from);
  EXPECT_EQ(usagePeriodStart(from, from), from);
  EXPECT_EQ(usagePeriodStart(from, from + 365 * kDay - 1), from);
  EXPECT_EQ(usagePeriodStart(from, from + 365 * kDay), from + 365 * kDay);
  EXPECT_EQ(usagePeriodStart(from, from + 3 * 365 * kDay + 7), from + 3 * 365 * kDay);
}

}  // namespace
}  // namespace vrel::relay
