// The dispatch from a matched route and its body to the reply, without a
// socket, over the real RelayService on the in-process stores (SQLite in
// memory, blobs in memory) wrapped so that chosen storage calls fail: a
// full disk or a failing write answers with the right status and JSON
// code and leaves no half state behind (no blob without its record, no
// record without its blob, no usage charged for what was not stored).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "relay/faulty_stores.h"
#include "relay/http/operation_dispatch.h"
#include "relay/http/operation_policy.h"
#include "relay/relay_test_util.h"
#include "relay/service/relay_service.h"
#include "relay/store/memory_blob_store.h"
#include "relay/store/sqlite/sqlite_record_store.h"
#include "wire/piece_codec.h"

namespace vrel::relay {
namespace {

using testing::BlobCall;
using testing::Fault;
using testing::RecordCall;
using testing::TestAccount;
using wire::Operation;

class OperationDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sqlite = SQLiteRecordStore::openInMemory();
    ASSERT_TRUE(sqlite) << sqlite.error().text();
    sqlite_ = std::move(*sqlite);
    records_.emplace(*sqlite_);
    service_.emplace(*records_, blobs_);
    service_->onDiskFull([this] {
      ++room_freed_;
      return true;
    });
    alice_ = account("alice");
    bob_ = account("bob");
  }

  template <class Req>
  Reply call(Operation op, const Req& req) {
    std::string body = encodeJSON(req);
    return dispatch(*service_, op, "", body);
  }

  // A reply's status with its JSON code, or "ok" for a 200.
  static std::string outcome(const Reply& r) {
    if (r.Status == 200) return "ok";
    ErrorBody e;
    EXPECT_TRUE(decodeJSON(r.Body, e)) << r.Body;
    return std::to_string(r.Status) + " " + e.Code;
  }

  template <class Resp, class Req>
  Resp answer(Operation op, const Req& req) {
    Reply r = call(op, req);
    Resp out{};
    EXPECT_EQ(r.Status, 200) << r.Body;
    EXPECT_TRUE(decodeJSON(r.Body, out)) << r.Body;
    return out;
  }

  TestAccount account(const std::string& name) {
    testing::TestName n = testing::newName(name);
    auto resp = answer<CreateFreeAccountResponse>(
        Operation::CreateFreeAccount, CreateFreeAccountRequest{n.name, n.public_key, n.key_id});
    return TestAccount{resp.AccountCredential, n};
  }

  int blobCount() {
    int n = 0;
    EXPECT_TRUE(blobs_.forEach([&](const std::string&, std::int64_t) { ++n; }));
    return n;
  }

  std::int64_t usedBytes(const TestAccount& a) {
    return answer<AccountEntitlement>(Operation::GetAccountStatus,
                                      AccountStatusRequest{a.credential})
        .TransferUsedBytes;
  }

  std::size_t transfersFor(const TestAccount& a) {
    return answer<std::vector<TransferSummary>>(Operation::ListTransfers,
                                                ListTransfersRequest{a.credential, a.name.name})
        .size();
  }

  // Received pieces of the stream's first file, as its sender sees them.
  std::int64_t piecesHeld(const StreamStartRequest& s) {
    auto status = answer<StreamStatusResponse>(
        Operation::GetStreamStatus, StreamTransferRequest{s.AccountCredential, s.TransferID});
    return status.Files.empty() ? -1 : status.Files[0].ReceivedChunks;
  }

  // A complete one-piece stream from alice to bob.
  StreamStartRequest completeStream() {
    StreamStartRequest s = testing::streamOf(alice_, "bob", {100}, 1024);
    EXPECT_EQ(outcome(call(Operation::StartStreamTransfer, s)), "ok");
    EXPECT_EQ(outcome(call(Operation::StoreStreamChunk, testing::pieceOf(s, 0, 0))), "ok");
    EXPECT_EQ(outcome(call(Operation::CompleteStreamTransfer,
                           StreamTransferRequest{alice_.credential, s.TransferID})),
              "ok");
    return s;
  }

  std::unique_ptr<SQLiteRecordStore> sqlite_;
  MemoryBlobStore memory_;
  std::optional<testing::FaultyRecordStore> records_;
  testing::FaultyBlobStore blobs_{memory_};
  std::optional<RelayService> service_;
  int room_freed_ = 0;
  TestAccount alice_, bob_;
};

