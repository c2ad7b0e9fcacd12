// The streaming upload against the in-process relay: what goes on the wire,
// which pieces are skipped, and what a failure leaves behind.
#include "send/stream_send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/text.h"
#include "crypto/identity_keys.h"
#include "crypto/key_wrap.h"
#include "crypto/payload_cipher.h"
#include "crypto/sha256.h"
#include "transfer/stream_piece.h"
#include "send/send_sources.h"
#include "send/stream_state.h"
#include "transfer/envelope.h"
#include "transfer/manifest_signature.h"
#include "transfer/sealing.h"
#include "support/concurrency_gauge.h"
#include "support/in_process_relay.h"
#include "support/test_support.h"
#include "support/vrel_home.h"
#include "wire/transfers.h"

namespace vrel {
namespace {

void ignoreWarnings(std::string_view) {}

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vrel::testing::ConcurrencyGauge;
using vrel::testing::errorReply;
using vrel::testing::InProcessRelay;
using vrel::testing::jsonReply;
using vrel::testing::ScriptedReply;
using vrel::testing::ScriptedRequest;
using vrel::testing::TempDir;
using vrel::testing::writeWholeFile;
using wire::Operation;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr char kEmptySHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SentPiece {
  std::string file_id;
  std::int64_t number;
  std::int64_t original_size;
};

class StreamSendTest : public testing::VrelHomeTest {
 protected:
  void SetUp() override {
    VrelHomeTest::SetUp();
    sender_.Name = "alice";
    sender_.PublicKey = alice_.public_key;
    sender_.PrivateKey = alice_.private_key;
    sender_.KeyID = alice_.key_id;
    recipient_.VrelName = "bob";
    recipient_.PublicKey = bob_.public_key;
    recipient_.KeyID = bob_.key_id;
    account_.AccountCredential = relay_.signUp("alice", alice_.public_key, alice_.key_id);
    relay_.signUp("bob", bob_.public_key, bob_.key_id);
    // The files below pass the free plan's largest file.
    relay_.setPlan("alice", "pro");

    // The relay answers; the test watches what it was sent and may answer
    // a piece or the completion itself.
    relay_.intercept(Operation::StartStreamTransfer, [this](const ScriptedRequest& r) {
      std::lock_guard<std::mutex> lock(mu_);
      starts_.push_back(r.as<StreamStartRequest>());
      return std::optional<ScriptedReply>();
    });
    // Pieces in either form (binary ones when a test has the relay offer
    // them).
    for (Operation op : {Operation::StoreStreamChunk, Operation::StoreStreamChunkBinary}) {
      relay_.intercept(op, [this](const ScriptedRequest& r) {
        auto req = r.as<StreamChunkRequest>();
        std::lock_guard<std::mutex> lock(mu_);
        chunks_.push_back(req);
        if (on_chunk_) on_chunk_(req);
        if (chunk_answer_) return chunk_answer_(req);
        return chunk_reply_;
      });
    }
    relay_.intercept(Operation::CompleteStreamTransfer, [this](const ScriptedRequest&) {
      std::lock_guard<std::mutex> lock(mu_);
      ++completes_;
      return complete_reply_;
    });
  }

  Status send(const std::vector<std::string>& files, int ttl = 7) {
    return send(plainSources(files), ttl);
  }
  Status send(const StreamSources& sources, int ttl = 7) {
    const Relay client{*via_, account_.AccountCredential, connect_};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    CommandContext ctx(testing::userDirsOfProcess());
    Status st = sendStreamFiles(ctx, client, "bob", sources, ttl, account_, sender_, recipient_);
    err_ = ::testing::internal::GetCapturedStderr();
    out_ = ::testing::internal::GetCapturedStdout();
    return st;
  }
  // The -f arguments expanded as the send command expands them; the
  // warnings land in collect_err_.
  StreamSources collect(const std::vector<std::string>& typed) {
    collect_err_.clear();
    auto sources =
        collectSendSources(typed, [this](std::string_view line) { collect_err_.append(line); });
    EXPECT_TRUE(sources) << sources.error().text();
    return sources ? *sources : StreamSources{};
  }

  std::vector<SentPiece> pieces() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<SentPiece> out;
    for (const auto& c : chunks_) {
      out.push_back({c.Chunk.FileID, c.Chunk.ChunkNumber, c.Chunk.Payload.OriginalSize});
    }
    return out;
  }

  std::string statePath(const std::vector<std::string>& files) {
    auto p = streamSendStatePath(local(), "alice", "bob", files);
    EXPECT_TRUE(p);
    return p ? *p : "";
  }

