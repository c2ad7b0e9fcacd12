// vrel COMMAND -json: the real vrel against a real relay. Every line of
// standard output is a JSON object with "v": 1 and a "type", on success and
// on failure, and a failure ends with an "error" whose reason says which
// kind it was.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/test_support.h"

namespace vrel::testing {
namespace {

// The members every record has, and those of an error.
struct Frame {
  std::int64_t v = 0;
  std::string type, reason, message, relay_code;
  template <class V>
  void Describe(V& w) {
    w("v", v);
    w("type", type);
    w("reason", reason);
    w("message", message);
    w("relay_code", relay_code);
  }
};

struct FileMember {
  std::string name, path, sha256;
  std::int64_t size_bytes = 0;
  template <class V>
  void Describe(V& w) {
    w("name", name);
    w("path", path);
    w("sha256", sha256);
    w("size_bytes", size_bytes);
  }
};

// The members of a send's or a get's result that the tests look at.
struct Outcome {
  std::string transfer_id, kind, recipient_key_id, expires_at, message;
  std::vector<FileMember> files;
  bool retrieved = false;
  template <class V>
  void Describe(V& w) {
    w("transfer_id", transfer_id);
    w("kind", kind);
    w("recipient_key_id", recipient_key_id);
    w("expires_at", expires_at);
    w("message", message);
    w("files", files);
    w("retrieved", retrieved);
  }
};

struct Listing {
  std::string key_id;
  std::int64_t retrieved = 0, total = 0;
  std::vector<Outcome> transfers;
  template <class V>
  void Describe(V& w) {
    w("key_id", key_id);
    w("retrieved", retrieved);
    w("total", total);
    w("transfers", transfers);
  }
};

std::vector<std::string> linesOf(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of standard output, each checked to be a record.
std::vector<Frame> records(const CommandResult& r) {
  EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << r.out;
  std::vector<Frame> out;
  for (const std::string& line : linesOf(r.out)) {
    Frame f;
    EXPECT_TRUE(decodeJSON(line, f)) << "not a JSON object: " << line;
    EXPECT_EQ(f.v, 1) << line;
    EXPECT_FALSE(f.type.empty()) << line;
    out.push_back(std::move(f));
  }
  return out;
}

// The one line of `type` (there must be exactly one), decoded into T.
template <class T>
T only(const CommandResult& r, const std::string& type) {
  T value{};
  int seen = 0;
  for (const std::string& line : linesOf(r.out)) {
    Frame f;
    if (!decodeJSON(line, f) || f.type != type) continue;
    ++seen;
    EXPECT_TRUE(decodeJSON(line, value)) << line;
  }
  EXPECT_EQ(seen, 1) << type << " in:\n" << r.out;
  return value;
}

// A command that failed: status 1, its text on standard error as always,
// and standard output ending with an error of `reason`.
void expectFailure(const CommandResult& r, const std::string& reason,
                   const std::string& relay_code = "") {
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto got = records(r);
  ASSERT_FALSE(got.empty()) << r.err;
  EXPECT_EQ(got.back().type, "error") << r.out;
  EXPECT_EQ(got.back().reason, reason) << r.out;
  EXPECT_EQ(got.back().relay_code, relay_code) << r.out;
  EXPECT_FALSE(got.back().message.empty());
  EXPECT_TRUE(r.err.starts_with(got.back().message + "\n")) << r.err;
  for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_NE(got[i].type, "error") << r.out;
}

void expectSuccess(const CommandResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto got = records(r);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().type, "result") << r.out;
  for (const Frame& f : got) EXPECT_NE(f.type, "error") << r.out;
}

std::string sha256Of(const std::string& path) {
  auto r = runProgram("/usr/bin/sha256sum", {path}, {});
  return r.out.substr(0, 64);
}

class JSONE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(alice_.vrel({"init", "alice"}).exit_code, 0);
    auto b = bob_.vrel({"init", "bob", "-json"});
    expectSuccess(b);
    bob_key_ = only<Listing>(b, "result").key_id;
    ASSERT_EQ(bob_key_.size(), 16u) << b.out;
  }
  std::string file(const std::string& name, std::size_t size) const {
    std::string path = dir_.file(name);
    writeWholeFile(path, std::string(size, 'v'));
    return path;
  }

