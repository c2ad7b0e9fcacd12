#include "base/progress_line.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace vrel {
namespace {

std::string duration(std::int64_t seconds) {
  if (seconds >= 3600) return fmt::format("{}h{:02}m", seconds / 3600, seconds % 3600 / 60);
  if (seconds >= 60) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  return fmt::format("{}s", seconds);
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
    : stream_(stream), enabled_(enabled && stream != nullptr), now_(std::move(now)) {}

void ProgressLine::start(std::string name, std::int64_t total, std::int64_t done) {
  name_ = std::move(name);
  total_ = total;
  done_ = base_ = done;
  started_ = now_();
}

std::string ProgressLine::render() const {
  std::string line = fmt::format("{}  {} of {}", name_, humanBytes(done_), humanBytes(total_));
  const double secs = std::chrono::duration<double>(now_() - started_).count();
  const std::int64_t moved = done_ - base_;
  if (secs > 0 && moved > 0) {
    const double rate = static_cast<double>(moved) / secs;
    line += fmt::format("  {}/s", humanBytes(static_cast<std::int64_t>(rate)));
    if (done_ < total_) {
      line += fmt::format(
          "  {} left",
          duration(static_cast<std::int64_t>(static_cast<double>(total_ - done_) / rate + 0.5)));
    }
  }
  return line;
}

void ProgressLine::update(std::int64_t done, bool force) {
  done_ = done;
  if (!enabled_) return;
  const auto now = now_();
  if (!force && ever_drawn_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  ever_drawn_ = true;
  drawn_ = true;
  std::string text = fmt::format("\r{}\x1b[K", render());
  std::fwrite(text.data(), 1, text.size(), stream_);
  std::fflush(stream_);
}

void ProgressLine::clear() {
  if (!drawn_) return;
  drawn_ = false;
  std::fputs("\r\x1b[K", stream_);
  std::fflush(stream_);
}

}  // namespace vrel
