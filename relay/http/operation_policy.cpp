/*
 * Keeps one constant table that says, for each operation, how its request is limited and how much
 * answer memory is set aside. Callers either walk the whole table through operationPolicies or
 * fetch one row through policyOf, which uses the operation's numeric value as the index. Both hand
 * out views of the same static rows, so nothing is copied.
 */
#include "relay/http/operation_policy.h"

#include <array>

#include "wire/piece_codec.h"
#include "wire/transfers.h"

namespace vrel::relay {

namespace {

using wire::Operation;

constexpr BodyClass kRecord = BodyClass::kRecord;
constexpr BodyClass kUpload = BodyClass::kUpload;
constexpr BodyClass kManifest = BodyClass::kManifest;
constexpr BodyClass kBinaryPiece = BodyClass::kBinaryPiece;

// A piece's answer, at the usual piece size; its real size is charged once
// it is built.
const std::size_t kPieceAnswer = wire::sealedRecordBytes(wire::kPieceSize);
// Both answer sizes have to stay above kPolicies: it copies them while it is initialized, and
// objects in one source file are initialized from top to bottom.
const std::size_t kBinaryPieceAnswer =
    wire::binaryPieceBytes(wire::sealedPayloadBytes(wire::kPieceSize));

// A row's position must equal its operation's enum value. Too few rows would still compile,
// leaving default ones at the end.
const std::array<OperationPolicy, 18> kPolicies{{
    // operation, body, adds data, rate limit, answer reserved
    {Operation::CreateFreeAccount, kRecord, false, RateLimit::kNewAccounts, 0},
    {Operation::RegisterVrelName, kRecord, false, RateLimit::kNone, 0},
    {Operation::FindVrelName, kRecord, false, RateLimit::kNone, 0},
    {Operation::GetAccountStatus, kRecord, false, RateLimit::kNone, 0},
    {Operation::SendTransfer, kUpload, true, RateLimit::kNone, 0},
    {Operation::ListTransfers, kRecord, false, RateLimit::kNone, 0},
    {Operation::GetTransfer, kRecord, false, RateLimit::kNone, 0},
    {Operation::DeleteTransfer, kRecord, false, RateLimit::kNone, 0},
    {Operation::StartStreamTransfer, kManifest, true, RateLimit::kNone, 0},
    {Operation::StoreStreamChunk, kUpload, true, RateLimit::kNone, 0},
    {Operation::GetStreamStatus, kRecord, false, RateLimit::kNone, 0},
    {Operation::CompleteStreamTransfer, kRecord, false, RateLimit::kNone, 0},
    {Operation::GetStreamChunk, kRecord, false, RateLimit::kNone, kPieceAnswer},
    {Operation::GetStreamTransfer, kRecord, false, RateLimit::kNone, 0},
    {Operation::AcknowledgeStreamTransfer, kRecord, false, RateLimit::kNone, 0},
    {Operation::ListStreamTransfers, kRecord, false, RateLimit::kNone, 0},
    {Operation::StoreStreamChunkBinary, kBinaryPiece, true, RateLimit::kNone, 0},
    {Operation::GetStreamChunkBinary, kRecord, false, RateLimit::kNone, kBinaryPieceAnswer},
}};

}  // namespace

std::span<const OperationPolicy> operationPolicies() { return kPolicies; }

const OperationPolicy& policyOf(wire::Operation op) {
  // Op is not compared with the row found, so a misplaced row would silently apply another
  // operation's limits.
  return kPolicies[static_cast<std::size_t>(op)];
}

}  // namespace vrel::relay