  std::string sparse(const std::string& name, std::int64_t size) {
    std::string path = dir_.file(name);
    writeWholeFile(path, "");
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
    return path;
  }

  InProcessRelay relay_;
  IdentityKeyPair alice_ = *generateIdentityKeyPair();
  IdentityKeyPair bob_ = *generateIdentityKeyPair();
  Identity sender_;
  PublicIdentity recipient_;
  Account account_;

  std::mutex mu_;
  std::vector<StreamStartRequest> starts_;
  std::vector<StreamChunkRequest> chunks_;
  std::function<void(const StreamChunkRequest&)> on_chunk_;
  std::optional<ScriptedReply> chunk_reply_;  // set: answers every piece
  // set: answers a piece (nothing: the relay does)
  std::function<std::optional<ScriptedReply>(const StreamChunkRequest&)> chunk_answer_;
  // The road to the relay, and how to open more connections (none: one).
  Transport* via_ = &relay_;
  TransportFactory connect_;
  std::optional<ScriptedReply> complete_reply_;  // set: answers the completion
  int completes_ = 0;
  std::string out_;
  std::string err_;
  std::string collect_err_;
};

TEST_F(StreamSendTest, ThreeFilesAtThePieceBoundaries) {
  std::string empty = dir_.file("e.txt");
  writeWholeFile(empty, "");
  std::string exact = sparse("x.bin", 8 * kMiB);
  std::string over = sparse("y.bin", 8 * kMiB + 1);
  ASSERT_TRUE(send({empty, exact, over})) << out_;

  ASSERT_EQ(starts_.size(), 1u);
  const StreamStartRequest& start = starts_[0];
  const std::string& id = start.TransferID;
  EXPECT_EQ(id.size(), 29u);
  EXPECT_TRUE(std::regex_match(id, std::regex("stream_[A-Za-z0-9_-]{22}"))) << id;
  EXPECT_EQ(start.AccountCredential, account_.AccountCredential);
  EXPECT_EQ(start.Version, "1");
  EXPECT_EQ(start.Sender, "alice");
  EXPECT_EQ(start.Recipient, "bob");
  EXPECT_EQ(start.SenderKeyID, alice_.key_id);
  EXPECT_EQ(start.RecipientKeyID, bob_.key_id);
  // The recipient unwraps with the transfer's associated data, and the key
  // checks the signed manifest.
  auto key = unwrapTransferKey(start.WrappedTransferKey, bob_.private_key, alice_.public_key,
                               transferAAD("1", id, "alice", "bob"));
  ASSERT_TRUE(key);
  auto check = checkManifest(streamManifest(start), start.ManifestSignature, *key);
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, ManifestCheck::kMatches);

  ASSERT_EQ(start.Files.size(), 3u);
  struct Want {
    std::string name;
    std::int64_t size, count;
  };
  std::vector<Want> want = {{"e.txt", 0, 0}, {"x.bin", 8 * kMiB, 1}, {"y.bin", 8 * kMiB + 1, 2}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(start.Files[i].FileID, fmt::format("{}-file-00{}", id, i + 1));
    EXPECT_EQ(start.Files[i].FileName, want[i].name);
    EXPECT_EQ(start.Files[i].OriginalSize, want[i].size);
    EXPECT_EQ(start.Files[i].ChunkSize, 8 * kMiB);
    EXPECT_EQ(start.Files[i].ChunkCount, want[i].count);
  }
  EXPECT_EQ(start.Files[0].SHA256, kEmptySHA256);

  auto sent = pieces();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].file_id, id + "-file-002");
  EXPECT_EQ(sent[0].original_size, 8 * kMiB);
  EXPECT_EQ(sent[1].file_id, id + "-file-003");
  EXPECT_EQ(sent[1].number, 0);
  EXPECT_EQ(sent[2].number, 1);
  EXPECT_EQ(sent[2].original_size, 1);
  // Zeros compress; the one-byte piece does not.
  EXPECT_EQ(chunks_[0].Chunk.Payload.Compression, "gzip");
  EXPECT_EQ(chunks_[2].Chunk.Payload.Compression, "none");
  EXPECT_EQ(chunks_[2].Chunk.Payload.StoredSize, 17);
  EXPECT_EQ(chunks_[2].Chunk.Payload.Encryption, "aes-256-gcm");
  std::int64_t stored = 0;
  for (const auto& c : chunks_) stored += c.Chunk.Payload.StoredSize;

  EXPECT_EQ(out_,
            "Streaming transfer started.\n\n"
            "Transfer ID: " +
                id +
                "\n"
                "From:        alice\n"
                "To:          bob\n"
                "Files:       3\n"
                "Sending:     e.txt\n"
                "Sending:     x.bin\n"
                "  piece 1/1 uploaded\n"
                "Sending:     y.bin\n"
                "  piece 1/2 uploaded\n"
                "  piece 2/2 uploaded\n"
                "\nTransfer accepted.\n\n"
                "Transfer ID: " +
                id +
                "\n"
                "Stored:      " +
                humanBytes(stored) +
                "\n"
                "Original:    16.0 MB\n"
                "TTL:         7 day(s)\n"
                "Expires:     " +
                start.ExpiresAt + "\n");
  EXPECT_FALSE(fs::exists(statePath({empty, exact, over})));
}

