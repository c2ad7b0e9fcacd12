// Wrapping a transfer key for a recipient: X25519 shared secret, SHA-256
// key derivation bound to the associated data, AES-256-GCM.
//
// The associated data enters twice: into the wrapping key and as GCM
// associated data, so a wrapped key opens only for the one transfer it was
// made for. Each wrap draws a fresh nonce; the wrapping key is already
// unique per transfer, the nonce keeps two wraps of one transfer apart.
#pragma once

#include <string_view>

#include "crypto/wrapped_key.h"

namespace vrel {

Result<WrappedKey> wrapTransferKey(const Bytes& transfer_key, const Bytes& own_private,
                                   const Bytes& peer_public, std::string_view aad);
Result<Bytes> unwrapTransferKey(const WrappedKey& wrapped, const Bytes& own_private,
                                const Bytes& peer_public, std::string_view aad);
Status validateKeyWrapMethod(std::string_view method);

}  // namespace vrel
