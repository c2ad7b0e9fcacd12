// The relay's refusals in the user's words: one table from (what the
// command asked, machine code) to the text a user sees.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vrel {

// What a command asked the relay when it was refused.
enum class RelayRequest {
  kFindName,    // look a Vrel name up
  kCreateName,  // create an account with a name, or register one more
  kSend,        // store an envelope transfer
  kReceive,     // list or fetch transfers
};

// `err` told in the user's words when it holds a refusal the table knows
// for `request`: the text replaces the relay's own, and the ServerError
// stays findable in the chain (IsServerError). `name` is the Vrel name the
// request was about, for texts that quote it. Any other error is returned
// unchanged.
Error explainRefusal(const Error& err, RelayRequest request, std::string_view name = {});

}  // namespace vrel
