// Opening a received transfer's key, the same for envelopes and streams:
// the transfer must be addressed to us (name and key ID), the sender's key
// is looked up and checked against its pin (identity/known_keys.h) and the
// key ID the transfer names, the key is unwrapped, and the manifest is
// checked against its signature (receive/manifest_check.h). Nothing of the
// transfer is acted on before this succeeds.
#pragma once

#include <cstdio>
#include <string>

#include "context/output.h"
#include "identity/identity.h"
#include "identity/known_keys.h"
#include "relay_client/relay_api.h"
#include "storage/local_state.h"
#include "wire/records.h"

namespace vrel {

struct OpenedTransferKey {
  Bytes key;
  // transferAAD of the transfer: binds the key and every payload to it.
  std::string aad;
};

// The sender's key is pinned in `local`, and must be verified under
// TrustPolicy::kVerified. The envelope's wrapped key must be present. A
// missing signature is warned about on `output`, or refused when the sender
// is known to sign.
Result<OpenedTransferKey> openTransferKey(const Relay& client, LocalState& local, TrustPolicy trust,
                                          const TransferEnvelope& envelope,
                                          const Identity& identity, Output& output);
Result<OpenedTransferKey> openTransferKey(const Relay& client, LocalState& local, TrustPolicy trust,
                                          const StreamTransferGetResponse& metadata,
                                          const Identity& identity, Output& output);

}  // namespace vrel
