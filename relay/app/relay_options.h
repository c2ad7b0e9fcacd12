// The relay's command line: one table of options, each with its value's
// placeholder, a line of description, its default and how it is applied.
// The parser, `--help` and the tests of the manual page all read that one
// table, so an option cannot be parsed without being described.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "relay/app/relay_app.h"

namespace vrel::relay {

struct RelayOption {
  std::string_view Name;         // "--listen"
  std::string_view Placeholder;  // "HOST:PORT"; empty for a flag
  std::string_view Description;  // one line
  // The default as the help text and the manual page state it, read from a
  // default-constructed RelayOptions where the default is a value there.
  std::function<std::string(const RelayOptions&)> Default;
  // Applies the value (empty for a flag); false when it is not valid.
  std::function<bool(const std::string&, RelayOptions&)> Apply;
};

std::span<const RelayOption> relayOptionTable();

struct CommandLine {
  enum class Action { kServe, kAdmin, kHelp, kVersion };
  Action What = Action::kServe;
  RelayOptions Options;
  std::vector<std::string> Command;  // an operator command and its arguments
};

// A usage error says what is wrong, in a line for the user.
Result<CommandLine> parseCommandLine(std::span<const std::string> args);

// The usage text of --help: synopsis, every option with its description
// and default, the operator commands.
std::string relayUsage();

// "512M" for 512 MiB: the largest unit that divides the size exactly.
std::string formatSize(std::uint64_t bytes);

}  // namespace vrel::relay
