#include "relay/http/operation_dispatch.h"

#include <cstdio>
#include <optional>
#include <type_traits>

#include <fmt/format.h>
#include <simdjson.h>

#include "base/json.h"
#include "wire/error_codes.h"
#include "wire/piece_codec.h"

namespace vrel::relay {

namespace {

template <class T>
Reply okReply(T&& answer) {
  if constexpr (std::is_same_v<std::decay_t<T>, std::string>) {
    return Reply{200, std::forward<T>(answer), 0};  // already JSON
  } else {
    return Reply{200, encodeJSON(answer), 0};
  }
}

Reply notAValidRequest(const Error& e) {
  return errorReply(400, wire::code::kBadRequest, "request body is not a valid request: " + e.text());
}

template <class Req, class F>
Reply call(std::string& body, F&& handle) {
  Req req;
  auto decoded = decodeJSON(body, req);
  if (!decoded) {
    return notAValidRequest(decoded.error());
  }
  auto answer = handle(req);
  if (!answer) return errorReply(answer.error());
  return okReply(std::move(*answer));
}

// An upload's credential, refused before the body is parsed: parsing copies
// the body's strings and decoding takes three quarters of it again, all for
// nothing when the credential is wrong. The scan only finds the top-level
// member (skipping the payloads in place); a body it cannot read goes on to
// the full parse, which says what is wrong with it.
std::optional<Reply> refusedCredential(RelayService& s, const std::string& body) {
  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING) return std::nullopt;
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (parser.iterate(body.data(), body.size(), body.capacity()).get(doc) != simdjson::SUCCESS)
    return std::nullopt;
  std::string_view credential;
  if (doc.find_field_unordered("account_credential").get_string().get(credential) !=
      simdjson::SUCCESS)
    return std::nullopt;
  auto checked = s.checkCredential(std::string(credential));
  // A store that fails is the operation's to report.
  if (checked || checked.error().HTTPStatus >= 500) return std::nullopt;
  return errorReply(checked.error());
}

}  // namespace

Reply errorReply(const RelayError& e, int retry_after) {
  return Reply{e.HTTPStatus, encodeJSON(ErrorBody{e.Code, e.Message}), retry_after};
}

Reply errorReply(int status, std::string_view code, std::string message, int retry_after) {
  return errorReply(RelayError{status, std::string(code), std::move(message)}, retry_after);
}

Reply dispatch(RelayService& s, wire::Operation op, std::string_view name_segment,
               std::string& body, BufferPool* kept) {
  using wire::Operation;
  switch (op) {
    case Operation::CreateFreeAccount:
      return call<CreateFreeAccountRequest>(body,
                                            [&](const auto& r) { return s.createFreeAccount(r); });
    case Operation::RegisterVrelName:
      return call<RegisterVrelNameRequest>(body,
                                           [&](const auto& r) { return s.registerVrelName(r); });
    case Operation::FindVrelName: {
      std::string().swap(body);
      // A malformed escape is a name no rule accepts; an escaped byte (a
      // line feed, a slash) reaches the name rules like any other.
      auto name = wire::decodePathSegment(name_segment);
      if (!name)
        return errorReply(400, wire::code::kBadRequest, "Vrel name is not validly escaped");
      auto answer = s.findVrelName(*name);
      if (!answer) return errorReply(answer.error());
      return okReply(std::move(*answer));
    }
    case Operation::GetAccountStatus:
      return call<AccountStatusRequest>(body, [&](const auto& r) { return s.accountStatus(r); });
    case Operation::SendTransfer:
      if (auto refused = refusedCredential(s, body)) return *refused;
      return call<SendTransferRequest>(body, [&](const auto& r) { return s.sendTransfer(r); });
    case Operation::ListTransfers:
      return call<ListTransfersRequest>(body, [&](const auto& r) { return s.listTransfers(r); });
    case Operation::GetTransfer:
      return call<GetTransferRequest>(body, [&](const auto& r) { return s.getTransfer(r); });
    case Operation::DeleteTransfer:
      return call<DeleteTransferRequest>(body, [&](const auto& r) { return s.deleteTransfer(r); });
    case Operation::StartStreamTransfer:
      return call<StreamStartRequest>(body, [&](const auto& r) { return s.startStream(r); });
    case Operation::StoreStreamChunk: {
      if (auto refused = refusedCredential(s, body)) return *refused;
      // A piece as senders write it is decoded where it lies: its cipher
      // text stays in the body, which outlives the storing.
      StreamChunkRequest req;
      std::span<std::uint8_t> cipher_text;
      if (auto decoded = wire::decodePieceInPlace(body, req, cipher_text)) {
        if (!*decoded) return notAValidRequest(decoded->error());
        auto answer = s.storeChunk(req, cipher_text);
        if (!answer) return errorReply(answer.error());
        return okReply(std::move(*answer));
      }
      return call<StreamChunkRequest>(body, [&](const auto& r) { return s.storeChunk(r); });
    }
    case Operation::GetStreamStatus:
      return call<StreamStatusRequest>(body, [&](const auto& r) { return s.streamStatus(r); });
    case Operation::CompleteStreamTransfer:
      return call<StreamCompleteRequest>(body, [&](const auto& r) { return s.completeStream(r); });
    case Operation::GetStreamChunk:
      return call<StreamChunkGetRequest>(body, [&](const auto& r) { return s.getChunk(r); });
    case Operation::GetStreamTransfer:
      return call<StreamTransferGetRequest>(body, [&](const auto& r) { return s.getStream(r); });
    case Operation::AcknowledgeStreamTransfer:
      return call<StreamAckRequest>(body, [&](const auto& r) { return s.ackStream(r); });
    case Operation::ListStreamTransfers:
      return call<StreamListRequest>(body, [&](const auto& r) { return s.listStreams(r); });
    case Operation::StoreStreamChunkBinary: {
      // The record is read first (it holds the credential); the cipher
      // text is stored from where it lies in the body.
      StreamChunkRequest req;
      std::span<std::uint8_t> cipher_text;
      if (auto st = wire::decodeBinaryPiece(body, req, cipher_text); !st) {
        return notAValidRequest(st.error());
      }
      auto answer = s.storeChunk(req, cipher_text);
      if (!answer) return errorReply(answer.error());
      return okReply(std::move(*answer));
    }
    case Operation::GetStreamChunkBinary: {
      StreamChunkGetRequest req;
      if (auto st = decodeJSON(body, req); !st) return notAValidRequest(st.error());
      // Any kept buffer: its pages are there already, and the piece's
      // stored bytes are read straight into it.
      std::string answer = kept != nullptr ? kept->take(BufferPool::kSmallest) : std::string{};
      if (auto done = s.getChunkBinary(req, answer); !done) {
        if (kept != nullptr) kept->give(std::move(answer));
        return errorReply(done.error());
      }
      return Reply{200, std::move(answer), 0, wire::kBinaryPieceType};
    }
  }
  return errorReply(404, wire::code::kNotFound, "no such relay operation");
}

Reply healthReply(RelayService& service) {
  if (auto st = service.health(); !st) {
    fmt::print(stderr, "vrel-relay: health check: {}\n", st.error().text());
    return errorReply(503, wire::code::kUnavailable, "the relay's storage does not answer");
  }
  return Reply{200, "{\"status\":\"ok\"}", 0};
}

}  // namespace vrel::relay
