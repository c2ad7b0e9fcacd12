/*
 * Carries out the relay's operations as typed calls over whatever transport the Relay holds. Most
 * of them go through call and doJSON, which encode the request, put in the relay's credential,
 * exchange it on the operation's route and decode the answer. Stream pieces take their own path,
 * because they are large and come in a JSON or a binary form: encodeStreamChunk builds a body that
 * StoreStreamChunk sends, and GetStreamChunkInto decodes into memory its caller can reuse. The
 * helpers at the end split concatenated JSON and escape names for URLs.
 */
#include "relay_client/relay_api.h"

#include <simdjson.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "wire/piece_codec.h"
#include "wire/routes.h"
#include "wire/transfers.h"

namespace vrel {
namespace {

// The response record of an operation whose answer body is not read.
struct NoRecord {
  // Needed although it describes nothing: doJSON tests its pointers at run time, so the encoding
  // and decoding code is compiled for this type too.
  template <class V>
  void Describe(V&) {}
};

// The request's JSON form, with the relay's credential when the record
// carries one.
template <class Req>
std::string encodeRequest(const Relay& relay, const Req& req) {
  // Settled at compile time by whether the record has the member. A non-empty relay credential
  // replaces the record's own value; with an empty one the record is sent as it stands.
  if constexpr (requires { req.AccountCredential; }) {
    if (!relay.credential.empty()) {
      return encodeJSONOverriding(req, "account_credential", relay.credential);
    }
  }
  return encodeJSON(req);
}

// One operation: the request (if any) sent as JSON on the operation's
// route, a 2xx answer decoded into the response record (if any).
template <class Req, class Resp>
Status doJSON(const Relay& relay, wire::Operation op, const Req* request, Resp* response,
              std::string_view name_segment = {}) {
  std::string request_body;
  if (request != nullptr) request_body = encodeRequest(relay, *request);
  std::string body;
  // A null answer pointer tells the transport that the body is not wanted. HTTPServerClient then
  // discards it, and a 2xx answer that breaks off midway still counts as success.
  auto st = relay.transport.exchange(wire::routeOf(op), name_segment,
                                     request != nullptr ? &request_body : nullptr,
                                     response != nullptr ? &body : nullptr);
  if (!st) return st;
  if (response != nullptr) return decodeAnswer(body, *response);
  return {};
}

// Resp comes first so that callers name only the answer type and Req is deduced from the argument.
template <class Resp, class Req>
Result<Resp> call(const Relay& relay, wire::Operation op, const Req& req) {
  Resp out;
  if (auto st = doJSON(relay, op, &req, &out); !st) return fail(st.error());
  return out;
}

}  // namespace

Result<CreateFreeAccountResponse> CreateFreeAccount(const Relay& relay,
                                                    const CreateFreeAccountRequest& req) {
  return call<CreateFreeAccountResponse>(relay, wire::Operation::CreateFreeAccount, req);
}

Result<RegisterVrelNameResponse> RegisterVrelName(const Relay& relay,
                                                  const RegisterVrelNameRequest& req) {
  return call<RegisterVrelNameResponse>(relay, wire::Operation::RegisterVrelName, req);
}

Result<PublicIdentity> FindVrelName(const Relay& relay, const std::string& name) {
  PublicIdentity out;
  // The name travels in the path and no body is sent. NoRecord has to be spelled out, since a null
  // request gives the compiler no type to deduce.
  if (auto st = doJSON<NoRecord>(relay, wire::Operation::FindVrelName, nullptr, &out,
                                 escapePathSegment(name));
      !st) {
    return fail(st.error());
  }
  return out;
}

Result<AccountEntitlement> GetAccountStatus(const Relay& relay,
                                            const std::string& account_credential) {
  return call<AccountEntitlement>(relay, wire::Operation::GetAccountStatus,
                                  AccountStatusRequest{account_credential});
}

Result<SendTransferResponse> SendTransfer(const Relay& relay, const SendTransferRequest& req) {
  return call<SendTransferResponse>(relay, wire::Operation::SendTransfer, req);
}

Result<std::vector<TransferSummary>> ListTransfers(const Relay& relay,
                                                   const ListTransfersRequest& req) {
  return call<std::vector<TransferSummary>>(relay, wire::Operation::ListTransfers, req);
}

Result<TransferEnvelope> GetTransfer(const Relay& relay, const GetTransferRequest& req) {
  return call<TransferEnvelope>(relay, wire::Operation::GetTransfer, req);
}

Status DeleteTransfer(const Relay& relay, const DeleteTransferRequest& req) {
  return doJSON<DeleteTransferRequest, NoRecord>(relay, wire::Operation::DeleteTransfer, &req,
                                                 nullptr);
}

Result<StreamStartResponse> StartStreamTransfer(const Relay& relay, const StreamStartRequest& req) {
  return call<StreamStartResponse>(relay, wire::Operation::StartStreamTransfer, req);
}

PieceForm pieceForm(bool binary_offered) {
  return binary_offered ? PieceForm::kBinary : PieceForm::kJSON;
}

// Sends `body` untouched, so it must come from encodeStreamChunk with the same form, credential
// included; the form given here only picks the route.
Result<StreamChunkResponse> StoreStreamChunk(const Relay& relay, const std::string& body,
                                             PieceForm form) {
  std::string answer;
  const wire::Operation op = form == PieceForm::kBinary ? wire::Operation::StoreStreamChunkBinary
                                                        : wire::Operation::StoreStreamChunk;
  if (auto st = relay.transport.exchange(wire::routeOf(op), {}, &body, &answer); !st) {
    return fail(st.error());
  }
  StreamChunkResponse out;
  if (auto st = decodeAnswer(answer, out); !st) return fail(st.error());
  return out;
}

std::size_t streamChunkBodyBytes(std::size_t cipher_size, PieceForm form) {
  if (form == PieceForm::kBinary) return wire::binaryPieceBytes(cipher_size);
  // Base64 turns each started group of 3 bytes into 4 characters, and the constant leaves room for
  // the record's other fields. For 10 bytes: (10 + 2) / 3 = 4 groups, 16 characters, 4112 in all.
  return (cipher_size + 2) / 3 * 4 + 4096;
}

void encodeStreamChunk(const Relay& relay, const StreamChunkUpload& piece, std::string& out,
                       PieceForm form) {
  StreamChunkUpload with_credential = piece;
  if (!relay.credential.empty()) with_credential.AccountCredential = relay.credential;
  if (form == PieceForm::kBinary) {
    // The binary form carries the cipher text apart from the record, so it is emptied in the copy
    // and taken from the caller's untouched `piece`.
    with_credential.Chunk.Payload.CipherText = {};
    wire::encodeBinaryPiece(with_credential, piece.Chunk.Payload.CipherText, out);
    return;
  }
  // The body is sized once: growing a piece's worth of base64 by doubling
  // would hold two copies at a time. A reused body keeps its capacity.
  out.clear();
  out.reserve(streamChunkBodyBytes(piece.Chunk.Payload.CipherText.size()));
  json::Writer(out).Value(with_credential);
}

Result<StreamStatusResponse> GetStreamStatus(const Relay& relay, const StreamStatusRequest& req) {
  return call<StreamStatusResponse>(relay, wire::Operation::GetStreamStatus, req);
}

Result<StreamCompleteResponse> CompleteStreamTransfer(const Relay& relay,
                                                      const StreamCompleteRequest& req) {
  return call<StreamCompleteResponse>(relay, wire::Operation::CompleteStreamTransfer, req);
}

Status GetStreamChunkInto(const Relay& relay, const StreamChunkGetRequest& req, PieceAnswer& out,
                          std::size_t answer_limit, PieceForm form) {
  const std::string request_body = encodeRequest(relay, req);
  // A local copy of the route, so the limit set for this piece does not affect other calls.
  wire::Route route =
      wire::routeOf(form == PieceForm::kBinary ? wire::Operation::GetStreamChunkBinary
                                               : wire::Operation::GetStreamChunk);
  route.AnswerLimit = answer_limit;
  // Cleared before the exchange, which overwrites `raw`: a cipher text view from an earlier piece
  // would otherwise be left pointing at changed or freed memory if the call fails.
  out.record = StreamChunkGetResponse{};
  out.cipher_text = {};
  if (auto st = relay.transport.exchange(route, {}, &request_body, &out.raw); !st) {
    return st;
  }
  if (form == PieceForm::kBinary) {
    if (auto st = wire::decodeBinaryPiece(out.raw, out.record, out.cipher_text); !st) {
      out.record = StreamChunkGetResponse{};
      return wrapf(st.error(), "decode Vrel server response");
    }
    return {};
  }
  // There are three outcomes: a success returns, an error is final, and no result at all means the
  // lean decoder does not handle this answer and the general one below must try.
  if (auto decoded = wire::decodePieceInPlace(out.raw, out.record, out.cipher_text)) {
    if (*decoded) return {};
    out.record = StreamChunkGetResponse{};
    return wrapf(decoded->error(), "decode Vrel server response");
  }
  // The general decoder (on a record the lean decoding may have half
  // filled), then the cipher text to the front of the answer's memory,
  // where the lean decoding leaves it.
  out.record = StreamChunkGetResponse{};
  // Reads `raw` a second time, so it depends on the lean decoder leaving the text intact whenever
  // it gives no result.
  if (auto st = decodeAnswer(out.raw, out.record); !st) return st;
  Bytes& cipher = out.record.Payload.CipherText;
  out.raw.assign(reinterpret_cast<const char*>(cipher.data()), cipher.size());
  // The view is taken after the assign, which may move the buffer. It stays valid only while `raw`
  // is left unchanged.
  out.cipher_text = {reinterpret_cast<std::uint8_t*>(out.raw.data()), cipher.size()};
  // Swapping with an empty vector releases the memory, where clear() would keep a second piece's
  // worth allocated inside the record.
  Bytes().swap(cipher);
  return {};
}

// Starts from the size before sealing, whereas streamChunkBodyBytes takes the size of the cipher
// text.
std::size_t pieceAnswerBytes(std::int64_t original, PieceForm form) {
  if (form == PieceForm::kBinary) return wire::binaryPieceBytes(wire::sealedPayloadBytes(original));
  return wire::sealedRecordBytes(original);
}

// The record is returned as decoded, with its manifest unchecked; openTransferKey does that check
// before its contents may be relied on.
Result<StreamTransferGetResponse> GetStreamTransfer(const Relay& relay,
                                                    const StreamTransferGetRequest& req) {
  return call<StreamTransferGetResponse>(relay, wire::Operation::GetStreamTransfer, req);
}

Result<StreamAckResponse> AcknowledgeStreamTransfer(const Relay& relay,
                                                    const StreamAckRequest& req) {
  return call<StreamAckResponse>(relay, wire::Operation::AcknowledgeStreamTransfer, req);
}

Result<std::vector<StreamListItem>> ListStreamTransfers(const Relay& relay,
                                                        const StreamListRequest& req) {
  return call<std::vector<StreamListItem>>(relay, wire::Operation::ListStreamTransfers, req);
}

// ---- Helpers ---------------------------------------------------------------

std::string_view firstJSONValue(std::string_view text) {
  // The document stream splits concatenated values without parsing past
  // the first one's end. It needs a padded copy; this path only runs for
  // answers that did not parse whole.
  simdjson::padded_string padded(text);
  // Declared before the stream, which uses both the parser and the padded copy and so must be
  // destroyed first.
  simdjson::dom::parser parser;
  simdjson::dom::document_stream stream;
  // A document must fit in one batch to be parsed, so the batch is made larger than the whole
  // text.
  std::size_t batch = std::max<std::size_t>(text.size() + 1, simdjson::dom::DEFAULT_BATCH_SIZE);
  if (parser.parse_many(padded, batch).get(stream) != simdjson::SUCCESS) return text;
  auto it = stream.begin();
  // Without a readable first value the text comes back whole. Given {"a":1}{"b":2}, the result is
  // {"a":1}.
  if (!(it != stream.end()) || (*it).error() != simdjson::SUCCESS) return text;
  std::string_view first = it.source();
  // `first` points into the padded copy, which dies on return, so its offset is applied to the
  // caller's text instead.
  auto offset = static_cast<std::size_t>(first.data() - padded.data());
  return text.substr(offset, first.size());
}

std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    // Made unsigned because a plain char may be negative, and the shift below would then index
    // outside kHex.
    auto c = static_cast<unsigned char>(ch);
    // Works byte by byte: "/" (0x2F) becomes "%2F" and cannot start another path segment, "%"
    // becomes "%25", and a two-byte UTF-8 character becomes two escapes.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vrel
