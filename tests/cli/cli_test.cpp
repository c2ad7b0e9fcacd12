// Black-box tests of the vrel front end: the real binary, its exit status
// and both output streams, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/test_support.h"

namespace vrel {
namespace {

using testing::CommandResult;
using testing::readWholeFile;
using testing::runProgram;
using testing::TempDir;
using testing::writeWholeFile;

// The expected text is compared byte for byte, so even a changed trailing newline in the data file
// makes a test fail.
std::string golden(const std::string& name) {
  return readWholeFile(std::string(VREL_TEST_DATA) + "/cli/" + name);
}

class CLITest : public ::testing::Test {
 protected:
  // Points both directories into the temporary directory, so the tests stay away from the
  // developer's own data and the default download path is predictable. The child gets this map in
  // place of the parent's environment, which the test with an empty map relies on.
  std::map<std::string, std::string> env() const {
    return {{"VREL_HOME", home()}, {"HOME", tmp_.file("user")}};
  }
  CommandResult vrel(const std::vector<std::string>& args) const {
    return runProgram(VREL_BINARY, args, env());
  }
  // Just a path: the fixture does not create the directory. That is what lets homeExists show
  // whether a command wrote anything.
  std::string home() const { return tmp_.file("vrel-home"); }
  bool homeExists() const {
    struct stat st {};
    return ::stat(home().c_str(), &st) == 0;
  }
  // Covers ordinary failures: status 1, one message on standard error and nothing on standard
  // output. Unknown commands end with status 2 and also print the usage text, so they need their
  // own checks.
  void expectFailure(const CommandResult& r, const std::string& message) const {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, message + "\n");
    EXPECT_EQ(r.out, "");
  }

