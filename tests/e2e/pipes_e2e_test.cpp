// Pipes and other names on a real relay: sending standard input (-f -,
// -m -), writing a received file to standard output (-o -) or another
// directory (-o DIR), and acting for each of your names (-n, -all).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::size_t kPiece = 8 * 1024 * 1024;

// What `sha256sum` prints for the content, digest only.
std::string sha256sum(const TempDir& dir, const std::string& content) {
  const std::string path = dir.file("for-sha256sum");
  writeWholeFile(path, content);
  auto r = runProgram("/bin/sh", {"-c", "sha256sum < \"$0\" | cut -d' ' -f1", path}, {});
  return r.out;
}

// vrel with its standard output on a pseudo-terminal; gives standard error
// and the exit status.
CommandResult vrelOnTerminal(const Profile& profile, const std::vector<std::string>& args) {
  CommandResult result;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
  const std::string slave_name = ptsname(master);
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  std::vector<std::string> env_strings{"PATH=/usr/bin:/bin", "TZ=UTC"};
  for (const auto& [k, v] : profile.env()) env_strings.push_back(k + "=" + v);
  std::vector<std::string> argv_strings{VREL_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv, envp;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(slave, 1);
    dup2(err_pipe[1], 2);
    execve(VREL_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  close(err_pipe[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) result.err.append(buf, n);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

class PipesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A vrel that stops reading its input must not end the test program.
    signal(SIGPIPE, SIG_IGN);
    for (auto& [profile, name] : {std::pair{&alice_, "alice"}, std::pair{&bob_, "bob"}}) {
      auto r = profile->vrel({"init", name});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      // Above the Free plan's file size, and room for a second name.
      ASSERT_EQ(relay_.admin({"set-plan", name, "business"}).exit_code, 0);
      ASSERT_EQ(profile->vrel({"account", "status"}).exit_code, 0);
    }
  }

  // Entries of alice's data directory that a send from standard input
  // must not leave behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(alice_.home())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("stdin-spool-") || name.starts_with("stream-send-")) {
        out.push_back(name);
      }
    }
    return out;
  }

  // bob's `get ID -o - | sha256sum`: the digest and get's exit status.
  std::pair<std::string, std::string> getThroughSha256sum(const std::string& id) {
    auto r = runProgram("/bin/bash",
                        {"-c",
                         "\"$0\" get \"$1\" -o - 2>/dev/null | sha256sum | cut -d' ' -f1; "
                         "echo \"status ${PIPESTATUS[0]}\"",
                         VREL_BINARY, id},
                        bob_.env());
    const auto cut = r.out.find("status ");
    if (cut == std::string::npos) return {r.out, ""};
    return {r.out.substr(0, cut), r.out.substr(cut)};
  }

  RelayProcess relay_;
  Profile alice_{relay_.url()};
  Profile bob_{relay_.url()};
  TempDir files_;
};

