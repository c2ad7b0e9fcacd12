// The transfer envelope: building one from a message and files, ready to
// send, and checking a received one (its payloads are opened with a
// PayloadOpener, transfer/sealing.h). Every ciphertext and the wrapped key
// are bound to the transfer by its associated data (transferAAD).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "wire/records.h"

namespace vrel {

// Who a transfer is from and for, with the keys that address it: the
// transfer key is wrapped from the sender's private key to the recipient's
// public key, and both key IDs travel with the transfer.
struct TransferParties {
  std::string sender;
  std::string sender_key_id;
  Bytes sender_private_key;
  std::string recipient;
  std::string recipient_key_id;
  Bytes recipient_public_key;
};

struct BuiltTransfer {
  TransferEnvelope envelope;  // complete: wrapped key, key IDs, signature
  Bytes transfer_key;         // 32 bytes; never stored
};

// Seals the message and each file (read whole, following links;
// directories refused) under a new transfer key, wraps the key for the
// recipient and signs the manifest.
Result<BuiltTransfer> buildTransfer(const TransferParties& parties, const std::string& message,
                                    const std::vector<std::string>& file_paths,
                                    std::chrono::seconds ttl);
// 32 lower-case hexadecimal characters from 16 random bytes.
Result<std::string> newTransferID();
// version|transfer_id|sender|recipient, no terminator, no escaping: Vrel
// names cannot contain "|", so the parts are unambiguous.
std::string transferAAD(std::string_view version, std::string_view transfer_id,
                        std::string_view sender, std::string_view recipient);
Status validateTransferEnvelope(const TransferEnvelope& envelope);

}  // namespace vrel
