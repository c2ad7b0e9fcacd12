// Streaming transfers between two profiles on a real relay: the bytes that
// arrive, and interrupted uploads and downloads resumed by the next run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>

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

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// vrel running in the background with its standard output on a pipe, so a
// test can interrupt it at a chosen moment.
class Background {
 public:
  Background(const Profile& profile, const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> env_strings;
    auto env = profile.env();
    env["PATH"] = "/usr/bin:/bin";
    env["TZ"] = "UTC";
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<std::string> argv_strings{VREL_BINARY};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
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
    out_fd_ = out[0];
  }
  ~Background() {
    kill();
    if (out_fd_ >= 0) close(out_fd_);
  }

  // Reads standard output until it contains `text` or the process ends;
  // true when the text was seen. Bounded by a deadline.
  bool waitForOutput(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return out_.find(text) != std::string::npos;
  }

  // Polls until pred() holds or the process ends; true when pred held
  // while the process was still running.
  template <class Pred>
  bool waitUntil(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // SIGKILL: no chance to clean up, like a crash or a pulled plug.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // SIGSTOP or SIGCONT: holds the process where it is (returning once it
  // has stopped), or lets it go on.
  void signal(int sig) const {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    if (sig == SIGSTOP) waitpid(pid_, &status, WUNTRACED);
  }
  const std::string& out() const { return out_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
};

class StreamE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = alice_.vrel({"init", "alice"});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    auto b = bob_.vrel({"init", "bob"});
    ASSERT_EQ(b.exit_code, 0) << b.err;
    // Files above the Free plan's 10 MiB need a larger plan.
    auto plan = relay_.admin({"set-plan", "alice", "business"});
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
    auto refresh = alice_.vrel({"account", "status"});
    ASSERT_EQ(refresh.exit_code, 0) << refresh.err;
  }

  std::string src(const std::string& name, const std::string& content) {
    std::string path = files_.file(name);
    writeWholeFile(path, content);
    return path;
  }

