// The progress line of a long transfer: one line on standard error, drawn
// over itself in place, for a person watching a terminal. Never part of the
// program's specified output: where standard error is not a terminal, or the
// terminal cannot move the cursor back (TERM=dumb), nothing is drawn, so logs
// and pipes stay clean.
//
// Redraws are rate limited (at most one per kRedrawInterval); clear() erases
// the line before a normal output line is printed, and the next update()
// draws it again below that line. The line never reaches the terminal's last
// column (a long name loses its middle), so it never wraps. While a failed
// exchange waits to be tried again it says "stalled, retry N in S s". A
// SIGINT or SIGTERM erases a drawn line before the process ends.
//
// It is a TransferObserver, so it can be subscribed to a transfer's events;
// its methods may be called from more than one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/text_sink.h"
#include "base/transfer_events.h"

namespace vrel {

class ProgressLine : public TransferObserver {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  // Whether `stream` is a terminal that can redraw a line.
  static bool wantedOn(std::FILE* stream);

  // A line on `stream`, drawn only when `enabled`. `now` is the clock, which
  // a test can replace.
  explicit ProgressLine(std::FILE* stream, bool enabled,
                        std::function<Clock::time_point()> now = Clock::now);
  ~ProgressLine() override { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool enabled() const { return enabled_; }
  // A new file of `total` bytes, `done` of them already in place (resumed),
  // which do not count toward the rate.
  void start(std::string name, std::int64_t total, std::int64_t done = 0);
  // `done` bytes of the file are through; redrawn unless the last redraw is
  // too recent (or `force`).
  void update(std::int64_t done, bool force = false);
  // `bytes` more of the file were already in place; they do not count
  // toward the rate.
  void skipped(std::int64_t bytes) override;
  // Erases the line if it is shown.
  void clear();
  // The terminal's width in columns, instead of asking the terminal (0:
  // ask it; a terminal that does not say is taken as 80 wide).
  void setWidth(int columns);

  // The line's text for the current state (without the control characters),
  // fitted to the width.
  std::string render() const;

  // TransferObserver.
  void fileStarted(std::string_view name, std::int64_t total, std::int64_t done) override;
  void progress(std::int64_t done, std::int64_t total) override;
  void retrying(const RetryNotice& notice) override;
  void waiting(const RetryNotice& notice, std::chrono::milliseconds left) override;
  void fileEnded() override { clear(); }

 private:
  std::string renderLocked() const;
  void drawLocked(bool force);
  void clearLocked();
  int columns() const;

  mutable std::mutex mu_;
  std::FILE* stream_;
  bool enabled_;
  std::function<Clock::time_point()> now_;
  std::string name_;
  std::int64_t total_ = 0, done_ = 0, base_ = 0;
  Clock::time_point started_{}, last_draw_{};
  bool drawn_ = false, ever_drawn_ = false;
  int width_ = 0;
  struct Stall {
    int attempt = 0;
    std::int64_t seconds = 0;
  };
  std::optional<Stall> stall_;
};

// A command's specified output and its progress line on one screen: each
// line goes to `out` at once (an interrupted run shows how far it got),
// with the progress line cleared first; the line is cleared for good when
// this goes away, on success or failure.
class ProgressConsole {
 public:
  // Without a `line`, only the output is written.
  ProgressConsole(TextSink& out, ProgressLine* line)
      : out_(out), line_(line != nullptr ? *line : none_) {}
  ~ProgressConsole() { line_.clear(); }
  ProgressConsole(const ProgressConsole&) = delete;
  ProgressConsole& operator=(const ProgressConsole&) = delete;

  ProgressLine& line() { return line_; }

  template <class... Args>
  void print(fmt::format_string<Args...> f, Args&&... args) {
    line_.clear();
    out_.write(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  TextSink& out_;
  ProgressLine none_{nullptr, false};
  ProgressLine& line_;
};

}  // namespace vrel
