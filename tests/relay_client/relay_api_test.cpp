// The relay API over a scripted transport: the credential a Relay binds,
// one exchange per operation on its route, and the encoded piece upload.
#include "relay_client/relay_api.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/scripted_transport.h"

namespace vrel {
namespace {

using testing::jsonReply;
using testing::ScriptedReply;
using testing::ScriptedRequest;
using testing::ScriptedTransport;
using wire::Operation;

// Answers every operation with an empty record or list.
void answerEverything(ScriptedTransport& transport) {
  // Walking the route table, not a list kept here, means an operation added to it is answered
  // without a change to this helper.
  for (const auto& route : wire::routes()) {
    bool list = route.Op == Operation::ListTransfers || route.Op == Operation::ListStreamTransfers;
    // The body must have the shape the caller decodes: ListTransfers gets "[]", GetTransfer gets
    // "{}".
    std::string empty = list ? "[]" : "{}";
    if (route.AnswerType != wire::kJSONType) empty += '\n';  // a binary piece of no bytes
    // The handler runs after this loop has ended, so it captures its body by value; a reference
    // would dangle.
    transport.on(route.Op, [empty](const ScriptedRequest&) { return ScriptedReply{200, empty}; });
  }
}

// One operation to try: the route it must use, a call that reports whether it succeeded, and what
// to expect of its credential.
struct Call {
  Operation op;
  std::function<bool(const Relay&)> run;
  // False where the request has no credential to fill; it must then go out without one even though
  // the Relay is bound.
  bool carries_credential;
};

// Each operation once, requests filled as a caller that leaves the
// credential to the Relay would (or with a stale one of its own).
std::vector<Call> everyOperation() {
  // Both upload lambdas take their own copy, since they run after this function has returned.
  StreamChunkUpload piece{"stale", "t", {}};
  // The order is free because each entry is checked against its own op, but the number of entries
  // must match the route table, so a new route needs an entry here too.
  return {
      {Operation::CreateFreeAccount,
       [](const Relay& r) {
         return CreateFreeAccount(r, {"n", {1}, "k"}).has_value();
       },
       false},
      {Operation::RegisterVrelName,
       [](const Relay& r) {
         return RegisterVrelName(r, {"", "n", {}, "k"}).has_value();
       },
       true},
      {Operation::FindVrelName, [](const Relay& r) { return FindVrelName(r, "n").has_value(); },
       false},
      {Operation::GetAccountStatus,
       [](const Relay& r) { return GetAccountStatus(r, "stale").has_value(); }, true},
      {Operation::SendTransfer, [](const Relay& r) { return SendTransfer(r, {}).has_value(); },
       true},
      {Operation::ListTransfers,
       [](const Relay& r) {
         return ListTransfers(r, {"", "n"}).has_value();
       },
       true},
      {Operation::GetTransfer,
       [](const Relay& r) {
         return GetTransfer(r, {"", "n", "t"}).has_value();
       },
       true},
      {Operation::DeleteTransfer,
       [](const Relay& r) {
         return DeleteTransfer(r, {"stale", "n", "t"}).has_value();
       },
       true},
      {Operation::StartStreamTransfer,
       [](const Relay& r) { return StartStreamTransfer(r, {}).has_value(); }, true},
      {Operation::StoreStreamChunk,
       [piece](const Relay& r) {
         // An upload takes two calls. The credential goes in while encoding, as StoreStreamChunk
         // is handed only the finished bytes.
         std::string body;
         encodeStreamChunk(r, piece, body);
         return StoreStreamChunk(r, body).has_value();
       },
       true},
      {Operation::GetStreamStatus,
       [](const Relay& r) {
         return GetStreamStatus(r, {"", "t"}).has_value();
       },
       true},
      {Operation::CompleteStreamTransfer,
       [](const Relay& r) {
         return CompleteStreamTransfer(r, {"", "t"}).has_value();
       },
       true},
      {Operation::GetStreamChunk,
       [](const Relay& r) {
         PieceAnswer piece;
         return GetStreamChunkInto(r, {"", "t", "f", 3}, piece).has_value();
       },
       true},
      {Operation::GetStreamTransfer,
       [](const Relay& r) {
         return GetStreamTransfer(r, {"", "t"}).has_value();
       },
       true},
      {Operation::AcknowledgeStreamTransfer,
       [](const Relay& r) {
         return AcknowledgeStreamTransfer(r, {"", "t"}).has_value();
       },
       true},
      {Operation::ListStreamTransfers,
       [](const Relay& r) {
         return ListStreamTransfers(r, {"", "n"}).has_value();
       },
       true},
      {Operation::StoreStreamChunkBinary,
       [piece](const Relay& r) {
         std::string body;
         // The form has to be given to both calls: here it shapes the body, and in the store it
         // selects the StoreStreamChunkBinary route. The two must agree.
         encodeStreamChunk(r, piece, body, PieceForm::kBinary);
         return StoreStreamChunk(r, body, PieceForm::kBinary).has_value();
       },
       true},
      {Operation::GetStreamChunkBinary,
       [](const Relay& r) {
         PieceAnswer piece;
         return GetStreamChunkInto(r, {"", "t", "f", 3}, piece, 0, PieceForm::kBinary).has_value();
       },
       true},
  };
}

TEST(RelayAPI, TheBoundCredentialGoesIntoEveryRequestThatCarriesOne) {
  ScriptedTransport transport;
  answerEverything(transport);
  const Relay relay{transport, "bound"};
  auto calls = everyOperation();
  ASSERT_EQ(calls.size(), wire::routes().size());
  for (const auto& c : calls) {
    SCOPED_TRACE(wire::routeOf(c.op).Name);
    ASSERT_TRUE(c.run(relay));
    // The transport is shared by all the calls, so the last request is the one this call has just
    // made.
    auto sent = transport.requests().back();
    EXPECT_EQ(sent.op, c.op) << "one exchange, on the operation's own route";
    // Covers both ways a caller may leave the field: an empty credential is filled in and "stale"
    // is replaced, each ending up as "bound".
    EXPECT_EQ(sent.credential(), c.carries_credential ? "bound" : "");
    // The lookup sends its name outside the body, so the body has to stay empty.
    if (c.op == Operation::FindVrelName) {
      EXPECT_EQ(sent.body, "");
      EXPECT_EQ(sent.name, "n");
    }
  }
  // Looking at the last request alone would miss an operation that sent two; the total rules that
  // out.
  EXPECT_EQ(transport.requests().size(), calls.size());
}

TEST(RelayAPI, WithoutACredentialRequestsGoAsFilled) {
  ScriptedTransport transport;
  answerEverything(transport);
  // An empty credential means there is nothing to bind, so the callers' own values must survive,
  // including the one encoded into a piece.
  const Relay relay{transport, ""};
  ASSERT_TRUE(GetAccountStatus(relay, "given"));
  ASSERT_TRUE(DeleteTransfer(relay, {"mine", "n", "t"}));
  std::string piece;
  encodeStreamChunk(relay, {"piece", "t", {}}, piece);
  ASSERT_TRUE(StoreStreamChunk(relay, piece));
  auto sent = transport.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body, R"({"account_credential":"given"})");
  EXPECT_EQ(sent[1].credential(), "mine");
  EXPECT_EQ(sent[2].credential(), "piece");
}

// A piece is encoded away from the transport (the sending loop does it on
// another thread) and then stored in one exchange of exactly those bytes.
TEST(RelayAPI, AnEncodedPieceIsStoredInOneExchangeOfItsBytes) {
  ScriptedTransport transport;
  transport.on(Operation::StoreStreamChunk, [](const ScriptedRequest& r) {
    auto req = r.as<StreamChunkRequest>();
    // Echoing the decoded fields lets the answer prove that the body could be read back: chunk
    // number 4 goes out and must return as 4.
    return jsonReply(StreamChunkResponse{req.TransferID, req.Chunk.FileID, req.Chunk.ChunkNumber,
                                         req.Chunk.Payload.StoredSize});
  });
  const Relay relay{transport, "cred"};
  // The record the relay decodes, and the view the sealer hands over.
  StreamChunkRequest req;
  // The same values go into both records, so the body encoded from the piece can be compared with
  // one built from req.
  req.TransferID = "t";
  req.Chunk.FileID = "f";
  req.Chunk.ChunkNumber = 4;
  req.Chunk.Payload.StoredSize = 3;
  req.Chunk.Payload.CipherText = Bytes{1, 2, 3};
  StreamChunkUpload piece;
  piece.TransferID = req.TransferID;
  piece.Chunk.FileID = req.Chunk.FileID;
  piece.Chunk.ChunkNumber = req.Chunk.ChunkNumber;
  piece.Chunk.Payload.StoredSize = req.Chunk.Payload.StoredSize;
  piece.Chunk.Payload.CipherText = req.Chunk.Payload.CipherText;

  // Starting with longer text shows that encoding replaces the old contents and does not append to
  // them or leave a tail.
  std::string body = "left over from the piece before, which was much longer than this one";
  const std::size_t capacity = body.capacity();
  encodeStreamChunk(relay, piece, body);
  EXPECT_GE(body.capacity(), capacity) << "a kept body keeps its memory";
  // The piece encoder must match the general JSON encoder byte for byte, with the Relay's
  // credential in place of the one left unset in req.
  EXPECT_EQ(body, encodeJSONOverriding(req, "account_credential", relay.credential));
  EXPECT_TRUE(transport.requests().empty()) << "encoding touches no transport";

  auto stored = StoreStreamChunk(relay, body);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->ChunkNumber, 4);
  ASSERT_EQ(transport.requests().size(), 1u);
  EXPECT_EQ(transport.requests()[0].body, body);
}

