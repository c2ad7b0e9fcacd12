// The rules for the identifiers and names a client sends, before a value
// reaches storage or forms any part of a blob name: Vrel names explained
// in words, key IDs, digests, and the transfer ID rules shared with the
// client (wire/).
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "wire/transfers.h"
#include "wire/vrel_name.h"

namespace vrel::relay {

// Empty when the name follows the Vrel name rules; otherwise the reason.
std::string vrelNameProblem(std::string_view name);

using wire::isEnvelopeTransferID;
using wire::isStreamTransferID;
using wire::nameKey;
using wire::streamFileNumber;

// The key ID of a public key, as clients compute it.
std::string keyIDOf(const Bytes& public_key);

// 64 hexadecimal characters, either case.
bool isHexDigest(std::string_view s);

}  // namespace vrel::relay
