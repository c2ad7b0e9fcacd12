// The options of `vrel list` and `vrel get`: -n NAME (act for another of
// your Vrel names), -all (list: every name you hold) and -o DIR|- (get:
// save into DIR for this run, or write the file to standard output) and
// -retry-for DURATION (get: how long a failing relay is retried). Each
// takes one or two dashes, a value as the next argument or after "=".
// Any other argument is left as it is, for the command to treat as today.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "identity/identity.h"
#include "storage/local_state.h"

namespace vrel {

// Which options a command takes.
enum ReceiveOption : unsigned {
  kNameOption = 1u << 0,
  kAllOption = 1u << 1,
  kOutputOption = 1u << 2,
  kRetryOption = 1u << 3,
};

struct ReceiveOptions {
  std::vector<std::string> rest;      // the other arguments, in order
  std::string name;                   // -n; empty: the default name
  bool all = false;                   // -all
  std::optional<std::string> output;  // -o
  // -retry-for; unset: as configured.
  std::optional<std::chrono::milliseconds> retry_for;
};

Result<ReceiveOptions> parseReceiveOptions(const std::vector<std::string>& args, unsigned accepted);

// The identity a command receives for: the default one, or the named one,
// which must be one of this client's names.
Result<Identity> receivingIdentity(LocalState& local, const std::string& name);

}  // namespace vrel