  RelayProcess relay_;
  Profile alice_{relay_.url()};
  Profile bob_{relay_.url()};
  TempDir dir_;
  std::string bob_key_;
};

// Each command that prints, with -json, on a road that succeeds and on one
// that fails.
TEST_F(JSONE2E, EveryCommandWritesOnlyRecords) {
  const std::string f = file("notes.txt", 1000);
  struct Case {
    std::vector<std::string> args;
    std::string failure_reason;  // empty: succeeds
  };
  const Case cases[] = {
      {{"status", "-json"}, ""},
      {{"status", "extra", "-json"}, "usage"},
      {{"config", "show", "-json"}, ""},
      {{"config", "show", "extra", "--json"}, "usage"},
      {{"names", "-json"}, ""},
      {{"names", "default", "nobody", "-json"}, "failed"},
      {{"account", "status", "-json"}, ""},
      {{"account", "status", "now", "-json"}, "usage"},
      {{"find", "bob", "-json"}, ""},
      {{"find", "-json"}, "usage"},
      {{"keys", "-json"}, ""},
      {{"keys", "show", "nobody", "-json"}, "failed"},
      {{"send", "bob", "-m", "hi", "-json"}, ""},
      {{"send", "bob", "-json"}, "usage"},
      {{"send", "bob", "-f", f, "-json"}, ""},
      {{"send", "bob", "-f", dir_.file("missing"), "-json"}, "local_io"},
      {{"init", "alice2", "-json"}, "plan_limit"},
      {{"init", "-json"}, "usage"},
      {{"list", "-json"}, ""},
      {{"list", "extra", "-json"}, "usage"},
      {{"list", "-all", "-json"}, ""},
      // Standard output cannot carry both a file and the records.
      {{"get", "0123456789abcdef0123456789abcdef", "-o", "-", "-json"}, "usage"},
      {{"get", "-json"}, ""},
      {{"get", "a", "b", "-json"}, "usage"},
      {{"delete", "-json"}, "usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = alice_.vrel(c.args);
    if (c.failure_reason.empty()) {
      expectSuccess(r);
    } else {
      expectFailure(r, c.failure_reason);
    }
  }
}

TEST_F(JSONE2E, SendAndGetResultsNameTransfersAndFiles) {
  const std::string f = file("report.pdf", 20000);
  auto sent = alice_.vrel({"send", "bob", "-f", f, "-json"});
  expectSuccess(sent);
  auto stream = only<Outcome>(sent, "result");
  EXPECT_TRUE(stream.transfer_id.starts_with("stream_")) << sent.out;
  EXPECT_EQ(stream.kind, "stream");
  EXPECT_EQ(stream.recipient_key_id, bob_key_);
  EXPECT_FALSE(stream.expires_at.empty());
  ASSERT_EQ(stream.files.size(), 1u);
  EXPECT_EQ(stream.files[0].name, "report.pdf");
  EXPECT_EQ(stream.files[0].size_bytes, 20000);
  EXPECT_EQ(stream.files[0].sha256, sha256Of(f));

  // A message chosen to break a terminal or a naive parser.
  const std::string message = "line one\n\"quoted\" \x1b[31mred\t\\";
  auto env = alice_.vrel({"send", "bob", "-m", message, "-f", f, "-json"});
  expectSuccess(env);
  auto envelope = only<Outcome>(env, "result");
  EXPECT_EQ(envelope.kind, "envelope");
  EXPECT_EQ(envelope.recipient_key_id, bob_key_);
  ASSERT_EQ(envelope.files.size(), 1u);
  EXPECT_EQ(envelope.files[0].sha256, sha256Of(f));

  auto listed = bob_.vrel({"list", "-json"});
  expectSuccess(listed);
  EXPECT_EQ(only<Listing>(listed, "result").transfers.size(), 2u);

  auto got = bob_.vrel({"get", "-json"});
  expectSuccess(got);
  int transfers = 0;
  for (const Frame& rec : records(got)) transfers += rec.type == "transfer";
  EXPECT_EQ(transfers, 2) << got.out;
  auto result = only<Listing>(got, "result");
  EXPECT_EQ(result.retrieved, 2);
  EXPECT_EQ(result.total, 2);
  ASSERT_EQ(result.transfers.size(), 2u);
  for (const Outcome& t : result.transfers) {
    EXPECT_TRUE(t.retrieved);
    ASSERT_EQ(t.files.size(), 1u) << got.out;
    EXPECT_EQ(readWholeFile(t.files[0].path), readWholeFile(f)) << t.files[0].path;
    if (t.kind == "envelope") {
      EXPECT_EQ(t.message, message);
    }
  }
}

TEST_F(JSONE2E, RelayStoppedIsRelayUnreachable) {
  relay_.kill(SIGTERM);
  expectFailure(alice_.vrel({"list", "-json"}), "relay_unreachable");
  // send tries again within its budget; each retry is a record.
  auto r = alice_.vrel({"send", "bob", "-m", "hi", "-retry-for", "1s", "-json"});
  expectFailure(r, "relay_unreachable");
  int retries = 0;
  for (const Frame& f : records(r)) retries += f.type == "retry";
  EXPECT_GE(retries, 1) << r.out;
}

TEST_F(JSONE2E, PinnedKeyChangedIsKeyChanged) {
  expectSuccess(alice_.vrel({"find", "bob", "-json"}));  // pins bob's key
  // Another relay knows another "bob": the key alice pinned is not the one
  // it gives.
  RelayProcess other;
  Profile impostor(other.url());
  ASSERT_EQ(impostor.vrel({"init", "bob"}).exit_code, 0);
  ASSERT_EQ(alice_.vrel({"config", "set", "url", other.url()}).exit_code, 0);
  expectFailure(alice_.vrel({"send", "bob", "-m", "hi", "-json"}), "key_changed");
}

TEST_F(JSONE2E, OverThePlanIsPlanLimit) {
  // The relay's own count: the year's allowance is used up.
  auto usage = relay_.admin({"set-usage", "alice", "1073741824"});
  ASSERT_EQ(usage.exit_code, 0) << usage.err;
  expectFailure(alice_.vrel({"send", "bob", "-m", "hi", "-json"}), "plan_limit",
                "annual_transfer_limit");
  // The local check, before any request: a file above the plan's size.
  const std::string big = file("big.bin", 10 * 1024 * 1024 + 1);
  expectFailure(alice_.vrel({"send", "bob", "-f", big, "-json"}), "plan_limit");
}

TEST_F(JSONE2E, UnknownTransferIsNotFound) {
  for (const char* command : {"get", "delete"}) {
    expectFailure(bob_.vrel({command, "0123456789abcdef0123456789abcdef", "-json"}), "not_found",
                  "transfer_not_found");
  }
  expectFailure(alice_.vrel({"send", "nobody", "-m", "hi", "-json"}), "not_found",
                "vrel_name_not_found");
}

TEST_F(JSONE2E, NoAccountIsAccount) {
  ASSERT_EQ(alice_.vrel({"account", "remove"}).exit_code, 0);
  expectFailure(alice_.vrel({"send", "bob", "-m", "hi", "-json"}), "account");
}

// A signal ends the run with an "interrupted" error as the last line, and
// still kills the process, so its exit status says so.
TEST_F(JSONE2E, InterruptedEndsWithAnErrorRecord) {
  ASSERT_EQ(::kill(relay_.pid(), SIGSTOP), 0);  // the request will hang
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : alice_.env()) env_strings.push_back(k + "=" + v);
  std::vector<std::string> argv_strings{VREL_BINARY, "list", "-json"};
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv, envp;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    dup2(out[1], 1);
    execve(VREL_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  // Signalled once its handler is in place (SIGINT caught, per /proc).
  auto caught = [pid] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) & 2) != 0;
    }
    return false;
  };
  for (int i = 0; i < 30000 && !caught(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(caught());
  ::kill(pid, SIGINT);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ::kill(relay_.pid(), SIGCONT);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  CommandResult r{1, text, ""};
  auto got = records(r);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().type, "error");
  EXPECT_EQ(got.back().reason, "interrupted");
}

}  // namespace
}  // namespace vrel::testing
