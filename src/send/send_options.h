// The options of `vrel send`: -f/-file (repeatable), -m/-message,
// -retry-for, -s/-sender, -ttl and -name (the name of the file read with
// -f -). Names take one or two dashes; a value is the next argument or
// follows "=". Parsing stops at the first argument that is not an option
// ("--" ends the options and is consumed); the command refuses whatever is
// left.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "wire/transfers.h"

namespace vrel {

// The list behind -f/-file: every occurrence appends, in order.
class stringListFlag {
 public:
  // Appends the text unchanged; never fails.
  Status Set(const std::string& value) {
    values_.push_back(value);
    return {};
  }
  // The elements joined by ",".
  std::string String() const;
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

struct SendOptions {
  std::vector<std::string> files;  // as typed, in command-line order
  std::string message;             // last -m/-message wins
  std::string sender;              // last -s/-sender wins
  int ttl_days = wire::kDefaultTTLDays;
  std::optional<std::string> name;  // -name, last wins
  // -retry-for: how long relay failures may be retried (unset: configured).
  std::optional<std::chrono::milliseconds> retry_for;
  bool json = false;              // -json: JSON lines on standard output
  std::vector<std::string> rest;  // the arguments after the options
};

// Parses the arguments that follow the recipient. On failure (unknown
// option, missing value, bad integer, -h/-help) the complaint and the option
// list are appended to `diagnostics`, meant for standard error, and the
// error is returned. `json_seen`, when given, is set once -json is parsed,
// even when a later option fails.
Result<SendOptions> parseSendOptions(const std::vector<std::string>& args, std::string& diagnostics,
                                     bool* json_seen = nullptr);

// The option list, as shown after a complaint.
std::string sendOptionsUsage();

}  // namespace vrel
