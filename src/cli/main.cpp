#include "cli/main.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "cli/account_command.h"
#include "cli/config_command.h"
#include "cli/find_command.h"
#include "cli/init_command.h"
#include "cli/keys_command.h"
#include "cli/names_command.h"
#include "cli/pricing.h"
#include "cli/status.h"
#include "cli/usage.h"
#include "context/command_context.h"
#include "receive/delete.h"
#include "receive/get.h"
#include "receive/list.h"
#include "send/send.h"

namespace vrel {
namespace {

// Allocations of this size and up are mapped on their own (see runMain).
constexpr int kMmapThreshold = 1 << 20;

using Handler = Status (*)(CommandContext&, const std::vector<std::string>&);

struct Command {
  std::string_view name;
  Handler handler;
};

// Command words are matched exactly: no abbreviations, no case folding.
constexpr Command kCommands[] = {
    {"send", runSend},     {"list", runList}, {"get", runGet},         {"init", runInit},
    {"names", runNames},   {"find", runFind}, {"account", runAccount}, {"config", runConfig},
    {"status", runStatus}, {"keys", runKeys}, {"delete", runDelete},
};

bool IsHelpWord(std::string_view w) {
  return w == "help" || w == "-help" || w == "--help" || w == "-h";
}
bool IsVersionWord(std::string_view w) {
  return w == "version" || w == "-version" || w == "--version" || w == "-v";
}
bool IsPricingWord(std::string_view w) { return w == "-buy-more" || w == "--buy-more"; }
// After a command word: a Vrel name may be "help", never "-h".
bool IsCommandHelpWord(std::string_view w) { return w == "-h" || w == "-help" || w == "--help"; }
bool IsJSONWord(std::string_view w) { return w == "-json" || w == "--json"; }

// `vrel COMMAND -h`: the help word first, or second after a subcommand.
// Send keeps its own answers to these words: the first argument is the
// recipient ("invalid recipient"), and after it the option parser prints
// its option list and fails.
bool AsksForHelp(std::string_view command, const std::vector<std::string>& rest) {
  if (command == "send") return false;
  if (!rest.empty() && IsCommandHelpWord(rest[0])) return true;
  return rest.size() >= 2 && IsCommandHelpWord(rest[1]);
}

// The environment the data directory is found from, read once per run.
UserDirs UserDirsFromEnvironment() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  return {get("VREL_HOME"), get("XDG_CONFIG_HOME"), get("HOME")};
}

// Standard output is buffered; output that never reached its destination
// (a full disk, a closed pipe) must not end in a successful exit.
int FlushOutput(CommandContext& ctx, int status) {
  if (auto st = ctx.output().flushed(""); !st) {
    int err = st.error().errnoValue();
    std::string message =
        fmt::format("write standard output: {}\n", std::strerror(err != 0 ? err : EIO));
    std::fputs(message.c_str(), ctx.err());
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

int Dispatch(CommandContext& ctx, int argc, char** argv) {
  if (argc < 2) {
    printHelp(ctx.output());
    return 0;
  }
  std::string_view word = argv[1];
  for (const Command& c : kCommands) {
    if (c.name != word) continue;
    std::vector<std::string> rest(argv + 2, argv + argc);
    // Answered before the command runs: help needs no account or data
    // directory.
    if (AsksForHelp(c.name, rest) && printCommandHelp(ctx.output(), c.name)) return 0;
    // -json may stand anywhere after the command word; send's option parser
    // takes it among its options instead, where a message may be "-json".
    if (c.name != "send" &&
        std::erase_if(rest, [](const std::string& a) { return IsJSONWord(a); }) > 0) {
      ctx.output().setJSON(true);
    }
    Status status = Guarded([&] { return c.handler(ctx, rest); });
    if (!status) must(ctx, status, ctx.relayHint(status.error()));
    return 0;
  }
  if (IsHelpWord(word)) {
    printHelp(ctx.output());
  } else if (IsVersionWord(word)) {
    printVersion(ctx.output());
  } else if (IsPricingWord(word)) {
    must(ctx, Guarded([&] {
           showPricing(ctx.output());
           return Status{};
         }));
  } else {
    std::string message = "ERROR: unknown command " + quote(word) + "\n\n";
    std::fputs(message.c_str(), ctx.err());
    printHelp(ctx.output());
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
  CommandContext ctx(UserDirsFromEnvironment());
  return FlushOutput(ctx, Dispatch(ctx, argc, argv));
}

}  // namespace vrel
