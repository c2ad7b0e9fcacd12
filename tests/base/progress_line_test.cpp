/*
 * Checks the progress line by the exact bytes it sends to a pseudo-terminal: \r returns to the
 * line's start and \x1b[K erases from the cursor to the end of the line. The fixture gives each
 * test a fresh terminal and a clock that moves only when the test moves it, so rates, remaining
 * times and the redraw limit come out as fixed numbers. Reading the terminal also empties it, so
 * an expectation covers just what was written since the last drain.
 */
#include "base/progress_line.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vrel {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal in raw mode: what the program writes to `out` arrives
// at the master side byte for byte.
class Pty {
 public:
  Pty() {
    // O_NOCTTY keeps the new terminal from becoming the test process's controlling terminal. An
    // early return below leaves out null, which SetUp reports as a failure.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    // Raw mode turns off output processing, which could otherwise turn \n into \r\n on the way.
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    out = ::fdopen(slave, "w");
  }
  // The terminal says it is `columns` wide.
  void setColumns(unsigned short columns) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = columns;
    ::ioctl(::fileno(out), TIOCSWINSZ, &ws);
  }
  ~Pty() {
    // Closes the slave descriptor too, since fdopen took it over.
    if (out != nullptr) std::fclose(out);
    if (master_ >= 0) ::close(master_);
  }
  // Everything written so far.
  std::string drain() {
    std::string got;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    // Stops after 50 ms without new output, so an empty result means that nothing arrived in that
    // time.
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
  // Copied, because the setenv calls below may invalidate the pointer from getenv.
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
  // 10 MB in one second is 10 MB/s, and the 90 MB left take 9 seconds.
  line.update(10 << 20);
  EXPECT_EQ(pty_.drain(), "\rbig.iso  10.0 MB of 100.0 MB  10.0 MB/s  9s left\x1b[K");
  now_ += 50ms;
  line.update(11 << 20);
  EXPECT_EQ(pty_.drain(), "") << "held back: the last redraw was 50 ms ago";
  // Now 100 ms have passed since the last redraw, so the next one is due.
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
  // 20 MB were there at the start, so the rate counts 30 - 20 = 10 MB over 2 seconds, 5 MB/s, and
  // the 10 MB left take 2 seconds.
  line.start("f", 40 << 20, 20 << 20);
  now_ += 2s;
  line.update(30 << 20);
  EXPECT_EQ(pty_.drain(), "\rf  30.0 MB of 40.0 MB  5.0 MB/s  2s left\x1b[K");
}

// The command's output, as the output sink writes it.
struct FileSink final : TextSink {
  explicit FileSink(std::FILE* f) : file(f) {}
  void write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
  }
  std::FILE* file;
};

TEST_F(ProgressLineTest, OutputLinesClearTheLineFirstAndDisabledDrawsNothing) {
  std::FILE* file = std::tmpfile();
  FileSink out(file);
  {
    ProgressLine line(pty_.out, true, clock_);
    ProgressConsole console(out, &line);
    line.start("f", 10);
    line.update(5);
    (void)pty_.drain();
    console.print("  piece {}/{} uploaded\n", 1, 2);
    EXPECT_EQ(pty_.drain(), "\r\x1b[K");
    // Shows the line again, so that the end of the scope has something to erase.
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
  std::rewind(file);
  char buf[128] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, file);
  EXPECT_EQ(std::string(buf, n), "  piece 1/2 uploaded\ndone\n");
  std::fclose(file);
}

TEST_F(ProgressLineTest, NeverWiderThanTheTerminalLongNamesLoseTheirMiddle) {
  const std::string name = "a-very-long-file-name-that-goes-on-and-on.iso";
  struct Case {
    unsigned short columns;
    std::string line;
  };
  // The figures take 17 columns. At 40 columns, 39 are usable, so the name gets 22: ten
  // characters, three dots and nine more. At 20 the name is down to nine and the figures are cut
  // to fit 19.
  const Case cases[] = {
      {120, name + "  0 B of 100.0 MB"},
      {40, "a-very-lon...nd-on.iso  0 B of 100.0 MB"},
      {20, "a-v...iso  0 B of 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    pty_.setColumns(c.columns);
    ProgressLine line(pty_.out, true, clock_);
    line.start(name, 100 << 20);
    line.update(0);
    EXPECT_EQ(pty_.drain(), "\r" + c.line + "\x1b[K");
    EXPECT_LT(c.line.size(), c.columns) << "short of the last column";
    line.clear();
    (void)pty_.drain();
  }
}

TEST_F(ProgressLineTest, AWaitToTryAgainShowsAsStalledWithACountdown) {
  pty_.setColumns(100);
  ProgressLine line(pty_.out, true, clock_);
  const RetryNotice notice{"StoreStreamChunk", "connection reset", 2, 5s};
  // Before any file: the wait alone, gone when the try begins.
  line.retrying(notice);
  EXPECT_EQ(pty_.drain(), "\rstalled, retry 2 in 5 s\x1b[K");
  line.waiting(notice, 0ms);
  EXPECT_EQ(pty_.drain(), "\r\x1b[K");

  line.fileStarted("big.iso", 100 << 20, 0);
  line.progress(10 << 20, 100 << 20);
  (void)pty_.drain();
  line.retrying(notice);
  EXPECT_EQ(pty_.drain(), "\rbig.iso  10.0 MB of 100.0 MB  stalled, retry 2 in 5 s\x1b[K");
  // 3.4 seconds are shown rounded up, as 4.
  line.waiting(notice, 3400ms);
  EXPECT_EQ(pty_.drain(), "\rbig.iso  10.0 MB of 100.0 MB  stalled, retry 2 in 4 s\x1b[K");
  line.waiting(notice, 0ms);
  now_ += 1s;
  // The rate is taken from the file's start: 20 MB in the one second the clock has moved, so the
  // 80 MB left take 4 seconds.
  line.progress(20 << 20, 100 << 20);
  EXPECT_EQ(pty_.drain(), "\rbig.iso  20.0 MB of 100.0 MB  20.0 MB/s  4s left\x1b[K")
      << "bytes moving again tell the story again";
  line.fileEnded();
  EXPECT_EQ(pty_.drain(), "\r\x1b[K");
}

// A shown line is erased before SIGINT or SIGTERM ends the process, which
// still ends by that signal.
TEST_F(ProgressLineTest, ErasedWhenASignalEndsTheProcess) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The raise should end the child. If it returned, _exit would end the child normally, without
    // running the rest of the test program, and the WIFSIGNALED check in the parent would fail.
    if (child == 0) {
      ProgressLine line(pty_.out, true, clock_);
      line.start("big.iso", 100 << 20);
      line.update(1 << 20);
      ::raise(sig);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    std::string seen = pty_.drain();
    EXPECT_TRUE(seen.starts_with("\rbig.iso  1.0 MB of 100.0 MB")) << seen;
    // The first \x1b[K ends the drawing, and the \r\x1b[K after it is the erasure.
    EXPECT_TRUE(seen.ends_with("\x1b[K\r\x1b[K")) << "drawn, then erased: " << seen;
  }
}

}  // namespace
}  // namespace vrel