TEST_F(PipesE2E, StandardInputRoundTripsThroughStandardOutput) {
  struct Case {
    const char* label;
    std::size_t size;
    std::vector<std::string> extra;  // send options besides -f -
    std::string name;                // the name the file arrives by
  };
  const Case cases[] = {
      // Streams: more than a piece and not a multiple of it, and nothing.
      {"stream", kPiece + 12345, {"-name", "data.bin"}, "data.bin"},
      {"empty stream", 0, {}, "stdin"},
      // With a message: an envelope, whose message goes to standard error.
      {"envelope", 70001, {"-m", "with a note"}, "stdin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string content = randomContent(c.size, static_cast<unsigned>(c.size));
    std::vector<std::string> args{"send", "bob", "-f", "-"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto sent = alice_.vrel(args, content);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    const std::string id = transferID(sent.out);
    ASSERT_FALSE(id.empty()) << sent.out;

    auto [digest, status] = getThroughSha256sum(id);
    EXPECT_EQ(status, "status 0\n");
    EXPECT_EQ(digest, sha256sum(files_, content));
    // Acknowledged only now, and nothing was saved.
    EXPECT_EQ(bob_.vrel({"list"}).out, "No waiting transfers.\n");
    EXPECT_FALSE(fs::exists(bob_.downloads()));
  }

  // The report and the message go to standard error, the bytes alone to
  // standard output.
  auto sent = alice_.vrel({"send", "bob", "-f", "-", "-name", "n.txt", "-m", "see file"}, "body");
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  auto got = bob_.vrel({"get", transferID(sent.out), "-o", "-"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "body");
  EXPECT_THAT(got.err, HasSubstr("\nMessage:\nsee file\n\nFiles:\n  n.txt (standard output)\n"));
}

TEST_F(PipesE2E, MessageFromStandardInput) {
  auto sent = alice_.vrel({"send", "bob", "-m", "-"}, "  typed into a pipe\nsecond line\n");
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_THAT(sent.out, HasSubstr("Message:     yes\n"));
  auto got = bob_.vrel({"get", transferID(sent.out)});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  // Trimmed like any message.
  EXPECT_THAT(got.out, HasSubstr("\nMessage:\ntyped into a pipe\nsecond line\n"));

  auto empty = alice_.vrel({"send", "bob", "-m", "-"}, "");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "nothing to send; specify -f/-file and/or -m/-message\n");
}

TEST_F(PipesE2E, BrokenPipeLeavesTheTransferOnTheRelay) {
  const std::string content = randomContent(2 * kPiece + 1, 9);
  auto sent = alice_.vrel({"send", "bob", "-f", "-"}, content);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  const std::string id = transferID(sent.out);

  auto r = runProgram("/bin/bash",
                      {"-c",
                       "\"$0\" get \"$1\" -o - 2>\"$2\" | head -c1 >/dev/null; "
                       "echo \"${PIPESTATUS[0]}\"",
                       VREL_BINARY, id, files_.file("get.err")},
                      bob_.env());
  EXPECT_EQ(r.out, "1\n");
  EXPECT_THAT(readWholeFile(files_.file("get.err")),
              HasSubstr("write standard output: Broken pipe\n"));
  EXPECT_THAT(bob_.vrel({"list"}).out, HasSubstr(id));

  // Still whole for the next reader.
  auto [digest, status] = getThroughSha256sum(id);
  EXPECT_EQ(status, "status 0\n");
  EXPECT_EQ(digest, sha256sum(files_, content));
}

TEST_F(PipesE2E, StandardOutputTakesOneFileAndNoTerminal) {
  const std::string a = files_.file("a.txt"), b = files_.file("b.txt");
  writeWholeFile(a, "aaa");
  writeWholeFile(b, "bbb");
  auto two = alice_.vrel({"send", "bob", "-f", a, "-f", b});
  ASSERT_EQ(two.exit_code, 0) << two.err;
  const std::string id = transferID(two.out);
  auto refused = bob_.vrel({"get", id, "-o", "-"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "transfer " + id + " holds 2 files; -o - takes a transfer with exactly one\n");

  auto tty = vrelOnTerminal(bob_, {"get", id, "-o", "-"});
  EXPECT_EQ(tty.exit_code, 1);
  EXPECT_EQ(tty.err,
            "-o - writes the received file to standard output, which is a terminal; redirect it "
            "to a file or a program\n");
  EXPECT_THAT(bob_.vrel({"list"}).out, HasSubstr(id));

  // -o DIR: this run's files go there, not to the download directory.
  const std::string elsewhere = files_.file("elsewhere/inner");
  auto got = bob_.vrel({"get", "-o", elsewhere});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(readWholeFile(elsewhere + "/a.txt"), "aaa");
  EXPECT_EQ(readWholeFile(elsewhere + "/b.txt"), "bbb");
  EXPECT_EQ(modeOf(elsewhere + "/a.txt"), 0600);
  EXPECT_FALSE(fs::exists(bob_.downloads()));
}

TEST_F(PipesE2E, FailedSendFromStandardInputSaysItCannotResumeAndLeavesNothing) {
  // A spool a killed send left an hour ago goes; a fresh one may belong to
  // a send that is starting, and stays.
  const std::string stale = alice_.home() + "/stdin-spool-stale1",
                    fresh = alice_.home() + "/stdin-spool-fresh1";
  for (const auto& dir : {stale, fresh}) {
    fs::create_directory(dir);
    writeWholeFile(dir + "/stdin", "left over");
  }
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));

  // The relay refuses the upload: this year's volume is used up.
  ASSERT_EQ(relay_.admin({"set-usage", "alice", "1000000000000000"}).exit_code, 0);
  auto sent = alice_.vrel({"send", "bob", "-f", "-"}, "some input");
  EXPECT_EQ(sent.exit_code, 1);
  EXPECT_THAT(sent.err, HasSubstr("\nthe file was read from standard input, which is gone: "
                                  "running the command again starts a new send and cannot resume "
                                  "this one\n"));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh + "/stdin"));
  fs::remove_all(fresh);
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());

  auto both = alice_.vrel({"send", "bob", "-f", "-", "-m", "-"}, "x");
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_EQ(both.err,
            "usage: vrel send: -f - and -m - both read standard input; give one of them\n");
}