// Doubles deliver answers through takeAnswer, so they fail as HTTP does.
TEST(RelayAPI, ScriptedAnswersFailAsHTTPAnswersDo) {
  // Replies are used up in order, one for each call whatever its operation, so the calls below
  // must keep this sequence. The third is a valid empty list padded with 17 << 20 = 17,825,792
  // spaces, so only its size can make it fail.
  ScriptedTransport transport({
      {404, R"({"code":"vrel_name_not_found"})"},
      {502, " \n "},
      {200, "[" + std::string(17u << 20, ' ') + "]"},
      {200, R"({"vrel_name":"first"} trailing)"},
  });
  const Relay relay{transport, ""};
  auto refused = FindVrelName(relay, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsServerError(refused.error(), "vrel_name_not_found"));
  // The body gives a code but no message, so the text falls back to the status phrase.
  EXPECT_EQ(refused.error().text(), "Not Found");
  // A body of nothing but whitespace counts as empty, which leaves only the status to report.
  EXPECT_EQ(FindVrelName(relay, "x").error().text(),
            "Vrel server returned HTTP 502: 502 Bad Gateway");
  EXPECT_EQ(ListTransfers(relay, {}).error().text(), "Vrel server response is too large");
  auto first = FindVrelName(relay, "x");
  // Decoding stops after the first JSON value, so the text behind it does not fail the call.
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->VrelName, "first");
  // The four replies are spent, so a fifth call fails with an error that names the operation.
  EXPECT_EQ(FindVrelName(relay, "x").error().text(), "unexpected call to FindVrelName");
}

}  // namespace
}  // namespace vrel
