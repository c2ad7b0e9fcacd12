#include "cli/main.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "account/account.h"
#include "cli/account_command.h"
#include "cli/keys_command.h"
#include "cli/names_command.h"
#include "cli/pricing.h"
#include "wire/plans.h"
#include "base/quote.h"
#include "cli/status.h"
#include "cli/usage.h"
#include "cli/find_command.h"
#include "identity/identity.h"
#include "cli/init_command.h"
#include "receive/get.h"
#include "receive/list.h"
#include "send/send.h"
#include "storage/config.h"

namespace vrel {
namespace {

// Allocations of this size and up are mapped on their own (see runMain).
constexpr int kMmapThreshold = 1 << 20;

using Handler = Status (*)(CommandContext&, const std::vector<std::string>&);

struct Command {
  std::string_view name;
  Handler handler;
};

Status runConfigCommand(CommandContext&, const std::vector<std::string>& args) {
  return runConfig(args);
}

// Command words are matched exactly: no abbreviations, no case folding.
constexpr Command kCommands[] = {
    {"send", runSend},     {"list", runList}, {"get", runGet},         {"init", runInit},
    {"names", runNames},   {"find", runFind}, {"account", runAccount}, {"config", runConfigCommand},
    {"status", runStatus}, {"keys", runKeys},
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
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    int err = errno;
    std::string message =
        fmt::format("write standard output: {}\n", std::strerror(err != 0 ? err : EIO));
    std::fputs(message.c_str(), stderr);
    return 1;
  }
  return status;
}

// Handlers return errors as values; this only catches what a library
// throws (fmt reports a failed write to standard output by throwing).
template <class F>
Status Guarded(F&& action) {
  try {
    return action();
  } catch (const std::exception& e) {
    return failf("{}", e.what());
  }
}

int Dispatch(int argc, char** argv) {
  if (argc < 2) {
    printHelp();
    return 0;
  }
  std::string_view word = argv[1];
  for (const Command& c : kCommands) {
    if (c.name != word) continue;
    std::vector<std::string> rest(argv + 2, argv + argc);
    CommandContext ctx;
    Status status = Guarded([&] { return c.handler(ctx, rest); });
    if (!status) must(status, ctx.relayHint(status.error()));
    return 0;
  }
  if (IsHelpWord(word)) {
    printHelp();
  } else if (IsVersionWord(word)) {
    printVersion();
  } else if (IsPricingWord(word)) {
    must(Guarded([] {
      showPricing();
      return Status{};
    }));
  } else {
    std::string message = "ERROR: unknown command " + quote(word) + "\n\n";
    std::fputs(message.c_str(), stderr);
    printHelp();
    return 2;
  }
  return 0;
}

}  // namespace

int runMain(int argc, char** argv) {
#ifdef __GLIBC__
  // A fixed threshold: blocks of a piece's size come from the kernel and go
  // back to it when freed. Left to itself glibc raises the threshold after
  // the first such free and keeps later ones in the arena of the thread that
  // made them, where they add up with the length of a transfer.
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
#endif
  return FlushOutput(Dispatch(argc, argv));
}

}  // namespace vrel
