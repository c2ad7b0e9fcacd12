// The transfer envelope: building one from a message and files, checking a
// received one, and restoring its payloads. Every ciphertext and the wrapped
// key are bound to the transfer by its associated data (transferAAD).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "wire/records.h"

namespace vrel {

struct BuiltTransfer {
  TransferEnvelope envelope;  // without key fields
  Bytes transfer_key;         // 32 bytes; never stored
};

Result<BuiltTransfer> buildTransfer(const std::string& sender, const std::string& recipient,
                                    const std::string& message,
                                    const std::vector<std::string>& file_paths,
                                    std::chrono::seconds ttl);
Result<TransferPayload> buildTransferPayload(const std::uint8_t* payload, std::size_t size,
                                             const Bytes& key, std::string_view aad);
inline Result<TransferPayload> buildTransferPayload(const Bytes& payload, const Bytes& key,
                                                    std::string_view aad) {
  return buildTransferPayload(payload.data(), payload.size(), key, aad);
}
// Reads the file whole (following links; directories refused) and prepares
// it under its base name.
Result<TransferFile> buildTransferFile(const std::string& path, const Bytes& key,
                                       std::string_view aad);
// 32 lower-case hexadecimal characters from 16 random bytes.
Result<std::string> newTransferID();
// version|transfer_id|sender|recipient, no terminator, no escaping: Vrel
// names cannot contain "|", so the parts are unambiguous.
std::string transferAAD(std::string_view version, std::string_view transfer_id,
                        std::string_view sender, std::string_view recipient);
Status validateTransferEnvelope(const TransferEnvelope& envelope);
Result<Bytes> restoreTransferPayload(const TransferPayload& payload, const Bytes& key,
                                     std::string_view aad);
Result<Bytes> restoreTransferFile(const TransferFile& file, const Bytes& key, std::string_view aad);

}  // namespace vrel
