// Wrapping a transfer key for a recipient: X25519 shared secret, SHA-256
// key derivation bound to the associated data, AES-256-GCM.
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
