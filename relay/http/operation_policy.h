// What the relay's HTTP layer applies to each operation before running it,
// kept beside the route that names the operation (wire/routes.h, shared
// with the client) in one table: which body limit its request gets, whether
// it adds stored data (and so is refused below the free-space floor),
// whether it is counted against a per-address rate, and how much answer
// memory it reserves before it runs. The connection handler reads the
// table and never asks which operation it serves.
#pragma once

#include <cstddef>
#include <span>

#include "wire/routes.h"

namespace vrel::relay {

enum class BodyClass {
  kRecord,  // a small record: --max-body-bytes
  // Envelopes and pieces: --max-upload-bytes, and the payloads decoded
  // from the base64 body are reserved beside it.
  kUpload,
  // A piece in binary form: --max-upload-bytes, handled where it lies.
  kBinaryPiece,
  // A streaming transfer's start, which lists every file of a sent
  // folder: --max-manifest-bytes.
  kManifest,
};

enum class RateLimit {
  kNone,
  kNewAccounts,  // --accounts-per-hour and --account-burst per client address
};

struct OperationPolicy {
  wire::Operation Op;
  BodyClass Body = BodyClass::kRecord;
  bool AddsData = false;  // refused with 507 below the free-space floor
  RateLimit Rate = RateLimit::kNone;
  // Answer bytes reserved in the body budget before the operation runs,
  // so that many large answers at once wait their turn instead of being
  // built beyond the budget.
  std::size_t AnswerReserve = 0;
};

// Every operation's policy, in the order of wire::Operation.
std::span<const OperationPolicy> operationPolicies();
const OperationPolicy& policyOf(wire::Operation op);

// The policy of the requests that are no operation (health, metrics): a
// small body and no other limit. Its Op names no operation.
inline constexpr OperationPolicy kPlainRequestPolicy{wire::Operation::CreateFreeAccount};

}  // namespace vrel::relay
