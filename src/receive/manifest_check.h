// What a receiver does with a transfer's manifest signature, the same for
// envelopes and streams: go on when it matches, go on with a warning when
// there is none (a sender that does not sign, or a relay that stripped it),
// refuse when it does not match.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vrel {

// `kind` names the transfer in the refusal ("transfer", "streaming
// transfer"); the warning goes to `err`.
Status acceptManifest(std::string_view manifest, const Bytes& signature, const Bytes& key,
                      std::string_view kind, const std::string& transfer_id, std::FILE* err);

}  // namespace vrel