  std::vector<std::string> stateFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(alice_.home())) {
      std::string name = e.path().filename().string();
      if (name.rfind("stream-send-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  std::string partial(const std::string& id, int file) const {
    return bob_.downloads() + "/.vrel-" + id + "-" + id + fmt::format("-file-{:03d}.part", file);
  }

  RelayProcess relay_;
  Profile alice_{relay_.url()};
  Profile bob_{relay_.url()};
  TempDir files_;
};

TEST_F(StreamE2E, EmptyExactPieceAndOneByteMoreInOneSend) {
  const std::string empty, exact = randomContent(kPiece, 1), over = randomContent(kPiece + 1, 2);
  auto sent = alice_.vrel({"send", "bob", "-f", src("e.txt", empty), "-f", src("x.bin", exact),
                           "-f", src("y.bin", over)});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_THAT(sent.out, StartsWith("Streaming transfer started.\n\n"));
  EXPECT_THAT(sent.out, HasSubstr("Files:       3\n"
                                  "Sending:     e.txt\n"
                                  "Sending:     x.bin\n"
                                  "  piece 1/1 uploaded\n"
                                  "Sending:     y.bin\n"
                                  "  piece 1/2 uploaded\n"
                                  "  piece 2/2 uploaded\n"
                                  "\nTransfer accepted.\n"));
  const std::string id = transferID(sent.out);
  ASSERT_EQ(id.size(), 29u) << sent.out;
  EXPECT_TRUE(stateFiles().empty());

  // A download interrupted after y.bin's first piece: the third file's
  // partial file, named after its ID, is taken up where it stopped.
  fs::create_directories(bob_.downloads());
  writeWholeFile(partial(id, 3), over.substr(0, kPiece));
  auto got = bob_.vrel({"get", id});
  ASSERT_EQ(got.exit_code, 0) << got.err << got.out;
  EXPECT_EQ(got.err, "") << "the manifest's signature travels through the relay";
  EXPECT_THAT(got.out, HasSubstr("  Receiving: e.txt\n    verifying SHA-256... OK\n"));
  EXPECT_THAT(got.out, HasSubstr("  Receiving: y.bin\n    piece 1/2 already downloaded\n"
                                 "    verifying SHA-256... OK\n"));
  EXPECT_THAT(got.out, HasSubstr("\nTransfer complete.\n"));
  EXPECT_EQ(readWholeFile(bob_.downloads() + "/e.txt"), empty);
  EXPECT_EQ(readWholeFile(bob_.downloads() + "/x.bin"), exact);
  EXPECT_EQ(readWholeFile(bob_.downloads() + "/y.bin"), over);
  for (const auto& e : fs::directory_iterator(bob_.downloads())) {
    EXPECT_THAT(e.path().filename().string(), Not(StartsWith(".vrel-")));
    EXPECT_EQ(static_cast<int>(fs::status(e.path()).permissions() & fs::perms::all), 0600);
  }
  // Acknowledged: nothing waits any more.
  EXPECT_THAT(bob_.vrel({"get"}).out, HasSubstr("No waiting transfers."));
}

// Toward a relay that offers no binary pieces, pieces travel as JSON; the
// default relay above offers them, and every other test here takes them.
TEST(StreamE2EPlainRelay, PiecesTravelAsJSONWithoutTheOffer) {
  RelayProcess relay("", {"--binary-pieces", "off"});
  Profile alice(relay.url()), bob(relay.url());
  ASSERT_EQ(alice.vrel({"init", "alice"}).exit_code, 0);
  ASSERT_EQ(bob.vrel({"init", "bob"}).exit_code, 0);
  TempDir files;
  const std::string content = randomContent(kPiece + 1, 3);
  const std::string path = files.file("two.bin");
  writeWholeFile(path, content);
  auto sent = alice.vrel({"send", "bob", "-f", path});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  auto got = bob.vrel({"get"});
  ASSERT_EQ(got.exit_code, 0) << got.err << got.out;
  EXPECT_EQ(readWholeFile(bob.downloads() + "/two.bin"), content);
}

TEST_F(StreamE2E, UploadKilledMidwayResumesOnTheIdenticalCommand) {
  const std::string content = randomContent(2 * kPiece + 100, 3);
  const std::string path = src("big.bin", content);
  {
    Background first(alice_, {"send", "bob", "-f", path});
    ASSERT_TRUE(first.waitForOutput("  piece 1/3 uploaded\n")) << first.out();
    first.kill();
    EXPECT_THAT(first.out(), Not(HasSubstr("Transfer accepted.")));
  }
  ASSERT_EQ(stateFiles().size(), 1u) << "the state survives the crash";

  auto second = alice_.vrel({"send", "bob", "-f", path});
  ASSERT_EQ(second.exit_code, 0) << second.err << second.out;
  EXPECT_THAT(second.out, StartsWith("Resuming transfer.\n\n"));
  EXPECT_THAT(second.out, HasSubstr("  piece 1/3 already uploaded\n"));
  // Every piece is reported once, either as held by the relay or as sent
  // now; the first is never sent again.
  for (int n = 1; n <= 3; ++n) {
    std::string held = fmt::format("  piece {}/3 already uploaded\n", n);
    std::string now = fmt::format("  piece {}/3 uploaded\n", n);
    EXPECT_EQ(count(second.out, held) + count(second.out, now), 1) << second.out;
  }
  EXPECT_EQ(count(second.out, "  piece 1/3 uploaded\n"), 0);
  EXPECT_TRUE(stateFiles().empty());

  const std::string id = transferID(second.out);
  auto got = bob_.vrel({"get", id});
  ASSERT_EQ(got.exit_code, 0) << got.err << got.out;
  EXPECT_EQ(got.err, "") << "the resumed start carried the same signed manifest";
  EXPECT_EQ(readWholeFile(bob_.downloads() + "/big.bin"), content);
}

TEST_F(StreamE2E, FileChangedAfterAnInterruptionStartsANewTransfer) {
  std::string content = randomContent(2 * kPiece + 100, 4);
  const std::string path = src("big.bin", content);
  std::string first_id;
  {
    Background first(alice_, {"send", "bob", "-f", path});
    ASSERT_TRUE(first.waitForOutput("  piece 1/3 uploaded\n")) << first.out();
    first.kill();
    first_id = transferID(first.out());
  }
  content += "more";
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "more";
  }
  auto second = alice_.vrel({"send", "bob", "-f", path});
  ASSERT_EQ(second.exit_code, 0) << second.err << second.out;
  EXPECT_THAT(second.out, StartsWith("Streaming transfer started.\n"));
  EXPECT_EQ(count(second.out, "already uploaded"), 0);
  const std::string id = transferID(second.out);
  EXPECT_NE(id, first_id);
  EXPECT_EQ(stateFiles().size(), 1u) << "the abandoned transfer's state is left behind";

  auto got = bob_.vrel({"get", id});
  ASSERT_EQ(got.exit_code, 0) << got.err << got.out;
  EXPECT_EQ(readWholeFile(bob_.downloads() + "/big.bin"), content);
}

