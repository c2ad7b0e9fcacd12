#include "base/progress_line.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"

namespace vrel {
namespace {

constexpr char kErase[] = "\r\x1b[K";
constexpr int kDefaultColumns = 80;

// The descriptor a line is drawn on while it is shown, else -1: what the
// signal handler erases.
std::atomic<int> g_shown_fd{-1};

// Erases a shown line, then lets the signal end the process as it would
// have (SA_RESETHAND put the default action back on entry).
void eraseAndReraise(int sig) {
  const int saved = errno;
  const int fd = g_shown_fd.load();
  if (fd >= 0) (void)!::write(fd, kErase, sizeof kErase - 1);
  errno = saved;
  ::raise(sig);
}

// Only where the signal would end the process anyway: a handler someone
// else installed is left alone.
void installEraseOnSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : {SIGINT, SIGTERM}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction act {};
      act.sa_handler = eraseAndReraise;
      sigemptyset(&act.sa_mask);
      act.sa_flags = SA_RESETHAND | SA_RESTART;
      ::sigaction(sig, &act, nullptr);
    }
  });
}

std::string duration(std::int64_t seconds) {
  if (seconds >= 3600) return fmt::format("{}h{:02}m", seconds / 3600, seconds % 3600 / 60);
  if (seconds >= 60) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  return fmt::format("{}s", seconds);
}

// Columns a text takes: one per character (UTF-8 continuation bytes take
// none).
std::size_t columnsOf(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The byte offset where the character numbered `chars` begins.
std::size_t offsetOfChar(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == chars) return i;
  }
  return text.size();
}

// `text` in at most `columns` columns, its middle replaced by "...".
std::string shortenMiddle(std::string_view text, std::size_t columns) {
  const std::size_t have = columnsOf(text);
  if (have <= columns) return std::string(text);
  if (columns <= 3) return std::string(text.substr(0, offsetOfChar(text, columns)));
  const std::size_t keep = columns - 3;
  const std::size_t front = (keep + 1) / 2, back = keep - front;
  return fmt::format("{}...{}", text.substr(0, offsetOfChar(text, front)),
                     text.substr(offsetOfChar(text, have - back)));
}

}  // namespace

bool ProgressLine::wantedOn(std::FILE* stream) {
  if (stream == nullptr) return false;
  int fd = ::fileno(stream);
  if (fd < 0 || ::isatty(fd) == 0) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

ProgressLine::ProgressLine(std::FILE* stream, bool enabled, std::function<Clock::time_point()> now)
    : stream_(stream), enabled_(enabled && stream != nullptr), now_(std::move(now)) {
  if (enabled_) installEraseOnSignal();
}

void ProgressLine::start(std::string name, std::int64_t total, std::int64_t done) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
  total_ = total;
  done_ = base_ = done;
  started_ = now_();
  stall_.reset();
}

void ProgressLine::skipped(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  done_ += bytes;
  base_ += bytes;
}

void ProgressLine::setWidth(int columns) {
  std::lock_guard lock(mu_);
  width_ = columns;
}

int ProgressLine::columns() const {
  if (width_ > 0) return width_;
  winsize ws{};
  if (stream_ != nullptr && ::ioctl(::fileno(stream_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  return kDefaultColumns;
}

std::string ProgressLine::render() const {
  std::lock_guard lock(mu_);
  return renderLocked();
}

std::string ProgressLine::renderLocked() const {
  std::string stats;
  if (!name_.empty() || total_ > 0) {
    stats = fmt::format("{} of {}", humanBytes(done_), humanBytes(total_));
  }
  if (stall_) {
    if (!stats.empty()) stats += "  ";
    stats += fmt::format("stalled, retry {} in {} s", stall_->attempt, stall_->seconds);
  } else {
    const double secs = std::chrono::duration<double>(now_() - started_).count();
    const std::int64_t moved = done_ - base_;
    if (secs > 0 && moved > 0) {
      const double rate = static_cast<double>(moved) / secs;
      stats += fmt::format("  {}/s", humanBytes(static_cast<std::int64_t>(rate)));
      if (done_ < total_) {
        stats += fmt::format(
            "  {} left",
            duration(static_cast<std::int64_t>(static_cast<double>(total_ - done_) / rate + 0.5)));
      }
    }
  }
  // Short of the last column: a terminal may wrap a line that fills it.
  const std::size_t room = static_cast<std::size_t>(std::max(1, columns() - 1));
  if (name_.empty()) return shortenMiddle(stats, room);
  const std::size_t stats_cols = columnsOf(stats) + 2;
  // The name gives way first, down to a few characters of each end.
  constexpr std::size_t kShortestName = 9;
  if (columnsOf(name_) + stats_cols <= room) return fmt::format("{}  {}", name_, stats);
  if (room >= stats_cols + kShortestName) {
    return fmt::format("{}  {}", shortenMiddle(name_, room - stats_cols), stats);
  }
  std::string line = fmt::format("{}  {}", shortenMiddle(name_, kShortestName), stats);
  return std::string(std::string_view(line).substr(0, offsetOfChar(line, room)));
}

void ProgressLine::update(std::int64_t done, bool force) {
  std::lock_guard lock(mu_);
  done_ = done;
  stall_.reset();
  drawLocked(force);
}

void ProgressLine::drawLocked(bool force) {
  if (!enabled_) return;
  const auto now = now_();
  if (!force && ever_drawn_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  ever_drawn_ = true;
  drawn_ = true;
  std::string text = fmt::format("\r{}\x1b[K", renderLocked());
  std::fwrite(text.data(), 1, text.size(), stream_);
  std::fflush(stream_);
  g_shown_fd = ::fileno(stream_);
}

void ProgressLine::clear() {
  std::lock_guard lock(mu_);
  clearLocked();
}

void ProgressLine::clearLocked() {
  if (!drawn_) return;
  drawn_ = false;
  g_shown_fd = -1;
  std::fputs(kErase, stream_);
  std::fflush(stream_);
}

void ProgressLine::fileStarted(std::string_view name, std::int64_t total, std::int64_t done) {
  // Told as received; escaped for the terminal here (records show it as is).
  start(displayText(name), total, done);
}

void ProgressLine::progress(std::int64_t done, std::int64_t total) {
  std::lock_guard lock(mu_);
  total_ = total;
  done_ = done;
  stall_.reset();
  drawLocked(false);
}

void ProgressLine::retrying(const RetryNotice& notice) { waiting(notice, notice.wait); }

void ProgressLine::waiting(const RetryNotice& notice, std::chrono::milliseconds left) {
  std::lock_guard lock(mu_);
  if (left <= std::chrono::milliseconds(0)) {
    // The try begins: what moves next tells the story again.
    stall_.reset();
    if (name_.empty() && total_ == 0) clearLocked();
    return;
  }
  stall_ = Stall{notice.attempt, (left.count() + 999) / 1000};
  drawLocked(true);
}

}  // namespace vrel