TEST_F(StreamSendTest, ResumeSkipsWhatTheRelayHoldsAndKeepsTheFirstRunsTimesAndTTL) {
  std::string big = sparse("big.bin", 4 * 8 * kMiB + 1);  // five pieces
  complete_reply_ = errorReply(500, "internal", "relay is busy");
  // Two entries for the same file ID: the later one counts. Reversed and
  // foreign ranges add nothing.
  relay_.intercept(Operation::GetStreamStatus, [this](const ScriptedRequest&) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string fid = starts_.back().Files.at(0).FileID;
    StreamStatusResponse r;
    r.Files.push_back({fid, 5, 5, 0, {{0, 4}}});
    r.Files.push_back({fid, 5, 3, 0, {{7, 5}, {2, 4}, {100, 200}, {-3, -1}}});
    return std::optional(jsonReply(r));
  });
  Status first = send({big}, 20);
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().text(), StartsWith("complete streaming transfer: "));
  EXPECT_THAT(out_, HasSubstr("Streaming transfer started.\n"));
  EXPECT_EQ(err_, "");
  EXPECT_THAT(out_, HasSubstr("Sending:     big.bin\n"
                              "  piece 1/5 uploaded\n"
                              "  piece 2/5 uploaded\n"
                              "  piece 3/5 already uploaded\n"
                              "  piece 4/5 already uploaded\n"
                              "  piece 5/5 already uploaded\n"));
  auto sent = pieces();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].number, 0);
  EXPECT_EQ(sent[1].number, 1);

  // The state stays, with the printed transfer ID and the key the pieces
  // were sealed under; each piece opens only at its own place.
  auto state = loadStreamSendState(local(), statePath({big}));
  ASSERT_TRUE(state && state->found);
  const std::string id = state->state.TransferID;
  EXPECT_THAT(out_, HasSubstr("Transfer ID: " + id + "\n"));
  std::string aad = transferAAD("1", id, "alice", "bob");
  const StreamChunk& c = chunks_[0].Chunk;
  PayloadOpener opener;
  auto open = [&](const std::string& file_id, std::int64_t n) {
    SealedPayload copy = c.Payload;  // opening uses the ciphertext up
    return opener.open(copy, state->state.TransferKey, streamChunkAAD(aad, file_id, n));
  };
  auto restored = open(id + "-file-001", 0);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(Bytes(restored->begin(), restored->end()), Bytes(8 * kMiB, 0));
  EXPECT_FALSE(open(id + "-file-001", 1));
  EXPECT_FALSE(open(id + "-file-002", 0));

  // The identical command resumes: same transfer, nothing left to send.
  // The relay claims the pieces it never got, so it answers the completion
  // as well.
  complete_reply_ = jsonReply(StreamCompleteResponse{id, "complete", 1234, 4 * 8 * kMiB + 1});
  relay_.intercept(Operation::GetStreamStatus, [this](const ScriptedRequest&) {
    std::lock_guard<std::mutex> lock(mu_);
    StreamStatusResponse r;
    r.Files.push_back({starts_.back().Files.at(0).FileID, 5, 5, 0, {{0, 1}, {2, 4}}});
    return std::optional(jsonReply(r));
  });
  ASSERT_TRUE(send({big}, 3)) << out_;
  ASSERT_EQ(starts_.size(), 2u);
  EXPECT_EQ(starts_[1].TransferID, id);
  EXPECT_EQ(encodeJSON(starts_[1].WrappedTransferKey), encodeJSON(starts_[0].WrappedTransferKey));
  // The relay compares the whole manifest of a repeated start.
  EXPECT_FALSE(starts_[1].ManifestSignature.empty());
  EXPECT_EQ(starts_[1].ManifestSignature, starts_[0].ManifestSignature);
  EXPECT_EQ(pieces().size(), 2u) << "nothing uploaded again";
  EXPECT_THAT(out_, StartsWith("Resuming transfer.\n\nTransfer ID: " + id + "\n"));
  for (int n = 1; n <= 5; ++n) {
    EXPECT_THAT(out_, HasSubstr(fmt::format("  piece {}/5 already uploaded\n", n)));
  }
  // The transfer keeps the first run's times: the receipt shows that TTL,
  // and standard error says this run's -ttl was not applied.
  EXPECT_THAT(out_,
              HasSubstr("TTL:         20 day(s)\nExpires:     " + state->state.ExpiresAt + "\n"));
  EXPECT_EQ(err_,
            "note: kept the saved TTL of 20 day(s) for this resumed transfer (this run asked for "
            "3)\n");
  auto created = parseRFC3339(state->state.CreatedAt);
  auto expires = parseRFC3339(state->state.ExpiresAt);
  ASSERT_TRUE(created && expires);
  EXPECT_EQ(*expires - *created, 20 * 24 * 3600);
  EXPECT_FALSE(fs::exists(statePath({big})));
}