// A piece upload as senders write it is decoded in place in its body (with
// room for the parser's padding); any other form goes through the general
// decoder. Either way the relay stores the same bytes and refuses the same
// faults in the same words.
TEST_F(OperationDispatchTest, PieceUploadsInEveryFormStoreTheSameBytes) {
  // Growing and shrinking back leaves the capacity for the padding.
  auto padded = [](std::string text) {
    const std::size_t size = text.size();
    text.resize(size + 64);
    text.resize(size);
    return text;
  };
  auto escapeSlashes = [](std::string text) {
    for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2)) {
      text.insert(at, 1, '\\');
    }
    return text;
  };
  const std::vector<std::function<std::string(const std::string&)>> forms = {
      [&](const std::string& t) { return padded(t); },
      [&](const std::string& t) { return t; },
      [&](const std::string& t) {
        std::string spaced = " ";
        spaced.append(t).append(" \n");
        return padded(spaced);
      },
      [&](const std::string& t) { return padded(escapeSlashes(t)); },
  };
  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(i);
    StreamStartRequest s = testing::streamOf(alice_, "bob", {3000}, 4096);
    ASSERT_EQ(outcome(call(Operation::StartStreamTransfer, s)), "ok");
    StreamChunkRequest piece = testing::pieceOf(s, 0, 0);
    std::string body = forms[i](encodeJSON(piece));
    ASSERT_EQ(outcome(dispatch(*service_, Operation::StoreStreamChunk, "", body)), "ok");
    ASSERT_EQ(outcome(call(Operation::CompleteStreamTransfer,
                           StreamTransferRequest{alice_.credential, s.TransferID})),
              "ok");
    auto got = answer<StreamChunkGetResponse>(
        Operation::GetStreamChunk,
        StreamChunkGetRequest{bob_.credential, s.TransferID, piece.Chunk.FileID, 0});
    EXPECT_EQ(got.Payload.CipherText, piece.Chunk.Payload.CipherText);
    EXPECT_EQ(got.Payload.Nonce, piece.Chunk.Payload.Nonce);
    EXPECT_EQ(got.Payload.StoredSize, piece.Chunk.Payload.StoredSize);
  }

  StreamStartRequest s = testing::streamOf(alice_, "bob", {3000}, 4096);
  ASSERT_EQ(outcome(call(Operation::StartStreamTransfer, s)), "ok");
  std::string text = encodeJSON(testing::pieceOf(s, 0, 0));
  const std::string member = "\"cipher_text\":\"";
  text[text.find(member) + member.size() + 5] = '!';
  std::string lean = padded(text), general = text;
  Reply in_place = dispatch(*service_, Operation::StoreStreamChunk, "", lean);
  Reply decoded = dispatch(*service_, Operation::StoreStreamChunk, "", general);
  EXPECT_EQ(outcome(in_place), "400 bad_request");
  EXPECT_EQ(in_place.Body, decoded.Body);
  EXPECT_EQ(blobCount(), static_cast<int>(forms.size()));
}

