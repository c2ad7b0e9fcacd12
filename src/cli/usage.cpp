#include "cli/usage.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace vrel {
namespace {

// Descriptions start in column 28; written out literally, byte for byte.
constexpr char kUsage[] =
    "Vrel\n"
    "Zero-Knowledge Encrypted File and Message Relay\n"
    "Dunmere\n"
    "\n"
    "Usage:\n"
    "  vrel [options] <command>\n"
    "\n"
    "Transfer Commands:\n"
    "  send <name>              Send files and/or a message\n"
    "  list                     List waiting transfers\n"
    "  get [id]                 Retrieve one or all waiting transfers\n"
    "  delete <id>              Discard a waiting transfer unreceived\n"
    "\n"
    "Identity Commands:\n"
    "  init <name>              Create a Vrel name\n"
    "  names                    List your Vrel names\n"
    "  names default <name>     Set the default Vrel name\n"
    "  find <name>              Find a Vrel name\n"
    "  keys                     List the pinned keys of other Vrel names\n"
    "  keys show <name>         Show the safety number to compare with <name>\n"
    "  keys verify <name> <num> Mark a key verified by its safety number\n"
    "  keys forget <name>       Forget a pinned key\n"
    "\n"
    "Account Commands:\n"
    "  account status           Show account and usage\n"
    "  account renew            Show renewal information\n"
    "  account upgrade          Show plans and pricing\n"
    "  account remove           Remove local account information\n"
    "\n"
    "Configuration:\n"
    "  config show              Show configuration\n"
    "  config path              Show configuration file location\n"
    "  config set <key> <value> Change a setting\n"
    "\n"
    "Send Options:\n"
    "  -f, -file <file>         File to send; may be repeated\n"
    "  -m, -message <message>   Message to send\n"
    "  -s, -sender <name>       Override the default sender\n"
    "  -ttl <days>              Retain for 1-30 days; default 15\n"
    "  -f -, -m -               Read the file or the message from standard input\n"
    "  -name <name>             Name of the file read with -f -; default stdin\n"
    "  -retry-for <duration>    Keep retrying a failing relay (send, get); default 2m\n"
    "\n"
    "List and Get Options:\n"
    "  -n <name>                Act for another of your Vrel names\n"
    "  -all                     List the transfers of every name you hold\n"
    "  -o <dir>                 Save received files into <dir> for this run\n"
    "  -o -                     Write a transfer's one file to standard output\n"
    "\n"
    "Global Options:\n"
    "  -buy-more                Show plans and pricing\n"
    "  -h, -help                Show help\n"
    "  -v, -version             Show version\n"
    "\n"
    "Examples:\n"
    "  vrel init vexlo\n"
    "  vrel send tamrine -m \"Hello\"\n"
    "  vrel send tamrine -f picture.jpg\n"
    "  vrel send tamrine -f picture.jpg -m \"Here's the picture\"\n"
    "  vrel send tamrine -s vexlo -m \"Hello\"\n"
    "  vrel names\n"
    "  vrel account status\n"
    "  vrel -buy-more\n";

}  // namespace

void printHelp(std::FILE* out) { std::fputs(kUsage, out); }

void printVersion(std::FILE* out) {
  std::string line = fmt::format("{} {}\n", kProductName, kVersion);
  std::fputs(line.c_str(), out);
}

void must(const CommandContext& ctx, const Status& status, std::string_view hint) {
  if (status) return;
  // What the command printed before failing comes first.
  std::fflush(ctx.out());
  std::string message = status.error().text() + "\n";
  if (!hint.empty()) message += fmt::format("{}\n", hint);
  std::fputs(message.c_str(), ctx.err());
  std::exit(1);
}

}  // namespace vrel