TEST_F(StreamSendTest, FailedUploadCountsPiecesFromOneAndKeepsTheState) {
  std::string a = dir_.file("a.txt");
  writeWholeFile(a, "hello");
  chunk_reply_ = errorReply(507, "storage_full", "relay storage is full");
  Status st = send({a});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("upload a.txt piece 1: "));
  EXPECT_TRUE(IsServerError(st.error(), "storage_full"));
  ASSERT_EQ(pieces().size(), 1u);
  EXPECT_EQ(pieces()[0].number, 0);
  EXPECT_EQ(completes_, 0);
  auto state = loadStreamSendState(local(), statePath({a}));
  ASSERT_TRUE(state && state->found);
  EXPECT_THAT(out_, HasSubstr("Transfer ID: " + state->state.TransferID + "\n"));
}

// Pieces side by side over several connections, as far as the relay offers
// and vrel allows, answered and reported in piece order; toward a relay
// that offers nothing, one at a time in ascending order on one connection,
// whatever connections could be opened.
TEST_F(StreamSendTest, PieceWindowAsOfferedAndOnePieceAtATimeOtherwise) {
  std::string big = sparse("big.bin", 5 * 8 * kMiB + 1);  // six pieces
  struct Case {
    std::string name;
    std::int64_t offered;  // -1: vrel-relay's own offer
    int most;
    int connections;
  } cases[] = {
      {"the relay's offer, more than vrel keeps open", -1, static_cast<int>(kMaxPieceWindow),
       static_cast<int>(kMaxPieceWindow)},
      {"an offer of two", 2, 2, 2},
      {"no offer", 0, 1, 1},
      {"an offer of one", 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.offerPieceWindow(c.offered < 0 ? 4 : c.offered);
    {
      std::lock_guard<std::mutex> lock(mu_);
      chunks_.clear();
    }
    ConcurrencyGauge gauge(relay_, Operation::StoreStreamChunk);
    auto first = gauge.connect();
    via_ = first.get();
    connect_ = gauge.factory();
    Status st = send({big});
    via_ = &relay_;
    connect_ = {};
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(gauge.most(), c.most);
    EXPECT_EQ(gauge.connections(), c.connections);
    std::vector<std::int64_t> numbers;
    for (const auto& p : pieces()) numbers.push_back(p.number);
    if (c.most == 1) {
      EXPECT_THAT(numbers, ElementsAre(0, 1, 2, 3, 4, 5)) << "the wire as it always was";
    } else {
      std::sort(numbers.begin(), numbers.end());
      EXPECT_THAT(numbers, ElementsAre(0, 1, 2, 3, 4, 5));
    }
    std::string lines;
    for (int n = 1; n <= 6; ++n) lines += fmt::format("  piece {}/6 uploaded\n", n);
    EXPECT_THAT(out_, HasSubstr("Sending:     big.bin\n" + lines));
    EXPECT_THAT(out_, HasSubstr("Transfer accepted.\n"));
  }
}

// A piece that fails inside the window stops the issuing: the requests
// already open finish, nothing later is sent, the first failure in piece
// order is the error, and the relay holds exactly the pieces it
// acknowledged, so the next run sends exactly the others.
// In both forms: binary pieces are made by two makers taking turns, whose
// pieces still go out, fail and resume in piece order.
TEST_F(StreamSendTest, FailedPieceInTheWindowStopsTheRestAndTheNextRunSendsTheOthers) {
  std::string big = sparse("big.bin", 5 * 8 * kMiB + 1);  // six pieces
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary pieces" : "JSON pieces");
    relay_.offerBinaryPieces(binary);
    {
      std::lock_guard<std::mutex> lock(mu_);
      chunks_.clear();
      completes_ = 0;
    }
    chunk_answer_ = [](const StreamChunkRequest& req) {
      if (req.Chunk.ChunkNumber != 2) return std::optional<ScriptedReply>();
      return std::optional(errorReply(507, "storage_full", "relay storage is full"));
    };
    ConcurrencyGauge gauge(
        relay_, binary ? Operation::StoreStreamChunkBinary : Operation::StoreStreamChunk);
    auto first = gauge.connect();
    via_ = first.get();
    connect_ = gauge.factory();
    Status st = send({big});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), StartsWith("upload big.bin piece 3: "));
    EXPECT_TRUE(IsServerError(st.error(), "storage_full"));
    EXPECT_LE(gauge.most(), static_cast<int>(kMaxPieceWindow));
    EXPECT_GT(gauge.most(), 0) << "pieces go in the form the relay offers";
    EXPECT_THAT(out_, HasSubstr("  piece 1/6 uploaded\n  piece 2/6 uploaded\n"));
    EXPECT_THAT(out_, Not(HasSubstr("piece 3/6")));
    EXPECT_THAT(out_, Not(HasSubstr("piece 4/6")));
    std::set<std::int64_t> issued;
    for (const auto& p : pieces()) issued.insert(p.number);
    // Piece 2 failed while at most one later piece was open.
    EXPECT_EQ(*issued.rbegin(), 1 + static_cast<std::int64_t>(kMaxPieceWindow));
    std::set<std::int64_t> acknowledged = issued;
    acknowledged.erase(2);
    EXPECT_EQ(completes_, 0);

    // What the relay holds is what it acknowledged.
    auto state = loadStreamSendState(local(), statePath({big}));
    ASSERT_TRUE(state && state->found);
    auto status =
        GetStreamStatus(Relay{relay_, account_.AccountCredential}, {{}, state->state.TransferID});
    ASSERT_TRUE(status);
    std::set<std::int64_t> held;
    for (const auto& r : status->Files.at(0).ReceivedRanges) {
      for (std::int64_t n = r.First; n <= r.Last; ++n) held.insert(n);
    }
    EXPECT_EQ(held, acknowledged);

    chunk_answer_ = {};
    {
      std::lock_guard<std::mutex> lock(mu_);
      chunks_.clear();
    }
    ASSERT_TRUE(send({big})) << out_;
    std::set<std::int64_t> resent;
    for (const auto& p : pieces()) resent.insert(p.number);
    std::set<std::int64_t> missing;
    for (std::int64_t n = 0; n < 6; ++n) {
      if (!held.count(n)) missing.insert(n);
    }
    EXPECT_EQ(resent, missing);
    for (std::int64_t n : held) {
      EXPECT_THAT(out_, HasSubstr(fmt::format("  piece {}/6 already uploaded\n", n + 1)));
    }
    EXPECT_THAT(out_, HasSubstr("Transfer accepted.\n"));
    via_ = &relay_;
    connect_ = {};
  }
}

