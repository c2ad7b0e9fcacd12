// The relay API's route table: every operation with its HTTP method and
// path. The client's transport and the relay's router both read it, so a
// path cannot be spelt two ways.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vrel::wire {

inline constexpr std::string_view kJSONType = "application/json";

enum class Operation {
  CreateFreeAccount,
  RegisterVrelName,
  FindVrelName,
  GetAccountStatus,
  SendTransfer,
  ListTransfers,
  GetTransfer,
  DeleteTransfer,
  StartStreamTransfer,
  StoreStreamChunk,
  GetStreamStatus,
  CompleteStreamTransfer,
  GetStreamChunk,
  GetStreamTransfer,
  AcknowledgeStreamTransfer,
  ListStreamTransfers,
  // A piece in binary form (wire/piece_codec.h), offered by the relay as
  // `binary_pieces`: the same requests and checks as StoreStreamChunk and
  // GetStreamChunk, without base64.
  StoreStreamChunkBinary,
  GetStreamChunkBinary,
};

// Whether a request may be sent again once it may have reached the relay
// (a connection that broke mid-exchange, an answer that never came, a busy
// relay). Every request that cannot have reached the relay may be.
enum class Repeat {
  kIfUnsent,  // only when it cannot have reached the relay
  kSafe,      // repeating it changes nothing the first one did not
};

struct Route {
  Operation Op;
  std::string_view Name;    // the operation's name, for logs
  std::string_view Method;  // "GET" or "POST"
  // The whole path; for FindVrelName the prefix that the escaped name
  // follows.
  std::string_view Path;
  Repeat Repeats = Repeat::kIfUnsent;
  // The most a 2xx answer may hold; 0 means maxAnswerBytes(Op). A caller
  // that knows a tighter bound (a piece of a known size) sets it on a copy.
  std::size_t AnswerLimit = 0;
  // What the request body and a 2xx answer hold (a binary piece's is
  // kBinaryPieceType).
  std::string_view RequestType = kJSONType;
  std::string_view AnswerType = kJSONType;
};

// Every route, in the order of Operation.
std::span<const Route> routes();
const Route& routeOf(Operation op);

// The largest answer a well-behaved relay gives to the operation: a piece
// of the largest accepted size, an envelope with the most file bytes a
// message may carry, and 16 MiB for every other record.
std::size_t maxAnswerBytes(Operation op);
// The route's AnswerLimit, or maxAnswerBytes of its operation.
std::size_t answerLimit(const Route& route);

// The route a request names, or nullopt. For FindVrelName, `name_segment`
// receives the (still escaped) path segment after the prefix.
std::optional<Operation> matchRoute(std::string_view method, std::string_view path,
                                    std::string_view* name_segment = nullptr);

// A path segment with its %XX escapes decoded (any byte, a line feed
// included); nullopt when an escape is malformed.
std::optional<std::string> decodePathSegment(std::string_view segment);

}  // namespace vrel::wire
