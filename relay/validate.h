// Checks applied to every identifier and name a client sends, before the
// value reaches storage or forms any part of a blob name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vrel::relay {

// Empty when the name follows the Vrel name rules (3 to 32 bytes of ASCII
// letters, digits, "-" and "_", not starting or ending with "-" or "_");
// otherwise the reason.
std::string vrelNameProblem(std::string_view name);

// The key under which a name is unique: its ASCII lower-case form.
std::string nameKey(std::string_view name);

// 32 lower-case hexadecimal characters.
bool isEnvelopeTransferID(std::string_view id);
// "stream_" followed by 22 URL-safe base64 characters.
bool isStreamTransferID(std::string_view id);
// The position of a file ID of the form <transfer ID>-file-<digits>, or
// nullopt when the ID has another form (at most nine digits).
std::optional<std::int64_t> streamFileNumber(std::string_view transfer_id, std::string_view file_id);

// The key ID of a public key: the first 12 bytes of its SHA-256 in
// URL-safe base64 without padding.
std::string keyIDOf(const Bytes& public_key);

// 64 hexadecimal characters, either case.
bool isHexDigest(std::string_view s);

}  // namespace vrel::relay