  TempDir tmp_;
};

TEST_F(CLITest, NoArgumentsPrintsUsage) {
  auto r = vrel({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, golden("usage.txt"));
  EXPECT_EQ(r.err, "");
}

// The first word decides. Words after it, even a real command name such as send, are ignored.
TEST_F(CLITest, HelpWords) {
  const std::vector<std::vector<std::string>> cases = {
      {"help"}, {"-help"}, {"--help"}, {"-h"}, {"help", "extra", "words"}, {"-h", "send"},
  };
  for (const auto& args : cases) {
    auto r = vrel(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, golden("usage.txt")) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

// Help for each command needs no account and no data directory, and
// answers before anything is read.
TEST_F(CLITest, CommandHelpWithoutAnAccount) {
  const std::vector<std::string> commands = {"list",    "get",    "init",   "names", "find",
                                             "keys", "account", "config", "status", "delete"};
  for (const std::string& command : commands) {
    for (const char* word : {"-h", "-help", "--help"}) {
      auto r = vrel({command, word});
      EXPECT_EQ(r.exit_code, 0) << command << " " << word << ": " << r.err;
      EXPECT_TRUE(r.out.starts_with("usage: vrel " + command)) << r.out;
      EXPECT_NE(r.out.find("\nOptions:\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("  -json "), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "") << command << " " << word;
    }
  }
  // After a subcommand too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"account", "status", "--help"},
        {"config", "set", "-h"},
        {"keys", "show", "-help"},
        {"get", "-json", "--help"}}) {
    auto r = vrel(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with("usage: vrel " + args[0])) << r.out;
  }
  // Checked after all the runs above, so a single help call that created the directory would be
  // caught here.
  EXPECT_FALSE(homeExists());
  // Send answers these words as it always has: in the recipient's place
  // they are an invalid recipient, and after it the option parser prints
  // its option list on standard error; status 1 either way.
  for (const char* word : {"-h", "-help", "--help"}) {
    auto r = vrel({"send", word});
    EXPECT_EQ(r.exit_code, 1) << word;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("invalid recipient: ")) << r.err;
  }
  // With a valid recipient in place, -h reaches the option parser, so the output differs from the
  // loop above.
  auto r = vrel({"send", "tamrine", "-h"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Usage of send:\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("flag: help requested\n")) << r.err;
}

TEST_F(CLITest, VersionWords) {
  const std::vector<std::vector<std::string>> cases = {
      {"version"}, {"-version"}, {"--version"}, {"-v"}, {"-v", "extra"},
  };
  for (const auto& args : cases) {
    auto r = vrel(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, "Vrel 1.0.1\n") << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST_F(CLITest, UnknownCommandWords) {
  // The first word alone is judged, exactly as typed: case and a trailing space count, and a later
  // valid command does not rescue it. The shown column follows the rules of quote, so the control
  // byte 0x01 and the stray byte 0xff are escaped while valid UTF-8 stays readable.
  const struct {
    std::vector<std::string> args;
    const char* shown;
  } cases[] = {
      {{"HELP"}, R"("HELP")"},
      {{"--h"}, R"("--h")"},
      {{"Send"}, R"("Send")"},
      {{"-f"}, R"("-f")"},
      {{""}, R"("")"},
      {{"x"}, R"("x")"},
      {{"-V"}, R"("-V")"},
      {{"help "}, R"("help ")"},
      {{"statusstat"}, R"("statusstat")"},
      {{"--buy-more-x"}, R"("--buy-more-x")"},
      {{"-buy_more"}, R"("-buy_more")"},
      {{"-ttl", "3", "send", "tamrine"}, R"("-ttl")"},
      {{"se\x01nd"}, R"("se\x01nd")"},
      {{"\xff"}, R"("\xff")"},
      {{"s\xC3\xA9nd"}, "\"s\xC3\xA9nd\""},
  };
  for (const auto& c : cases) {
    auto r = vrel(c.args);
    // Status 2 sets an unknown command apart from a known one that failed, which gives 1. The
    // error goes to standard error and the usage text to standard output.
    EXPECT_EQ(r.exit_code, 2) << c.shown;
    EXPECT_EQ(r.err, std::string("ERROR: unknown command ") + c.shown + "\n\n");
    EXPECT_EQ(r.out, golden("usage.txt")) << c.shown;
  }
  EXPECT_FALSE(homeExists());
}

TEST_F(CLITest, PriceList) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-buy-more"}, {"--buy-more"}, {"-buy-more", "extra"}}) {
    auto r = vrel(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, golden("pricing.txt"));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(homeExists()) << "the price list needs no local state";
}

TEST_F(CLITest, ConfigShowDefaultsAndPath) {
  auto r = vrel({"config", "show"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // Nothing has been saved yet, so these are the built-in defaults. The download directory is
  // derived from HOME and the file path from VREL_HOME, which is why both are assembled from the
  // fixture's paths.
  EXPECT_EQ(r.out,
            "Vrel Configuration\n"
            "\n"
            "Config file:        " +
                home() +
                "/vrel.toml\n"
                "Server URL:         https://relay.vrel.example\n"
                "Download directory: " +
                tmp_.file("user") +
                "/Downloads/Vrel\n"
                "Free server:        relay.vrel.example\n"
                "Paid server:        relay.vrel.example\n");

  r = vrel({"config", "path"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, home() + "/vrel.toml\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(homeExists()) << "show and path write nothing";
}

TEST_F(CLITest, ConfigSet) {
  // Keys are accepted in any letter case. The reply repeats the key as the user typed it, while
  // the file gets the canonical name url.
  auto r = vrel({"config", "set", "URL", "http://127.0.0.1:9"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "URL = http://127.0.0.1:9\n");
  EXPECT_EQ(r.err, "");

  // The C++ literal stands for C:\Users\me\in. It is printed that way, but the file holds it in
  // double quotes, so each backslash is doubled there; config show below must turn it back into
  // single ones.
  r = vrel({"config", "set", "Download_Dir", "C:\\Users\\me\\in"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Download_Dir = C:\\Users\\me\\in\n");

  // The whole file is compared, so the header, the order of the keys and the defaults written next
  // to the two changed values are fixed as well. The second set must also keep the URL from the
  // first.
  EXPECT_EQ(readWholeFile(home() + "/vrel.toml"),
            "# Vrel client configuration\n"
            "#\n"
            "# This file contains non-sensitive application settings.\n"
            "# Sensitive account credentials and identity keys are stored separately.\n"
            "\n"
            "[server]\n"
            "url = \"http://127.0.0.1:9\"\n"
            "\n"
            "download_dir = \"C:\\\\Users\\\\me\\\\in\"\n"
            "free_server = \"relay.vrel.example\"\n"
            "paid_server = \"relay.vrel.example\"\n");

  r = vrel({"config", "show"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("\nServer URL:         http://127.0.0.1:9\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nDownload directory: C:\\Users\\me\\in\n"), std::string::npos);

  // A hyphen works in place of the underscore, and this key may be empty, unlike url and
  // download_dir.
  r = vrel({"config", "set", "free-server", ""});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "free-server = \n");
  EXPECT_NE(readWholeFile(home() + "/vrel.toml").find("\nfree_server = \"\"\n"), std::string::npos);
}

TEST_F(CLITest, ConfigErrors) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"config"}, "usage: vrel config <show|path|set>"},
      {{"config", "show", "all"}, "usage: vrel config show"},
      {{"config", "path", "x"}, "usage: vrel config path"},
      {{"config", "set", "a"}, "usage: vrel config set <key> <value>"},
      {{"config", "set", "a", "b", "c"}, "usage: vrel config set <key> <value>"},
      {{"config", "list"}, "unknown config command \"list\""},
      {{"config", "SHOW"}, "unknown config command \"SHOW\""},
      {{"config", "set", "colour", "red"}, "unknown configuration key \"colour\""},
  };
  for (const auto& c : cases) {
    // The checks sit in a shared helper, so a failure would point at the helper's line. The trace
    // adds which row was running.
    SCOPED_TRACE(c.message);
    expectFailure(vrel(c.args), c.message);
  }
  EXPECT_FALSE(homeExists());
}

// What `config set` refuses, before anything is written, and how accepted
// values are stored.
TEST_F(CLITest, ConfigSetRules) {
  const std::string scheme = "scheme must be http or https";
  const struct {
    const char* key;
    const char* value;
    std::string message;
  } refused[] = {
      {"url", "ftp://relay.example", "invalid relay URL \"ftp://relay.example\": " + scheme},
      {"url", "relay.example", "invalid relay URL \"relay.example\": " + scheme},
      {"URL", "", "invalid relay URL \"\": " + scheme},
      {"server_url", "https://", "invalid relay URL \"https://\": no host"},
      {"url", "http:///v1", "invalid relay URL \"http:///v1\": no host"},
      {"url", "https://me@:8443", "invalid relay URL \"https://me@:8443\": no host"},
      {"download_dir", "", "download directory must not be empty"},
      {"Download-Dir", " \t", "download directory must not be empty"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    expectFailure(vrel({"config", "set", c.key, c.value}), c.message);
  }
  // Has to come before the accepted values, since the first of those creates the directory.
  EXPECT_FALSE(homeExists()) << "refused values write nothing";

  const std::string user = tmp_.file("user");
  // URLs are stored as typed, with their blanks and capitals. For the download directory a leading
  // "~/" is replaced by HOME and the trailing slash goes, so "~/in box/" becomes the user
  // directory plus "/in box". A tilde followed by a name, or inside a path, is kept as it is.
  const struct {
    const char* key;
    const char* value;
    std::string stored;
  } accepted[] = {
      {"server-url", " HTTPS://Relay.Example:8443/v ", " HTTPS://Relay.Example:8443/v "},
      {"url", "http://[::1]:8080", "http://[::1]:8080"},
      {"download_dir", "~/in box/", user + "/in box"},
      {"download_dir", "~/", user},
      {"download_dir", "~other/in", "~other/in"},
      {"download_dir", "/data/~/in", "/data/~/in"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.value);
    auto r = vrel({"config", "set", c.key, c.value});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.key) + " = " + c.stored + "\n");
    EXPECT_EQ(r.err, "");
    // Translates the spelling used on the command line into the key in the file: url and
    // server-url share one entry.
    const std::string file_key =
        std::string(c.key).starts_with("download") ? "download_dir" : "url";
    // The leading line feed ties the match to the start of a line, so the key cannot be found
    // inside a longer one.
    EXPECT_NE(
        readWholeFile(home() + "/vrel.toml").find("\n" + file_key + " = \"" + c.stored + "\"\n"),
        std::string::npos);
  }
}

// With the built-in relay URL, a relay that cannot be reached gets a hint
// after the error line; another URL gets the error alone. A proxy on a
// closed loopback port stands in for an unreachable relay.
TEST_F(CLITest, UnreachableBuiltInRelayGetsAHint) {
  auto e = env();
  // Both variables are set because the built-in URL is https and the one configured later is http.
  e["https_proxy"] = "http://127.0.0.1:1";
  e["http_proxy"] = "http://127.0.0.1:1";
  auto r = runProgram(VREL_BINARY, {"find", "tamrine"}, e);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("connect to Vrel server https://relay.vrel.example: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nhint: choose your relay with 'vrel config set url <URL>'\n"))
      << r.err;
  // Two line feeds mean exactly one error line and one hint line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;

  // The environment in e names the same data directory, so the next run picks up this URL.
  ASSERT_EQ(vrel({"config", "set", "url", "http://127.0.0.1:1"}).exit_code, 0);
  r = runProgram(VREL_BINARY, {"find", "tamrine"}, e);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("connect to Vrel server http://127.0.0.1:1: ")) << r.err;
  EXPECT_EQ(r.err.find("hint:"), std::string::npos) << r.err;
}

TEST_F(CLITest, MalformedConfigBlocksCommands) {
  ASSERT_EQ(::mkdir(home().c_str(), 0700), 0);
  // Text after the closing quote, even a comment, makes the value invalid, as it does for unquote.
  writeWholeFile(home() + "/vrel.toml", "download_dir = \"/in\" # mine\n");
  const char* message = "invalid quoted configuration value for download_dir: invalid syntax";
  expectFailure(vrel({"config", "show"}), message);
  // The value x is no valid relay URL either, yet the error is about the file: the existing
  // configuration is parsed before the new value is judged.
  expectFailure(vrel({"config", "set", "url", "x"}), message);
  // path needs no parsing.
  EXPECT_EQ(vrel({"config", "path"}).exit_code, 0);
}

TEST_F(CLITest, NoDataDirectoryAnywhere) {
  // The empty map leaves the child without VREL_HOME as well as HOME, so there is nothing to
  // derive a data directory from.
  auto r = runProgram(VREL_BINARY, {"config", "path"}, {});
  expectFailure(r, "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

TEST_F(CLITest, HandlerErrorExitsOne) {
  expectFailure(vrel({"status", "extra"}), "usage: vrel status");
}

TEST_F(CLITest, FailedOutputIsAFailure) {
  // Output that cannot be written must not end in success.
  for (const char* cmd : {"version >/dev/full", "-buy-more >/dev/full", "help >/dev/full",
                          "config path >/dev/full", "version >&-"}) {
    // The argument after the script text becomes $0, so the binary's path needs no quoting of its
    // own inside the script. With exec the binary replaces the shell, and the status seen here is
    // its own. Writes to /dev/full fail for lack of space, and >&- starts the program with
    // standard output closed.
    auto r = runProgram("/bin/sh", {"-c", std::string("exec \"$0\" ") + cmd, VREL_BINARY}, env());
    EXPECT_EQ(r.exit_code, 1) << cmd;
    // The message depends on how the write failed, so it just has to be present.
    EXPECT_NE(r.err, "") << cmd;
  }
}

}  // namespace
}  // namespace vrel