TEST_F(PipesE2E, ListAndGetForEachOfYourNames) {
  ASSERT_EQ(bob_.vrel({"init", "bobby"}).exit_code, 0);
  auto to_bob = alice_.vrel({"send", "bob", "-m", "for bob"});
  auto to_bobby = alice_.vrel({"send", "bobby", "-m", "for bobby"});
  ASSERT_EQ(to_bob.exit_code, 0) << to_bob.err;
  ASSERT_EQ(to_bobby.exit_code, 0) << to_bobby.err;
  const std::string bob_id = transferID(to_bob.out), bobby_id = transferID(to_bobby.out);

  // Without options: the default name only, in the usual table.
  auto list = bob_.vrel({"list"});
  EXPECT_THAT(list.out, StartsWith("Waiting transfers for bob\n\nID "));
  EXPECT_THAT(list.out, HasSubstr(bob_id));
  EXPECT_THAT(list.out, Not(HasSubstr(bobby_id)));

  auto other = bob_.vrel({"list", "-n", "bobby"});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  EXPECT_THAT(other.out, StartsWith("Waiting transfers for bobby\n\nID "));
  EXPECT_THAT(other.out, HasSubstr(bobby_id));
  EXPECT_THAT(other.out, Not(HasSubstr(bob_id)));

  auto all = bob_.vrel({"list", "-all"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_THAT(all.out, StartsWith("Waiting transfers for all your Vrel names\n\n"
                                  "ID                                       To               "
                                  "From             Type       Files    Size         Expires\n"));
  EXPECT_THAT(all.out,
              HasSubstr(fmt::format("{:<40} {:<16} {:<16} message", bob_id, "bob", "alice")));
  EXPECT_THAT(all.out,
              HasSubstr(fmt::format("{:<40} {:<16} {:<16} message", bobby_id, "bobby", "alice")));

  auto not_mine = bob_.vrel({"list", "-n", "alice"});
  EXPECT_EQ(not_mine.exit_code, 1);
  EXPECT_EQ(not_mine.err,
            "Vrel name \"alice\" is not one of your names; 'vrel names' lists them\n");

  // get: the default name does not see bobby's transfer; -n does.
  EXPECT_EQ(bob_.vrel({"get", bobby_id}).exit_code, 1);
  auto got = bob_.vrel({"get", "-n", "bobby"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_THAT(got.out, HasSubstr("Message:\nfor bobby\n"));
  EXPECT_THAT(got.out, HasSubstr("Retrieved 1 of 1 waiting transfer(s).\n"));
  auto after = bob_.vrel({"list", "-all"});
  EXPECT_THAT(after.out, HasSubstr(bob_id));
  EXPECT_THAT(after.out, Not(HasSubstr(bobby_id)));
}

TEST_F(PipesE2E, InterruptedWhileReadingStandardInputLeavesNoSpool) {
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  std::vector<std::string> env_strings{"PATH=/usr/bin:/bin", "TZ=UTC"};
  for (const auto& [k, v] : alice_.env()) env_strings.push_back(k + "=" + v);
  std::vector<std::string> argv_strings{VREL_BINARY, "send", "bob", "-f", "-"};
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv, envp;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(in[0], 0);
    dup2(null, 1);
    dup2(null, 2);
    execve(VREL_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  // Input arrives but never ends: the send is still copying it when
  // interrupted.
  ASSERT_EQ(write(in[1], "partial input", 13), 13);
  auto spool_has_it = [&] {
    for (const auto& e : fs::directory_iterator(alice_.home())) {
      if (e.path().filename().string().starts_with("stdin-spool-") &&
          fs::exists(e.path() / "stdin")) {
        return true;
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!spool_has_it() && std::chrono::steady_clock::now() < deadline) usleep(2000);
  ASSERT_TRUE(spool_has_it());
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  close(in[1]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

}  // namespace
}  // namespace vrel::testing
