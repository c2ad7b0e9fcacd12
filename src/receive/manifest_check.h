// What a receiver does with a transfer's manifest signature, the same for
// envelopes and streams: go on when it matches, refuse when it does not
// match. No signature at all is a sender that does not sign, or a relay
// that stripped it: refused when the sender's pin says it signs (a client
// that signs always does), otherwise received with a warning. A signed
// transfer marks the sender's pin as signing (identity/known_keys.h).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "context/output.h"
#include "storage/local_state.h"

namespace vrel {

// The sender as the transfer was opened: its name and the public key the
// pin holds.
struct ManifestSender {
  const std::string& name;
  const Bytes& public_key;
};

// `kind` names the transfer in the refusal ("transfer", "streaming
// transfer"); the warning goes to `output`.
Status acceptManifest(LocalState& local, const ManifestSender& sender, std::string_view manifest,
                      const Bytes& signature, const Bytes& key, std::string_view kind,
                      const std::string& transfer_id, Output& output);

}  // namespace vrel
