/*
 * Keeps the help as string literals and writes it to a TextSink, either whole or put together for
 * one command from a table. It also holds the exit path for failed steps: must returns on success
 * and otherwise reports the error and ends the process, so the code after a call can rely on the
 * step having worked. Options are described both in the general text and in the table, so a change
 * to an option has to be made in both.
 */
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
    "  -f, -file <file>         File or folder to send; may be repeated\n"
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
    "  <command> -h, -help      Show the usage and options of a command\n"
    "  <command> -json          Write JSON lines on standard output\n"
    "\n"
    "Examples:\n"
    "  vrel init vexlo\n"
    "  vrel send tamrine -m \"Hello\"\n"
    "  vrel send tamrine -f picture.jpg\n"
    "  vrel send tamrine -f photos/\n"
    "  vrel send tamrine -f picture.jpg -m \"Here's the picture\"\n"
    "  vrel send tamrine -s vexlo -m \"Hello\"\n"
    "  vrel names\n"
    "  vrel account status\n"
    "  vrel -buy-more\n";

// The options every command that prints takes.
constexpr char kCommonOptions[] =
    "  -json                    Write JSON lines on standard output (see vrel(1))\n"
    "  -h, -help                Show this help\n";

// Help for one command word. The views point at string literals, which live as long as the
// program, so the table can be constexpr and owns nothing.
struct CommandHelp {
  // The bare first word. Subcommands share its entry: "keys show" and "keys verify" are both
  // described under "keys".
  std::string_view command;
  // Has to end with a line break. printCommandHelp adds one more, and that one makes the blank
  // line before "Options:".
  std::string_view usage;    // the synopsis lines and what the command does
  // May be empty, as for "init". Otherwise its last line has to end with a line break, because
  // kCommonOptions is appended with no separator.
  std::string_view options;  // its own options, before the common ones
};

// A new command needs an entry here to have its own help and a line in kUsage to be listed. The
// defaults named in these texts are plain prose: changing kDefaultRetryBudget, for instance,
// leaves every "2m" as it is.
constexpr CommandHelp kCommandHelp[] = {
    {"send",
     "usage: vrel send <recipient> [-f file]... [-m message] [-s sender] [-ttl days]\n"
     "                 [-name name] [-retry-for duration] [-json]\n"
     "\n"
     "Send files and/or a message to a Vrel name. Files without a message stream in\n"
     "resumable pieces (run the same command again to resume); a message travels\n"
     "with its files in one envelope.\n",
     "  -f, -file <file>         File to send; may be repeated\n"
     "  -m, -message <message>   Message to send\n"
     "  -s, -sender <name>       Override the default sender\n"
     "  -ttl <days>              Retain for 1-30 days; default 15\n"
     "  -f -, -m -               Read the file or the message from standard input\n"
     "  -name <name>             Name of the file read with -f -; default stdin\n"
     "  -retry-for <duration>    Keep retrying a failing relay; default 2m, 0: never\n"},
    {"list",
     "usage: vrel list [-n name | -all] [-json]\n"
     "\n"
     "List the transfers waiting for your default Vrel name.\n",
     "  -n <name>                Act for another of your Vrel names\n"
     "  -all                     List the transfers of every name you hold\n"},
    {"get",
     "usage: vrel get [transfer-id] [-n name] [-o dir | -o -] [-retry-for duration] [-json]\n"
     "\n"
     "Retrieve one waiting transfer, or all of them, into the download directory.\n",
     "  -n <name>                Act for another of your Vrel names\n"
     "  -o <dir>                 Save received files into <dir> for this run\n"
     "  -o -                     Write a transfer's one file to standard output\n"
     "  -retry-for <duration>    Keep retrying a failing relay; default 2m, 0: never\n"},
    {"init",
     "usage: vrel init <vrelname> [-json]\n"
     "\n"
     "Create a Vrel name; the first one also creates a Free account.\n",
     ""},
    {"names",
     "usage: vrel names [-json]\n"
     "       vrel names default <vrelname> [-json]\n"
     "\n"
     "List your Vrel names, or set the default one.\n",
     ""},
    {"find",
     "usage: vrel find <vrelname> [-json]\n"
     "\n"
     "Look a Vrel name up on the relay and pin its key.\n",
     ""},
    {"keys",
     "usage: vrel keys [-json]\n"
     "       vrel keys show <vrelname> [-json]\n"
     "       vrel keys verify <vrelname> <digits> [-json]\n"
     "       vrel keys forget <vrelname> [-json]\n"
     "\n"
     "List the pinned keys of other Vrel names, show the safety number to compare\n"
     "with one, mark its key verified, or forget it.\n",
     ""},
    {"account",
     "usage: vrel account <status|renew|upgrade|remove> [-json]\n"
     "\n"
     "Show the account and its usage, where to renew it, the plans, or remove the\n"
     "local account information.\n",
     ""},
    {"config",
     "usage: vrel config <show|path> [-json]\n"
     "       vrel config set <key> <value> [-json]\n"
     "\n"
     "Show the configuration or its file's location, or change a setting (url,\n"
     "download_dir, free_server, paid_server, trust).\n",
     ""},
    {"delete",
     "usage: vrel delete <transfer-id> [-json]\n"
     "\n"
     "Discard a transfer waiting for one of your names, without receiving it.\n",
     ""},
    {"status",
     "usage: vrel status [-json]\n"
     "\n"
     "Summarize this installation from local files only.\n",
     ""},
};

}  // namespace

// Written as it stands and not used as a format string, so a brace added to kUsage would need no
// doubling.
void printHelp(TextSink& out) { out.write(kUsage); }

// Both parts are constants, so a new version number needs no change here.
void printVersion(TextSink& out) { out.write(fmt::format("{} {}\n", kProductName, kVersion)); }

// Looks the word up from the top of the table and writes nothing unless it matches, so after false
// the caller can still print something else in its place. For "init" the output is the usage, a
// blank line, "Options:" and the two common options.
bool printCommandHelp(TextSink& out, std::string_view command) {
  for (const CommandHelp& h : kCommandHelp) {
    // The whole word has to match, case included: "Send" and "names default" both find no entry.
    if (h.command != command) continue;
    out.write(fmt::format("{}\nOptions:\n{}{}", h.usage, h.options, kCommonOptions));
    return true;
  }
  return false;
}

// Does not return after a failure. std::exit runs the exit handlers and destroys static objects,
// but not the local objects of the functions still on the stack, so cleanup that depends on their
// destructors has to happen before this call.
void must(CommandContext& ctx, const Status& status, std::string_view hint) {
  // On success neither stream is touched, and `hint` is not looked at.
  if (status) return;
  // What the command printed before failing comes first.
  ctx.output().error(status.error());
  (void)ctx.output().flushed("");
  // The text and the hint are joined first and leave in one call, so the hint follows its error
  // directly on ctx.err().
  std::string message = status.error().text() + "\n";
  // A hint may hold several lines, as relayHint's result can. Its inner line breaks are kept and
  // only the last one is added here. An empty hint adds no blank line.
  if (!hint.empty()) message += fmt::format("{}\n", hint);
  std::fputs(message.c_str(), ctx.err());
  // The status is 1 whatever the error was, a usage error included. A script that needs to tell
  // failures apart reads the reason in the "error" record.
  std::exit(1);
}

}  // namespace vrel