TEST_F(StreamE2E, DownloadKilledMidFileResumesFromThePartialFile) {
  const std::string content = randomContent(3 * kPiece + 5, 5);
  auto sent = alice_.vrel({"send", "bob", "-f", src("big.bin", content)});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  const std::string id = transferID(sent.out);
  const std::string part = partial(id, 1);
  {
    Background first(bob_, {"get", id});
    bool interrupted = first.waitUntil([&] {
      std::error_code ec;
      auto size = fs::file_size(part, ec);
      return !ec && size >= kPiece;
    });
    first.kill();
    ASSERT_TRUE(interrupted) << "the download ended before a piece was on disk";
  }
  // A kill in the middle of a write may leave a torn last piece: the next
  // run cuts it off and fetches that piece again.
  auto size = fs::file_size(part);
  ASSERT_LT(size, content.size());

  auto second = bob_.vrel({"get", id});
  ASSERT_EQ(second.exit_code, 0) << second.err << second.out;
  EXPECT_THAT(second.out, HasSubstr("    piece 1/4 already downloaded\n"));
  EXPECT_EQ(readWholeFile(bob_.downloads() + "/big.bin"), content);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(StreamE2E, SecondReceiverOfATransferIsRefusedAndTouchesNothing) {
  const std::string content = randomContent(3 * kPiece + 5, 7);
  auto sent = alice_.vrel({"send", "bob", "-f", src("big.bin", content)});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  const std::string id = transferID(sent.out);
  const std::string part = partial(id, 1);
  {
    Background first(bob_, {"get", id});
    bool receiving = first.waitUntil([&] {
      std::error_code ec;
      return fs::file_size(part, ec) > 0 && !ec;
    });
    ASSERT_TRUE(receiving) << "the download ended before its partial file appeared";
    first.signal(SIGSTOP);
    const std::string before = readWholeFile(part);

    auto second = bob_.vrel({"get", id});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "transfer " + id + " is being received by another vrel process\n");
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(readWholeFile(part), before);

    // Retrieving everything reports it and goes on.
    auto all = bob_.vrel({"get"});
    EXPECT_EQ(all.exit_code, 1);
    EXPECT_THAT(all.out, HasSubstr("ERROR retrieving " + id + ": transfer " + id +
                                   " is being received by another vrel process\n"));
    EXPECT_EQ(readWholeFile(part), before);

    first.signal(SIGCONT);
    first.kill();
  }
  // The lock went with the process: the next run takes over.
  auto resumed = bob_.vrel({"get", id});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err << resumed.out;
  EXPECT_EQ(readWholeFile(bob_.downloads() + "/big.bin"), content);
  EXPECT_FALSE(fs::exists(part));
  for (const auto& e : fs::directory_iterator(bob_.downloads())) {
    EXPECT_EQ(e.path().filename(), "big.bin") << "nothing else is left";
  }
}

