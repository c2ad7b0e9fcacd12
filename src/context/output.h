// The command's one output sink: every line a command prints on standard
// output, and every JSON record, goes through here. In text mode the lines
// go out as written and records are dropped; with -json the lines are
// dropped and each record is one line of JSON, so nothing else can reach
// standard output. Diagnostics stay on standard error in both modes.
//
// A record is an object whose first members are "v" (kJSONVersion) and
// "type", followed by the members of the data it carries; members are only
// ever added, never renamed or removed (the manual page, vrel(1), lists
// them).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <mutex>

#include "base/text_sink.h"
#include "base/transfer_events.h"
#include "base/error.h"
#include "base/json.h"

namespace vrel {

inline constexpr std::int64_t kJSONVersion = 1;

// The reason of a command's failure (the JSON error's "reason"), found from
// the typed causes in its chain, with the relay's code when it refused.
struct FailureReason {
  std::string_view reason;
  std::string relay_code;        // the relay's machine code, when it refused
  std::int64_t http_status = 0;  // and its HTTP status
};
FailureReason failureReason(const Error& err);

// Subscribed to the command's TransferProgress (CommandContext does it), it
// turns a transfer's events into "progress" and "retry" records under
// -json, and ignores them otherwise (the progress line shows them then).
class Output final : public TransferObserver, public TextSink {
 public:
  using Clock = std::chrono::steady_clock;
  // At most this many progress records a second.
  static constexpr std::chrono::milliseconds kProgressInterval{250};

  Output(std::FILE* out, std::FILE* err, std::function<Clock::time_point()> now = Clock::now)
      : out_(out), err_(err), now_(std::move(now)) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Whether standard output carries JSON records instead of text.
  bool json() const { return json_; }
  // Turns JSON on; from then on a SIGINT or SIGTERM also ends standard
  // output with an "error" record of reason "interrupted".
  void setJSON(bool on);

  // Human lines go to standard error instead, while standard output
  // carries a received file's bytes (`get ID -o -`).
  void setLinesToErr(bool on) { lines_to_err_ = on; }
  bool linesToErr() const { return lines_to_err_; }

  // Human text, flushed at once; nothing under -json.
  void write(std::string_view text) override;
  // A received file's bytes on standard output, written and flushed at
  // once; a closed pipe gives "write standard output: Broken pipe". Refused
  // under -json, where standard output carries only records.
  Status writeData(std::span<const std::uint8_t> data);
  // Flushes, then syncs standard output when it is a regular file, so a
  // transfer is acknowledged only once its bytes are kept.
  Status finishData();
  template <class... Args>
  void print(fmt::format_string<Args...> f, Args&&... args) {
    if (!json_) write(fmt::format(f, std::forward<Args>(args)...));
  }
  // Standard output's error state after a flush: a failed write (a full
  // disk, a closed pipe) makes this an error naming `what`.
  Status flushed(std::string_view what);

  // One record of `type` with the members of `data` (a record with a const
  // Describe); nothing in text mode.
  template <class T>
  void record(std::string_view type, const T& data) {
    if (!json_) return;
    writeRecord(encodeJSON(Framed<T>{type, data}));
  }

  // A warning: its text (with its line break) on standard error as always,
  // and a "warning" record under -json.
  void warning(std::string_view text);
  // The command's failure: an "error" record under -json (standard error
  // is written by the front end).
  void error(const Error& err);

  // TransferObserver: "progress" (at most four a second) and "retry"
  // records under -json.
  void fileStarted(std::string_view name, std::int64_t total, std::int64_t done) override;
  void progress(std::int64_t done, std::int64_t total) override;
  void retrying(const RetryNotice& notice) override;

  std::FILE* err() const { return err_; }

 private:
  template <class T>
  struct Framed {
    std::string_view type;
    const T& data;
    template <class V>
    void Describe(V& v) const {
      v("v", kJSONVersion);
      v("type", type);
      data.Describe(v);
    }
  };
  void writeRecord(const std::string& line);

  std::FILE* out_;
  std::FILE* err_;
  std::function<Clock::time_point()> now_;
  bool json_ = false;
  bool lines_to_err_ = false;
  int write_errno_ = 0;  // of the first failed write of lines, kept for flushed()
  // Records may come from a transfer's second thread too.
  std::mutex mu_;
  std::string file_;  // the file whose progress is reported
  bool progress_shown_ = false;
  Clock::time_point last_progress_{};
};

}  // namespace vrel