TEST(PieceWindow, OneUnlessMoreIsOfferedAndNeverMoreThanVrelKeeps) {
  EXPECT_EQ(pieceWindow(-1), 1u);
  EXPECT_EQ(pieceWindow(0), 1u);
  EXPECT_EQ(pieceWindow(1), 1u);
  EXPECT_EQ(pieceWindow(2), 2u);
  EXPECT_EQ(pieceWindow(1000), static_cast<std::size_t>(kMaxPieceWindow));
}

TEST_F(StreamSendTest, ExpiredStateStartsANewTransfer) {
  std::string a = dir_.file("a.txt");
  writeWholeFile(a, "hello");
  std::string path = statePath({a});
  StreamSendState old;
  old.TransferID = "stream_expiredexpiredexpired0";
  old.Version = "1";
  old.Sender = "alice";
  old.Recipient = "bob";
  old.CreatedAt = "2001-01-01T00:00:00Z";
  old.ExpiresAt = "2001-01-08T00:00:00Z";
  old.TransferKey = Bytes(32, 1);
  ASSERT_TRUE(saveStreamSendState(local(), path, old));

  ASSERT_TRUE(send({a})) << out_;
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_NE(starts_[0].TransferID, old.TransferID);
  EXPECT_THAT(out_, StartsWith("Streaming transfer started.\n"));
  EXPECT_FALSE(fs::exists(path));
}

