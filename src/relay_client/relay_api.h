// Every operation of the relay API, as plain functions over a Transport:
// each encodes its request record with the JSON codec, makes one exchange
// on its route (wire/routes.h) and decodes the answer into its record.
//
// A Relay is the transport bound to the account credential of one command.
// Requests that carry `account_credential` get it from there, so callers
// leave AccountCredential empty; with an empty credential a request goes as
// the caller filled it.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "relay_client/transport.h"
#include "wire/records.h"

namespace vrel {

// Opens one more connection to the same relay, for requests made side by
// side with those on `transport` (each new transport is used by one thread
// at a time).
using TransportFactory = std::function<std::unique_ptr<Transport>()>;

struct Relay {
  Transport& transport;
  std::string credential;
  // Empty: `transport` is the only road, and requests go one at a time.
  TransportFactory connect = {};
};

Result<CreateFreeAccountResponse> CreateFreeAccount(const Relay& relay,
                                                    const CreateFreeAccountRequest& req);
Status DeleteTransfer(const Relay& relay, const DeleteTransferRequest& req);
Result<PublicIdentity> FindVrelName(const Relay& relay, const std::string& name);
Result<AccountEntitlement> GetAccountStatus(const Relay& relay,
                                            const std::string& account_credential);
Result<TransferEnvelope> GetTransfer(const Relay& relay, const GetTransferRequest& req);
Result<std::vector<TransferSummary>> ListTransfers(const Relay& relay,
                                                   const ListTransfersRequest& req);
Result<RegisterVrelNameResponse> RegisterVrelName(const Relay& relay,
                                                  const RegisterVrelNameRequest& req);
Result<SendTransferResponse> SendTransfer(const Relay& relay, const SendTransferRequest& req);

Result<StreamStartResponse> StartStreamTransfer(const Relay& relay, const StreamStartRequest& req);

// How pieces travel: as JSON records with base64 cipher text, which every
// relay takes, or in binary form (wire/piece_codec.h), where the relay
// offers it (`binary_pieces`).
enum class PieceForm { kJSON, kBinary };
PieceForm pieceForm(bool binary_offered);

// Stores one piece whose request is already encoded in `form`, credential
// included (encodeStreamChunk): a piece is encoded ahead of its turn on the
// wire, and the transport is entered once for it.
Result<StreamChunkResponse> StoreStreamChunk(const Relay& relay, const std::string& body,
                                             PieceForm form = PieceForm::kJSON);
// The room an encoded piece of `cipher_size` bytes of cipher text takes.
std::size_t streamChunkBodyBytes(std::size_t cipher_size, PieceForm form = PieceForm::kJSON);
// The form StoreStreamChunk takes, with the relay's credential, into `out`
// (its content replaced, its capacity kept). Touches no transport, so it
// may run on another thread while a request is in flight.
void encodeStreamChunk(const Relay& relay, const StreamChunkUpload& piece, std::string& out,
                       PieceForm form = PieceForm::kJSON);
Result<StreamStatusResponse> GetStreamStatus(const Relay& relay, const StreamStatusRequest& req);
Result<StreamCompleteResponse> CompleteStreamTransfer(const Relay& relay,
                                                      const StreamCompleteRequest& req);
// A piece as the receiving loop holds it: the relay's answer, with the
// cipher text where it lies in that answer (decoded from base64 in place,
// for a JSON answer), so a piece takes no memory beyond its answer, and a
// caller that keeps one across pieces allocates nothing per piece.
struct PieceAnswer {
  std::string raw;                       // the answer; holds the cipher text
  StreamChunkGetResponse record;         // every other member (its cipher text stays empty)
  std::span<std::uint8_t> cipher_text;   // inside `raw`
};
// One piece into `out`; every member of `out` is replaced. `answer_limit`,
// when not 0, bounds the answer more tightly than the route does (a piece
// of a known size).
Status GetStreamChunkInto(const Relay& relay, const StreamChunkGetRequest& req, PieceAnswer& out,
                          std::size_t answer_limit = 0, PieceForm form = PieceForm::kJSON);
// The most an answer in `form` holds for a piece of `original` bytes.
std::size_t pieceAnswerBytes(std::int64_t original, PieceForm form);
Result<StreamTransferGetResponse> GetStreamTransfer(const Relay& relay,
                                                    const StreamTransferGetRequest& req);
Result<StreamAckResponse> AcknowledgeStreamTransfer(const Relay& relay,
                                                    const StreamAckRequest& req);
Result<std::vector<StreamListItem>> ListStreamTransfers(const Relay& relay,
                                                        const StreamListRequest& req);

// The first JSON value in `text` when something follows it, otherwise all
// of `text`.
std::string_view firstJSONValue(std::string_view text);

// Escapes one URL path segment (RFC 3986).
std::string escapePathSegment(std::string_view segment);

// A 2xx answer's body decoded into `response`: the whole body, else its
// first JSON value.
template <class Resp>
Status decodeAnswer(const std::string& body, Resp& response) {
  if (auto dec = decodeJSON(body, response); !dec) {
    // Only the first JSON value of the answer counts; whatever follows it
    // is not read.
    std::string_view first = firstJSONValue(body);
    response = Resp{};
    if (first.size() == body.size() || !decodeJSON(first, response)) {
      return wrapf(dec.error(), "decode Vrel server response");
    }
  }
  return {};
}

}  // namespace vrel
