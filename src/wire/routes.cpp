/*
 * Keeps the relay's routes in one compile-time table, in the order of the Operation enumerators,
 * and answers lookups from it in both directions. An operation finds its row by index; a request's
 * method and path are compared with the rows in turn. The variable part of a path comes out of the
 * match still escaped, left for decodePathSegment. Answer limits are worked out per operation,
 * unless a route carries its own.
 */
#include "wire/routes.h"

#include <array>

#include "wire/piece_codec.h"
#include "wire/transfers.h"

namespace vrel::wire {

namespace {

// Repeats are safe where the request names what it acts on (the same
// transfer ID, piece or name) so a second copy finds the first one's work
// done; an account, a name or an envelope is created only once.
constexpr Repeat kSafe = Repeat::kSafe;
constexpr Repeat kIfUnsent = Repeat::kIfUnsent;
constexpr std::array<Route, 18> kRoutes{{
    {Operation::CreateFreeAccount, "CreateFreeAccount", "POST", "/v1/accounts/free", kIfUnsent},
    {Operation::RegisterVrelName, "RegisterVrelName", "POST", "/v1/vrel-names", kIfUnsent},
    {Operation::FindVrelName, "FindVrelName", "GET", "/v1/vrel-names/", kSafe},
    {Operation::GetAccountStatus, "GetAccountStatus", "POST", "/v1/accounts/status", kSafe},
    {Operation::SendTransfer, "SendTransfer", "POST", "/v1/transfers", kIfUnsent},
    {Operation::ListTransfers, "ListTransfers", "POST", "/v1/transfers/list", kSafe},
    {Operation::GetTransfer, "GetTransfer", "POST", "/v1/transfers/get", kSafe},
    {Operation::DeleteTransfer, "DeleteTransfer", "POST", "/v1/transfers/delete", kSafe},
    {Operation::StartStreamTransfer, "StartStreamTransfer", "POST", "/v1/transfers/stream/start",
     kSafe},
    {Operation::StoreStreamChunk, "StoreStreamChunk", "POST", "/v1/transfers/stream/chunk", kSafe},
    {Operation::GetStreamStatus, "GetStreamStatus", "POST", "/v1/transfers/stream/status", kSafe},
    {Operation::CompleteStreamTransfer, "CompleteStreamTransfer", "POST",
     "/v1/transfers/stream/complete", kSafe},
    {Operation::GetStreamChunk, "GetStreamChunk", "POST", "/v1/transfers/stream/chunk/get", kSafe},
    {Operation::GetStreamTransfer, "GetStreamTransfer", "POST", "/v1/transfers/stream/get", kSafe},
    {Operation::AcknowledgeStreamTransfer, "AcknowledgeStreamTransfer", "POST",
     "/v1/transfers/stream/ack", kSafe},
    {Operation::ListStreamTransfers, "ListStreamTransfers", "POST", "/v1/transfers/stream/list",
     kSafe},
    {Operation::StoreStreamChunkBinary, "StoreStreamChunkBinary", "POST",
     "/v1/transfers/stream/chunk/binary", kSafe, 0, kBinaryPieceType},
    {Operation::GetStreamChunkBinary, "GetStreamChunkBinary", "POST",
     "/v1/transfers/stream/chunk/get/binary", kSafe, 0, kJSONType, kBinaryPieceType},
}};

// Row i must hold the operation whose value is i, because routeOf indexes the table without
// searching. A new operation needs its row at the matching position and a larger array; a last row
// left out would be zero-filled, hold operation 0 and fail this check.
constexpr bool inOperationOrder() {
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    if (static_cast<std::size_t>(kRoutes[i].Op) != i) return false;
  }
  return true;
}
static_assert(inOperationOrder(), "routes are indexed by Operation");

}  // namespace

std::span<const Route> routes() { return kRoutes; }

const Route& routeOf(Operation op) { return kRoutes[static_cast<std::size_t>(op)]; }

std::optional<Operation> matchRoute(std::string_view method, std::string_view path,
                                    std::string_view* name_segment) {
  for (const Route& r : kRoutes) {
    if (r.Method != method) continue;
    if (r.Op == Operation::FindVrelName) {
      // At least one character must follow the prefix, so the bare prefix matches no route.
      // "/v1/vrel-names/ada" gives "ada", a view into the caller's path that is valid only as long
      // as that memory.
      if (path.size() > r.Path.size() && path.substr(0, r.Path.size()) == r.Path) {
        if (name_segment != nullptr) *name_segment = path.substr(r.Path.size());
        return r.Op;
      }
      continue;
    }
    if (r.Path == path) return r.Op;
  }
  return std::nullopt;
}

std::optional<std::string> decodePathSegment(std::string_view segment) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // Both digits must lie inside the segment: for "%4", i + 2 and the size are both 2, so it is
    // refused.
    if (i + 2 >= segment.size()) return std::nullopt;
    int hi = hex(segment[i + 1]), lo = hex(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash. Both digits are then skipped, so decoded text is
    // never decoded again: "%2541" becomes "%41".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::size_t maxAnswerBytes(Operation op) {
  switch (op) {
    case Operation::GetStreamChunk:
      return sealedRecordBytes(kMaxPieceSize);
    case Operation::GetStreamChunkBinary:
      // The cipher text travels as raw bytes here, so the bound starts from its sealed size,
      // without base64's growth.
      return binaryPieceBytes(sealedPayloadBytes(kMaxPieceSize));
    case Operation::GetTransfer:
      // The files' cap, plus a message (a command-line argument).
      return sealedRecordBytes(kMaxEnvelopeFileBytes + (std::int64_t{4} << 20));
    default:
      return std::size_t{16} << 20;
  }
}

std::size_t answerLimit(const Route& route) {
  // Zero means unset, so a route cannot ask for a limit of zero bytes.
  return route.AnswerLimit != 0 ? route.AnswerLimit : maxAnswerBytes(route.Op);
}

}  // namespace vrel::wire
