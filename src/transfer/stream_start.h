// The announcement of a streaming transfer: its header (ID, times, the key
// wrapped for the recipient, both key IDs) and the signed start request
// the relay is given before any piece.
#pragma once

#include <string>

#include "transfer/envelope.h"
#include "wire/records.h"

namespace vrel {

struct NewStreamTransfer {
  StreamStartRequest start;  // the header only: no files, no signature
  Bytes transfer_key;        // 32 bytes; kept only in the sender's saved state
};

// A new transfer under `transfer_id` (wire::kStreamTransferPrefix and a
// random credential) from and for `parties`, expiring after `ttl_days`.
Result<NewStreamTransfer> newStreamTransfer(const TransferParties& parties, std::string transfer_id,
                                            int ttl_days);

// Signs the manifest of `start` under its transfer key, and its tree
// manifest when it sends folders. The request is
// rebuilt from the sender's saved state on every run, so a resumed upload
// announces exactly what the first run did (HMAC is deterministic).
Status signStreamStart(StreamStartRequest& start, const Bytes& transfer_key);

}  // namespace vrel