TEST_F(StreamE2E, DamagedPartialFilesAreFetchedAgainOrCutBack) {
  const std::string content = randomContent(kPiece + 10, 6);
  auto sent = alice_.vrel({"send", "bob", "-f", src("f.bin", content)});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  const std::string id = transferID(sent.out);
  const std::string part = partial(id, 1);
  fs::create_directories(bob_.downloads());

  // Complete in size, wrong in content: a bad piece on disk, fetched whole
  // once more.
  std::string wrong = content;
  wrong[5] ^= 1;
  writeWholeFile(part, wrong);
  auto refetched = bob_.vrel({"get", id});
  ASSERT_EQ(refetched.exit_code, 0) << refetched.err;
  EXPECT_THAT(refetched.out, HasSubstr("    piece 1/2 already downloaded\n"
                                       "    piece 2/2 already downloaded\n"
                                       "    verifying SHA-256... FAILED\n"
                                       "    verifying SHA-256... OK\n"));
  EXPECT_EQ(refetched.err,
            "partial file \"" + part + "\" does not match its SHA-256; fetching \"f.bin\" again\n");
  EXPECT_EQ(readWholeFile(bob_.downloads() + "/f.bin"), content);
  EXPECT_FALSE(fs::exists(part));

  // An interrupted write's torn tail (not a whole number of pieces) is cut
  // off and the download resumes.
  auto again = alice_.vrel({"send", "bob", "-f", src("g.bin", content)});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const std::string id2 = transferID(again.out);
  const std::string part2 = partial(id2, 1);
  writeWholeFile(part2, content.substr(0, kPiece) + "torn");
  auto good = bob_.vrel({"get", id2});
  ASSERT_EQ(good.exit_code, 0) << good.err;
  EXPECT_THAT(good.out, HasSubstr("    piece 1/2 already downloaded\n"));
  EXPECT_THAT(good.out, Not(HasSubstr("piece 2/2 already downloaded")));
  EXPECT_EQ(readWholeFile(bob_.downloads() + "/g.bin"), content);
  EXPECT_FALSE(fs::exists(part2));
}

// `vrel delete` discards an unwanted envelope and stream (with the stream's
// partial file) without receiving them; only their recipient can.
TEST_F(StreamE2E, DeleteDiscardsAnEnvelopeAndAStreamWithItsPartialFile) {
  auto message = alice_.vrel({"send", "bob", "-m", "unwanted"});
  ASSERT_EQ(message.exit_code, 0) << message.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(message.out, m, std::regex("Transfer ID: *(\\S+)\n")))
      << message.out;
  const std::string envelope = m[1].str();
  const std::string content = randomContent(kPiece + 10, 8);
  auto sent = alice_.vrel({"send", "bob", "-f", src("f.bin", content)});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  const std::string stream = transferID(sent.out);
  // What an interrupted get leaves: the first piece on disk.
  fs::create_directories(bob_.downloads());
  writeWholeFile(partial(stream, 1), content.substr(0, kPiece));
  auto status = bob_.vrel({"status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.err, "Partial downloads: 1 file(s) in " + bob_.downloads() + "\n");

  for (const auto& id : {envelope, stream}) {
    auto not_theirs = alice_.vrel({"delete", id});
    EXPECT_EQ(not_theirs.exit_code, 1);
    EXPECT_EQ(not_theirs.err, "transfer was not found or has expired\n");
  }
  auto env_deleted = bob_.vrel({"delete", envelope});
  ASSERT_EQ(env_deleted.exit_code, 0) << env_deleted.err;
  EXPECT_EQ(env_deleted.out, "Deleted transfer " + envelope + " for bob.\n");
  auto stream_deleted = bob_.vrel({"delete", stream});
  ASSERT_EQ(stream_deleted.exit_code, 0) << stream_deleted.err;
  EXPECT_EQ(stream_deleted.out, "Deleted transfer " + stream + " for bob.\nRemoved 1 partial " +
                                    "file(s) from " + bob_.downloads() + ".\n");
  EXPECT_FALSE(fs::exists(partial(stream, 1)));

  auto list = bob_.vrel({"list"});
  EXPECT_EQ(list.out, "No waiting transfers.\n");
  auto get = bob_.vrel({"get"});
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out, "No waiting transfers.\n");
  EXPECT_TRUE(fs::is_empty(bob_.downloads()));
  auto twice = bob_.vrel({"delete", envelope});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_EQ(twice.err, "transfer was not found or has expired\n");
  status = bob_.vrel({"status"});
  EXPECT_EQ(status.err, "");
}

}  // namespace
}  // namespace vrel::testing