// A state is used only by the send it was saved for: one copied onto
// another send's name, or changed to another recipient, would upload
// another file, or to another person. It is ignored and replaced.
TEST_F(StreamSendTest, StateSavedForAnotherSendIsIgnored) {
  std::string secret = dir_.file("secret.txt");
  std::string open = dir_.file("public.txt");
  writeWholeFile(secret, "secret");
  writeWholeFile(open, "public");
  chunk_reply_ = errorReply(500, "internal", "try later");
  ASSERT_FALSE(send({secret}));
  chunk_reply_.reset();
  auto saved = loadStreamSendState(local(), statePath({secret}));
  ASSERT_TRUE(saved && saved->found);
  StreamSendState to_carol = saved->state;
  to_carol.Recipient = "carol";
  struct Case {
    std::string name;
    std::string file;
    StreamSendState planted;
  } cases[] = {
      {"another file's state", open, saved->state},
      {"another recipient", secret, to_carol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = statePath({c.file});
    ASSERT_TRUE(saveStreamSendState(local(), path, c.planted));
    const std::size_t starts = starts_.size();
    ASSERT_TRUE(send({c.file})) << err_;
    ASSERT_EQ(starts_.size(), starts + 1);
    EXPECT_NE(starts_.back().TransferID, saved->state.TransferID);
    EXPECT_EQ(starts_.back().Recipient, "bob");
    ASSERT_EQ(starts_.back().Files.size(), 1u);
    EXPECT_EQ(starts_.back().Files[0].FileName, fs::path(c.file).filename().string());
    EXPECT_EQ(err_,
              "note: ignored resumable state \"" + path + "\": it was saved for another send\n");
    EXPECT_THAT(out_, StartsWith("Streaming transfer started.\n"));
  }
}

// States of transfers that expired can never be resumed, and hold transfer
// keys: a send removes them, whichever send they were saved for.
TEST_F(StreamSendTest, ExpiredStatesOfOtherSendsAreRemoved) {
  std::string a = dir_.file("a.txt");
  writeWholeFile(a, "hello");
  StreamSendState old;
  old.TransferID = "stream_expiredexpiredexpired0";
  old.ExpiresAt = "2001-01-08T00:00:00Z";
  StreamSendState live = old;
  live.TransferID = "stream_livelivelivelivelivel";
  live.ExpiresAt = "2999-01-01T00:00:00Z";
  const std::string old_path = homeFile("stream-send-0123456789abcdef.dat");
  const std::string live_path = homeFile("stream-send-fedcba9876543210.dat");
  ASSERT_TRUE(saveStreamSendState(local(), old_path, old));
  ASSERT_TRUE(saveStreamSendState(local(), live_path, live));
  auto listed = listStreamSendStates(local());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  ASSERT_TRUE(send({a})) << err_;
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_TRUE(fs::exists(live_path));
  EXPECT_EQ(err_, "removed the resumable state of expired transfer " + old.TransferID + "\n");
}

TEST_F(StreamSendTest, FileThatShrinksWhileUploadingStopsTheUpload) {
  std::string f = sparse("f.bin", 8 * kMiB + 1);
  std::string path = statePath({f});
  on_chunk_ = [&](const StreamChunkRequest&) { fs::resize_file(f, 8 * kMiB); };
  Status st = send({f});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "file \"" + f + "\" changed since the transfer began; cannot safely resume");
  // The second piece may have been read ahead before the file shrank; the
  // check after the last piece still keeps the transfer from completing.
  EXPECT_LE(pieces().size(), 2u);
  EXPECT_EQ(completes_, 0);
  EXPECT_TRUE(fs::exists(path)) << "the state stays";
}

TEST_F(StreamSendTest, FileWrittenDuringUploadIsCaughtBeforeCompletion) {
  std::string f = dir_.file("f.txt");
  writeWholeFile(f, "hello");
  // Same size, new content (and so a new modification time).
  on_chunk_ = [&](const StreamChunkRequest&) {
    writeWholeFile(f, "HELLO");
    timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    utimensat(AT_FDCWD, f.c_str(), later, 0);
  };
  auto path = statePath({f});
  Status st = send({f});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "file \"" + f + "\" changed since the transfer began; cannot safely resume");
  EXPECT_EQ(completes_, 0);
  EXPECT_TRUE(fs::exists(path)) << "the state stays";
}

