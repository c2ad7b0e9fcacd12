#include "base/progress_line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace vrel {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal in raw mode: what the program writes to `out` arrives
// at the master side byte for byte.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    out = ::fdopen(slave, "w");
  }
  ~Pty() {
    if (out != nullptr) std::fclose(out);
    if (master_ >= 0) ::close(master_);
  }
  // Everything written so far.
  std::string drain() {
    std::string got;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN) != 0) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  std::FILE* out = nullptr;

 private:
  int master_ = -1;
};

class ProgressLineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(pty_.out, nullptr); }
  ProgressLine::Clock::time_point now_{};
  std::function<ProgressLine::Clock::time_point()> clock_ = [this] { return now_; };
  Pty pty_;
};

TEST_F(ProgressLineTest, WantedOnATerminalUnlessItIsDumb) {
  const char* saved = std::getenv("TERM");
  std::string saved_term = saved != nullptr ? saved : "";
  ::setenv("TERM", "xterm", 1);
  EXPECT_TRUE(ProgressLine::wantedOn(pty_.out));
  ::setenv("TERM", "dumb", 1);
  EXPECT_FALSE(ProgressLine::wantedOn(pty_.out));
  ::setenv("TERM", "xterm", 1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* pipe_end = ::fdopen(fds[1], "w");
  EXPECT_FALSE(ProgressLine::wantedOn(pipe_end)) << "logs and pipes stay clean";
  std::fclose(pipe_end);
  ::close(fds[0]);
  if (saved != nullptr) {
    ::setenv("TERM", saved_term.c_str(), 1);
  } else {
    ::unsetenv("TERM");
  }
}

TEST_F(ProgressLineTest, RedrawsInPlaceAtMostTenTimesASecond) {
  ProgressLine line(pty_.out, true, clock_);
  line.start("big.iso", 100 << 20);
  line.update(0);
  EXPECT_EQ(pty_.drain(), "\rbig.iso  0 B of 100.0 MB\x1b[K");
  now_ += 1s;
  line.update(10 << 20);
  EXPECT_EQ(pty_.drain(), "\rbig.iso  10.0 MB of 100.0 MB  10.0 MB/s  9s left\x1b[K");
  now_ += 50ms;
  line.update(11 << 20);
  EXPECT_EQ(pty_.drain(), "") << "held back: the last redraw was 50 ms ago";
  now_ += 50ms;
  line.update(12 << 20);
  EXPECT_NE(pty_.drain(), "");
  line.clear();
  EXPECT_EQ(pty_.drain(), "\r\x1b[K");
  line.clear();
  EXPECT_EQ(pty_.drain(), "") << "nothing to erase";
}

TEST_F(ProgressLineTest, ResumedBytesDoNotCountTowardTheRate) {
  ProgressLine line(pty_.out, true, clock_);
  line.start("f", 40 << 20, 20 << 20);
  now_ += 2s;
  line.update(30 << 20);
  EXPECT_EQ(pty_.drain(), "\rf  30.0 MB of 40.0 MB  5.0 MB/s  2s left\x1b[K");
}

TEST_F(ProgressLineTest, OutputLinesClearTheLineFirstAndDisabledDrawsNothing) {
  std::FILE* out = std::tmpfile();
  {
    ProgressLine line(pty_.out, true, clock_);
    ProgressConsole console(out, &line);
    line.start("f", 10);
    line.update(5);
    (void)pty_.drain();
    console.print("  piece {}/{} uploaded\n", 1, 2);
    EXPECT_EQ(pty_.drain(), "\r\x1b[K");
    line.update(10, true);
    (void)pty_.drain();
  }
  EXPECT_EQ(pty_.drain(), "\r\x1b[K") << "cleared when the command's output ends";
  {
    ProgressLine line(pty_.out, false, clock_);
    ProgressConsole console(out, &line);
    line.start("f", 10);
    line.update(10, true);
    console.print("done\n");
  }
  EXPECT_EQ(pty_.drain(), "");
  std::rewind(out);
  char buf[128] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  EXPECT_EQ(std::string(buf, n), "  piece 1/2 uploaded\ndone\n");
  std::fclose(out);
}

}  // namespace
}  // namespace vrel
