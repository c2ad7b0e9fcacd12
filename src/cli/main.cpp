#include "cli/main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "account/account.h"
#include "account/plans.h"
#include "base/quote.h"
#include "cli/status.h"
#include "cli/usage.h"
#include "identity/find.h"
#include "identity/identity.h"
#include "identity/init.h"
#include "receive/get.h"
#include "receive/list.h"
#include "send/send.h"
#include "storage/config.h"

namespace vrel {
namespace {

using Handler = Status (*)(const std::vector<std::string>&);

struct Command {
  std::string_view name;
  Handler handler;
};

// Command words are matched exactly: no abbreviations, no case folding.
constexpr Command kCommands[] = {
    {"send", runSend},     {"list", runList},       {"get", runGet},
    {"init", runInit},     {"names", runNames},     {"find", runFind},
    {"account", runAccount}, {"config", runConfig}, {"status", runStatus},
};

bool IsHelpWord(std::string_view w) {
  return w == "help" || w == "-help" || w == "--help" || w == "-h";
}
bool IsVersionWord(std::string_view w) {
  return w == "version" || w == "-version" || w == "--version" || w == "-v";
}
bool IsPricingWord(std::string_view w) { return w == "-buy-more" || w == "--buy-more"; }

// Standard output is buffered; output that never reached its destination
// (a full disk, a closed pipe) must not end in a successful exit.
int FlushOutput(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    int err = errno;
    fmt::print(stderr, "write standard output: {}\n", std::strerror(err != 0 ? err : EIO));
    return 1;
  }
  return status;
}

Status RunHandler(Handler handler, std::vector<std::string> args) {
  // Handlers return errors as values; this only catches what a library
  // throws (fmt reports a failed write to standard output by throwing).
  try {
    return handler(args);
  } catch (const std::exception& e) {
    return failf("{}", e.what());
  }
}

}  // namespace

int runMain(int argc, char** argv) {
  if (argc < 2) {
    printHelp();
    return FlushOutput(0);
  }
  std::string_view word = argv[1];
  for (const Command& c : kCommands) {
    if (c.name != word) continue;
    std::vector<std::string> rest(argv + 2, argv + argc);
    must(RunHandler(c.handler, std::move(rest)));
    return FlushOutput(0);
  }
  if (IsHelpWord(word)) {
    printHelp();
  } else if (IsVersionWord(word)) {
    printVersion();
  } else if (IsPricingWord(word)) {
    showPricing();
  } else {
    fmt::print(stderr, "ERROR: unknown command {}\n\n", quote(word));
    printHelp();
    return FlushOutput(2);
  }
  return FlushOutput(0);
}

}  // namespace vrel