TEST_F(StreamSendTest, ContentChangedBetweenRunsWithSameSizeAndTime) {
  std::string f = dir_.file("f.txt");
  writeWholeFile(f, "hello");
  struct stat before {};
  ASSERT_EQ(::stat(f.c_str(), &before), 0);
  chunk_reply_ = errorReply(500, "internal", "try later");
  ASSERT_FALSE(send({f}));

  writeWholeFile(f, "jello");
  timespec same[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), same, 0), 0);
  chunk_reply_.reset();
  Status st = send({f});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "file \"" + f +
                                   "\" changed since the transfer began; SHA-256 does not match "
                                   "resumable state");
  EXPECT_EQ(starts_.size(), 1u) << "refused before the relay is asked";
  EXPECT_EQ(err_, "") << "the same -ttl: no note";
}

TEST_F(StreamSendTest, SourcesThatCannotBeSent) {
  fs::create_directories(dir_.file("dir"));
  fs::create_directories(dir_.file("other/real"));
  writeWholeFile(dir_.file("a.txt"), "beside");
  writeWholeFile(dir_.file("other/a.txt"), "through the link");
  fs::create_directory_symlink(dir_.file("other/real"), dir_.file("real"));
  ASSERT_EQ(mkfifo(dir_.file("pipe").c_str(), 0600), 0);

  struct Case {
    std::string path, error;
  } cases[] = {
      {dir_.file("dir"), "\"" + dir_.file("dir") + "\" is a directory, not a file"},
      {dir_.file("pipe"), "\"" + dir_.file("pipe") + "\" is not a regular file"},
      {dir_.file("real/../a.txt"), "resolve file \"" + dir_.file("real/../a.txt") + "\": "},
      {dir_.file("gone.txt"), "stat stream source \"" + dir_.file("gone.txt") + "\": "},
  };
  for (const auto& c : cases) {
    Status st = send({c.path});
    ASSERT_FALSE(st) << c.path;
    EXPECT_THAT(st.error().text(), StartsWith(c.error));
  }
  EXPECT_TRUE(relay_.requests().empty());
  // No state was written for any of them.
  if (fs::exists(dir_.path() + "/vrel-home")) {
    for (const auto& e : fs::directory_iterator(dir_.path() + "/vrel-home")) {
      EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith("stream-send-")));
    }
  }
}