// A piece in binary form: its record, a line feed, its bytes. It is stored
// as the JSON form stores it, served back in either form, and refused for
// the same faults; a body that is not one is a bad request.
TEST_F(OperationDispatchTest, BinaryPiecesTravelAsTheirJSONFormDoes) {
  auto binary = [](StreamChunkRequest piece) {
    Bytes cipher;
    cipher.swap(piece.Chunk.Payload.CipherText);
    std::string body;
    wire::encodeBinaryPiece(piece, cipher, body);
    return body;
  };
  StreamStartRequest s = testing::streamOf(alice_, "bob", {6000}, 4096);
  ASSERT_EQ(outcome(call(Operation::StartStreamTransfer, s)), "ok");
  StreamChunkRequest first = testing::pieceOf(s, 0, 0), second = testing::pieceOf(s, 0, 1);
  // Bytes that look like the record's own end are just bytes here.
  first.Chunk.Payload.CipherText[0] = '\n';
  first.Chunk.Payload.CipherText[1] = '}';

  StreamChunkRequest wrong_key = first;
  wrong_key.AccountCredential = bob_.credential;
  StreamChunkRequest short_piece = second;
  short_piece.Chunk.Payload.CipherText.pop_back();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {binary(wrong_key), outcome(call(Operation::StoreStreamChunk, wrong_key))},
      {binary(short_piece), outcome(call(Operation::StoreStreamChunk, short_piece))},
      {"", "400 bad_request"},
      {encodeJSON(first), "400 bad_request"},  // no line feed: not a binary piece
      {"[1]\nxx", "400 bad_request"},
      {encodeJSON(first) + "\n", "400 bad_request"},  // the cipher text inside the record
      {std::string(wire::kMaxBinaryPieceHeadBytes + 1, ' ') + "{}\nxx", "400 bad_request"},
  };
  for (const auto& [body, expected] : refused) {
    SCOPED_TRACE(body.substr(0, 80));
    std::string b = body;
    EXPECT_EQ(outcome(dispatch(*service_, Operation::StoreStreamChunkBinary, "", b)), expected);
  }
  EXPECT_EQ(piecesHeld(s), 0);

  std::string body = binary(first);
  ASSERT_EQ(outcome(dispatch(*service_, Operation::StoreStreamChunkBinary, "", body)), "ok");
  ASSERT_EQ(outcome(call(Operation::StoreStreamChunk, second)), "ok");
  ASSERT_EQ(outcome(call(Operation::CompleteStreamTransfer,
                         StreamTransferRequest{alice_.credential, s.TransferID})),
            "ok");

  for (const StreamChunkRequest& piece : {first, second}) {
    SCOPED_TRACE(piece.Chunk.ChunkNumber);
    const StreamChunkGetRequest get{bob_.credential, s.TransferID, piece.Chunk.FileID,
                                    piece.Chunk.ChunkNumber};
    auto as_json = answer<StreamChunkGetResponse>(Operation::GetStreamChunk, get);
    Reply r = call(Operation::GetStreamChunkBinary, get);
    ASSERT_EQ(r.Status, 200) << r.Body;
    // Built in a kept buffer, whatever that held before, the answer is the
    // same.
    BufferPool kept(1, std::size_t{16} << 20);
    kept.give(std::string(2 << 20, 'x'));
    std::string request = encodeJSON(get);
    EXPECT_EQ(dispatch(*service_, Operation::GetStreamChunkBinary, "", request, &kept).Body,
              r.Body);
    EXPECT_EQ(r.Type, wire::kBinaryPieceType);
    StreamChunkGetResponse head;
    std::span<std::uint8_t> cipher;
    ASSERT_TRUE(wire::decodeBinaryPiece(r.Body, head, cipher));
    EXPECT_EQ(Bytes(cipher.begin(), cipher.end()), piece.Chunk.Payload.CipherText);
    EXPECT_EQ(as_json.Payload.CipherText, piece.Chunk.Payload.CipherText);
    as_json.Payload.CipherText.clear();
    EXPECT_EQ(encodeJSON(head), encodeJSON(as_json));
  }
  Reply missing = call(Operation::GetStreamChunkBinary,
                       StreamChunkGetRequest{bob_.credential, s.TransferID, first.Chunk.FileID, 2});
  EXPECT_EQ(outcome(missing), "400 bad_request");
  EXPECT_EQ(missing.Type, wire::kJSONType);
}