TEST(StreamSHA256, KnownDigests) {
  TempDir dir;
  writeWholeFile(dir.file("abc"), "abc");
  writeWholeFile(dir.file("empty"), "");
  EXPECT_EQ(*streamFileSHA256(dir.file("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*streamFileSHA256(dir.file("empty")), kEmptySHA256);
  // Larger than one read of the hashing loop, every read's block unlike
  // the others.
  std::string big(3 * kMiB + 5, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i / kMiB);
  writeWholeFile(dir.file("big"), big);
  Digest256 d = sha256Of(big);
  EXPECT_EQ(*streamFileSHA256(dir.file("big")), hexLower(d.data(), d.size()));
  auto missing = streamFileSHA256(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(),
              StartsWith("open file for SHA-256 \"" + dir.file("missing") + "\": "));
  auto unreadable = streamFileSHA256(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().text(),
              StartsWith("calculate SHA-256 for \"" + dir.path() + "\": "));
}

TEST(StreamChunkLayout, CountAndAssociatedData) {
  EXPECT_EQ(wire::pieceCount(0, 8 * kMiB), 0);
  EXPECT_EQ(wire::pieceCount(1, 8 * kMiB), 1);
  EXPECT_EQ(wire::pieceCount(8 * kMiB, 8 * kMiB), 1);
  EXPECT_EQ(wire::pieceCount(8 * kMiB + 1, 8 * kMiB), 2);
  EXPECT_EQ(wire::pieceCount(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(wire::pieceCount(INT64_MAX, wire::kMaxPieceSize), INT64_MAX / wire::kMaxPieceSize + 1);
  EXPECT_EQ(streamChunkAAD("1|stream_x|alice|bob", "stream_x-file-001", 0),
            "1|stream_x|alice|bob|file=stream_x-file-001|chunk=0");
  EXPECT_EQ(streamChunkAAD("p", "f", 1234567890123), "p|file=f|chunk=1234567890123");
}

}  // namespace
}  // namespace vrel

namespace vrel {
namespace {

// A folder on the command line: every regular file in name order with its
// path from the folder's parent, the empty folders, the executable bit;
// what is not a regular file or folder named on standard error and left
// out. Plain files keep no path.
TEST_F(StreamSendTest, FolderExpandsToItsFilesAndEmptyFolders) {
  const std::string root = dir_.file("photos");
  fs::create_directories(root + "/b/deep/empty");
  fs::create_directories(root + "/a");
  writeWholeFile(root + "/a/2.txt", "two");
  writeWholeFile(root + "/a/1.txt", "one");
  writeWholeFile(root + "/run.sh", "#!/bin/sh\n");
  ::chmod((root + "/run.sh").c_str(), 0755);
  fs::create_symlink("/etc/passwd", root + "/a/link");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  writeWholeFile(dir_.file("plain.txt"), "plain");

  StreamSources sources = collect({root + "/", dir_.file("plain.txt")});
  EXPECT_EQ(collect_err_,
            "warning: not sending \"photos/a/link\" (a symbolic link)\n"
            "warning: not sending \"photos/pipe\" (a pipe)\n");
  std::vector<std::string> got;
  for (const auto& f : sources.files) {
    got.push_back(fmt::format("{}|{}|{}", f.path, f.tree_path, f.executable));
  }
  EXPECT_THAT(got, ElementsAre(root + "/a/1.txt|photos/a/1.txt|false",
                               root + "/a/2.txt|photos/a/2.txt|false",
                               root + "/run.sh|photos/run.sh|true",
                               dir_.file("plain.txt") + "||false"));
  EXPECT_THAT(sources.directories, ElementsAre("photos/b/deep/empty"));

  // Names a recipient would refuse, and two folders of one name, are
  // refused before anything is sent.
  fs::create_directories(dir_.file("other/photos"));
  auto twice = collectSendSources({root, dir_.file("other/photos")}, ignoreWarnings);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "two folders named \"photos\": send them in separate transfers");
  writeWholeFile(root + "/a/bad\nname", "x");
  auto bad = collectSendSources({root}, ignoreWarnings);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("the path holds a control character"));
}

// The folder's start carries each path under the tree tag, the stream tag
// unchanged beside it; an interrupted upload of the folder resumes from its
// saved state, announcing the same, and a plain send of the same file is
// another transfer.
TEST_F(StreamSendTest, FolderStartIsSignedTwiceAndResumes) {
  const std::string root = dir_.file("tree");
  fs::create_directories(root + "/sub");
  fs::create_directories(root + "/void");
  writeWholeFile(root + "/sub/a.txt", "alpha");
  writeWholeFile(root + "/b.txt", "beta");
  const StreamSources sources = collect({root});
  complete_reply_ = errorReply(500, "internal_error", "try again");
  ASSERT_FALSE(send(sources));
  complete_reply_.reset();
  ASSERT_TRUE(send(sources)) << err_;
  EXPECT_THAT(out_, StartsWith("Resuming transfer.\n"));
  EXPECT_THAT(out_, HasSubstr("Sending:     tree/b.txt\n"));

  ASSERT_EQ(starts_.size(), 2u);
  EXPECT_EQ(encodeJSON(starts_[0]), encodeJSON(starts_[1]));
  const StreamStartRequest& start = starts_[0];
  ASSERT_EQ(start.Files.size(), 2u);
  EXPECT_EQ(start.Files[0].FileName, "b.txt");
  EXPECT_EQ(start.Files[0].Path, "tree/b.txt");
  EXPECT_EQ(start.Files[1].Path, "tree/sub/a.txt");
  EXPECT_THAT(start.Directories, ElementsAre("tree/void"));
  auto key = unwrapTransferKey(start.WrappedTransferKey, bob_.private_key, alice_.public_key,
                               transferAAD("1", start.TransferID, "alice", "bob"));
  ASSERT_TRUE(key);
  EXPECT_EQ(checkManifest(streamManifest(start), start.ManifestSignature, *key).value(),
            ManifestCheck::kMatches);
  EXPECT_EQ(checkManifest(streamTreeManifest(start), start.TreeSignature, *key).value(),
            ManifestCheck::kMatches);

  EXPECT_NE(streamSendStatePath(local(), "alice", "bob", sources).value(),
            streamSendStatePath(local(), "alice", "bob",
                                plainSources({root + "/b.txt", root + "/sub/a.txt"}))
                .value());
  EXPECT_EQ(statePath({root + "/b.txt"}),
            streamSendStatePath(local(), "alice", "bob", plainSources({root + "/b.txt"})).value());
}

}  // namespace
}  // namespace vrel