// An upload whose blob or record write fails is refused whole: nothing is
// stored or charged, and the same upload succeeds once storage works.
TEST_F(OperationDispatchTest, FailedUploadsLeaveNothingBehind) {
  struct Case {
    const char* Name;
    bool Piece;  // a stream's piece, or else an envelope
    std::optional<BlobCall> Blob;
    std::optional<RecordCall> Record;
    Fault Kind;
  };
  const Case cases[] = {
      {"envelope blob on a full disk", false, BlobCall::kPut, std::nullopt, Fault::kDiskFull},
      {"envelope blob write fails", false, BlobCall::kPut, std::nullopt, Fault::kWriteFailed},
      {"envelope record on a full disk", false, std::nullopt, RecordCall::kInsertEnvelope,
       Fault::kDiskFull},
      {"envelope record write fails", false, std::nullopt, RecordCall::kInsertEnvelope,
       Fault::kWriteFailed},
      {"piece blob on a full disk", true, BlobCall::kPut, std::nullopt, Fault::kDiskFull},
      {"piece blob write fails", true, BlobCall::kPut, std::nullopt, Fault::kWriteFailed},
      {"piece record on a full disk", true, std::nullopt, RecordCall::kPutPiece, Fault::kDiskFull},
      {"piece record write fails", true, std::nullopt, RecordCall::kPutPiece, Fault::kWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool piece = c.Piece;
    StreamStartRequest s = testing::streamOf(alice_, "bob", {100}, 1024);
    SendTransferRequest send{alice_.credential, testing::envelopeOf("alice", "bob", "hi", {10})};
    if (piece) {
      ASSERT_EQ(outcome(call(Operation::StartStreamTransfer, s)), "ok");
    }
    int blobs_before = blobCount();
    std::int64_t used_before = usedBytes(alice_);
    std::size_t transfers_before = transfersFor(bob_);

    if (c.Blob) blobs_.failNext(*c.Blob, c.Kind);
    if (c.Record) records_->failNext(*c.Record, c.Kind);
    StreamChunkRequest chunk = testing::pieceOf(s, 0, 0);
    Reply refused =
        piece ? call(Operation::StoreStreamChunk, chunk) : call(Operation::SendTransfer, send);
    // A full disk is the relay's state, for the client to try later.
    EXPECT_EQ(outcome(refused),
              c.Kind == Fault::kDiskFull ? "507 insufficient_storage" : "500 internal");
    EXPECT_EQ(blobCount(), blobs_before);
    EXPECT_EQ(usedBytes(alice_), used_before);
    if (piece) {
      EXPECT_EQ(piecesHeld(s), 0);
    } else {
      EXPECT_EQ(transfersFor(bob_), transfers_before);
    }

    // Storage works again: the same request goes through.
    Reply stored =
        piece ? call(Operation::StoreStreamChunk, chunk) : call(Operation::SendTransfer, send);
    EXPECT_EQ(outcome(stored), "ok");
    EXPECT_EQ(blobCount(), blobs_before + 1);
    EXPECT_GT(usedBytes(alice_), used_before);
  }
}

// A recipient frees space on a full disk: the blob goes first, the
// reserve is given back, and the record's delete is tried once more.
// An upload's credential is checked before its body is parsed (the body
// padded as the server reads it): a wrong one is refused without the
// payloads being looked at, a right one goes on to the full parse, and a
// store that fails leaves the answer to the operation.
TEST_F(OperationDispatchTest, UploadCredentialIsCheckedBeforeThePayloads) {
  StreamStartRequest s = testing::streamOf(alice_, "bob", {100}, 1024);
  ASSERT_EQ(outcome(call(Operation::StartStreamTransfer, s)), "ok");
  struct Case {
    const char* Credential;
    bool StoreFails;
    const char* Outcome;
  };
  for (const Case& c :
       {Case{"wrong", false, "401 unauthorized"}, Case{nullptr, false, "400 bad_request"},
        Case{"wrong", true, "400 bad_request"}}) {
    SCOPED_TRACE(c.Outcome);
    StreamChunkRequest piece = testing::pieceOf(s, 0, 0);
    if (c.Credential != nullptr) piece.AccountCredential = c.Credential;
    std::string body = encodeJSON(piece);
    // A payload that is no base64.
    body.replace(body.find("\"cipher_text\":\"") + 15, 1, "*");
    body.reserve(body.size() + 64);
    if (c.StoreFails) records_->failNext(RecordCall::kAccountByCredential, Fault::kWriteFailed);
    EXPECT_EQ(outcome(dispatch(*service_, Operation::StoreStreamChunk, "", body)), c.Outcome);
    records_->heal();
  }
}

TEST_F(OperationDispatchTest, DeleteOnAFullDiskFreesRoomAndTriesAgain) {
  TransferEnvelope env = testing::envelopeOf("alice", "bob", "hi", {});
  ASSERT_EQ(outcome(call(Operation::SendTransfer, SendTransferRequest{alice_.credential, env})),
            "ok");
  ASSERT_EQ(blobCount(), 1);
  records_->failNext(RecordCall::kDeleteEnvelope, Fault::kDiskFull);
  EXPECT_EQ(outcome(call(Operation::DeleteTransfer,
                         DeleteTransferRequest{bob_.credential, "bob", env.TransferID})),
            "ok");
  EXPECT_EQ(room_freed_, 1);
  EXPECT_EQ(records_->calls(RecordCall::kDeleteEnvelope), 2);
  EXPECT_EQ(blobCount(), 0);
  EXPECT_EQ(transfersFor(bob_), 0u);
}

// When even the second try fails the blob is gone and the record stays;
// the recipient repeats the delete once the disk has room.
TEST_F(OperationDispatchTest, DeleteThatStillFailsCanBeRepeated) {
  TransferEnvelope env = testing::envelopeOf("alice", "bob", "hi", {});
  ASSERT_EQ(outcome(call(Operation::SendTransfer, SendTransferRequest{alice_.credential, env})),
            "ok");
  DeleteTransferRequest del{bob_.credential, "bob", env.TransferID};
  records_->failNext(RecordCall::kDeleteEnvelope, Fault::kDiskFull, 2);
  EXPECT_EQ(outcome(call(Operation::DeleteTransfer, del)), "507 insufficient_storage");
  EXPECT_EQ(blobCount(), 0);
  EXPECT_EQ(transfersFor(bob_), 1u);
  EXPECT_EQ(outcome(call(Operation::DeleteTransfer, del)), "ok");
  EXPECT_EQ(transfersFor(bob_), 0u);
}

// A write failure that is no full disk is not retried: the transfer stays
// whole, blob and record, for the recipient to delete later.
TEST_F(OperationDispatchTest, DeleteWhoseWriteFailsKeepsTheTransferWhole) {
  TransferEnvelope env = testing::envelopeOf("alice", "bob", "hi", {});
  ASSERT_EQ(outcome(call(Operation::SendTransfer, SendTransferRequest{alice_.credential, env})),
            "ok");
  records_->failNext(RecordCall::kDeleteEnvelope, Fault::kWriteFailed);
  EXPECT_EQ(outcome(call(Operation::DeleteTransfer,
                         DeleteTransferRequest{bob_.credential, "bob", env.TransferID})),
            "500 internal");
  EXPECT_EQ(room_freed_, 0);
  EXPECT_EQ(blobCount(), 1);
  EXPECT_EQ(outcome(call(Operation::GetTransfer,
                         GetTransferRequest{bob_.credential, "bob", env.TransferID})),
            "ok");
}

TEST_F(OperationDispatchTest, AcknowledgementOnAFullDiskFreesRoomAndTriesAgain) {
  StreamStartRequest s = completeStream();
  ASSERT_EQ(blobCount(), 1);
  records_->failNext(RecordCall::kDeleteStream, Fault::kDiskFull);
  EXPECT_EQ(outcome(call(Operation::AcknowledgeStreamTransfer,
                         StreamTransferRequest{bob_.credential, s.TransferID})),
            "ok");
  EXPECT_EQ(room_freed_, 1);
  EXPECT_EQ(blobCount(), 0);
  EXPECT_EQ(outcome(call(Operation::GetStreamTransfer,
                         StreamTransferRequest{bob_.credential, s.TransferID})),
            "404 transfer_not_found");
}

TEST_F(OperationDispatchTest, HealthIsUnavailableWhileEitherStoreFails) {
  EXPECT_EQ(healthReply(*service_).Status, 200);
  blobs_.failNext(BlobCall::kCheck, Fault::kWriteFailed);
  Reply blobs_down = healthReply(*service_);
  EXPECT_EQ(outcome(blobs_down), "503 unavailable");
  records_->failNext(RecordCall::kFindName, Fault::kWriteFailed);
  EXPECT_EQ(healthReply(*service_).Status, 503);
  EXPECT_EQ(healthReply(*service_).Status, 200);
}

// The policy table covers every route, in the order of wire::Operation.
TEST(OperationPolicyTest, EveryRouteHasItsPolicy) {
  ASSERT_EQ(operationPolicies().size(), wire::routes().size());
  for (const wire::Route& r : wire::routes()) {
    EXPECT_EQ(policyOf(r.Op).Op, r.Op) << r.Name;
    // Only what stores data is refused below the free-space floor.
    if (policyOf(r.Op).Body == BodyClass::kUpload) {
      EXPECT_TRUE(policyOf(r.Op).AddsData) << r.Name;
    }
  }
}

}  // namespace
}  // namespace vrel::relay
