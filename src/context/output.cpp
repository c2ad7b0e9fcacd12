/*
 * Routes a command's text, file data, warnings and records to their streams. With json_ set, text
 * is dropped and file data refused, which keeps standard output to records. A failed text write is
 * not reported at once: write keeps its errno and flushed() turns it into an error, so a command
 * learns of it by calling flushed(). The mutex mu_ covers both the writing of a record and the
 * progress state, and setJSON prepares the records an interrupt will need.
 */
#include "context/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/interrupt.h"

#include "wire/error_codes.h"

namespace vrel {
namespace {

struct WarningRecord {
  std::string_view message;
  template <class V>
  void Describe(V& v) const {
    v("message", message);
  }
};

struct ErrorRecord {
  std::string_view reason;
  std::string message;
  std::string_view relay_code;
  std::int64_t http_status;
  template <class V>
  void Describe(V& v) const {
    v("reason", reason);
    v("message", message);
    // An empty code and a status of 0 stand for a failure without a relay refusal, and both
    // members are then omitted.
    v("relay_code", relay_code, json::kOmitEmpty);
    v("http_status", http_status, json::kOmitEmpty);
  }
};

struct ProgressRecord {
  const std::string& file;
  std::int64_t done, total;
  template <class V>
  void Describe(V& v) const {
    v("file", file);
    v("bytes_done", done);
    v("bytes_total", total);
  }
};

struct RetryRecord {
  const RetryNotice& n;
  template <class V>
  void Describe(V& v) const {
    v("operation", n.operation);
    v("attempt", static_cast<std::int64_t>(n.attempt));
    v("wait_ms", static_cast<std::int64_t>(n.wait.count()));
    v("cause", n.cause);
  }
};

// The refusals whose meaning a script acts on; any other code is
// "relay_refused" with the code itself.
std::string_view reasonOfRelayCode(std::string_view code) {
  namespace c = wire::code;
  if (code == c::kVrelNameNotFound || code == c::kTransferNotFound || code == c::kNotFound) {
    // Several codes share one reason; the exact one is still found in "relay_code".
    return "not_found";
  }
  if (code == c::kFileTooLarge || code == c::kAnnualTransferLimit || code == c::kVrelNameLimit) {
    return "plan_limit";
  }
  if (code == c::kUnauthorized || code == c::kAccountExpired || code == c::kAccountDisabled) {
    return "account";
  }
  return "relay_refused";
}

// The interrupted record, made before any signal can arrive: the handler
// may only write it.
int g_interrupt_fd = -1;
std::string g_interrupt_lines[2];  // SIGINT, SIGTERM

// Uses nothing but ::write on lines encoded beforehand, since stdio, locks and allocation are not
// allowed in a signal handler.
void writeInterrupted(int signal) {
  if (g_interrupt_fd < 0) return;
  const std::string* line = &g_interrupt_lines[signal == SIGTERM ? 1 : 0];
  std::size_t off = 0;
  while (off < line->size()) {
    // ::write may take only part of the line, so the loop goes on from there: after 40 of 60
    // bytes, the next call offers the last 20. On failure it gives up, having nowhere to report
    // it.
    ssize_t n = ::write(g_interrupt_fd, line->data() + off, line->size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

// The first match in a fixed order decides. An error that has both kPartial and kUnreachable gives
// "partial".
FailureReason failureReason(const Error& err) {
  // The kinds a command sets itself come first: they say more than a cause
  // further down the chain.
  static constexpr std::pair<ErrorCode, std::string_view> kOwn[] = {
      {ErrorCode::kUsage, "usage"},
      {ErrorCode::kInterrupted, "interrupted"},
      {ErrorCode::kPartial, "partial"},
      {ErrorCode::kKeyChanged, "key_changed"},
      {ErrorCode::kKeyMismatch, "key_mismatch"},
      {ErrorCode::kManifestMismatch, "manifest_mismatch"},
      {ErrorCode::kIntegrity, "integrity"},
      {ErrorCode::kPlanLimit, "plan_limit"},
      {ErrorCode::kAccount, "account"},
  };
  for (const auto& [code, reason] : kOwn) {
    if (err.has(code)) return {reason, {}, 0};
  }
  if (const ServerError* server = err.findServerError()) {
    return {reasonOfRelayCode(server->Code), server->Code, server->HTTPStatus};
  }
  // No answer, or one that broke off or stalled (retried or not).
  for (ErrorCode code :
       {ErrorCode::kUnreachable, ErrorCode::kNotSent, ErrorCode::kDropped, ErrorCode::kStalled}) {
    if (err.has(code)) return {"relay_unreachable", {}, 0};
  }
  // Refusals by the relay have returned above, so kNotFound is taken to concern something local.
  if (err.has(ErrorCode::kIO) || err.has(ErrorCode::kNotFound)) return {"local_io", {}, 0};
  return {"failed", {}, 0};
}

void Output::setJSON(bool on) {
  json_ = on;
  // The lines and the handler are set up once; a later call changes json_ alone.
  if (!on || g_interrupt_fd >= 0) return;
  const int fd = ::fileno(out_);
  if (fd < 0) return;
  int n = 0;
  for (const char* name : {"SIGINT", "SIGTERM"}) {
    const std::string message = fmt::format("interrupted by {}", name);
    g_interrupt_lines[n++] =
        encodeJSON(Framed<ErrorRecord>{"error", ErrorRecord{"interrupted", message, {}, 0}}) + "\n";
  }
  // Set after both lines are complete, because writeInterrupted takes a descriptor of 0 or more as
  // leave to write them.
  g_interrupt_fd = fd;
  onInterrupt(writeInterrupted);
}

void Output::write(std::string_view text) {
  if (json_) return;
  std::FILE* to = lines_to_err_ ? err_ : out_;
  // Cleared so that an older failure is not blamed for this one.
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), to);
  // A later flush of a stream already in error says nothing of why.
  if (std::fflush(to) != 0 && write_errno_ == 0) write_errno_ = errno != 0 ? errno : EIO;
}

Status Output::flushed(std::string_view what) {
  errno = 0;
  std::FILE* to = lines_to_err_ && !json_ ? err_ : out_;
  if (std::fflush(to) != 0 || std::ferror(to)) {
    // The errno saved by the first failed write wins, then the one from this flush, then EIO when
    // neither gave a cause.
    int err = write_errno_ != 0 ? write_errno_ : errno != 0 ? errno : EIO;
    Error e = Error::fromErrno(
        err, lines_to_err_ && !json_ ? "write standard error" : "write standard output");
    if (what.empty()) return fail(e);
    return wrapf(e, "{}", what);
  }
  return {};
}

Status Output::writeData(std::span<const std::uint8_t> data) {
  if (json_) return failAs(ErrorCode::kUsage, "standard output carries JSON records, not a file");
  errno = 0;
  // Empty data skips fwrite, which makes writeData({}) a plain flush with error check, as
  // finishData uses it.
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), out_) != data.size()) {
    return fail(Error::fromErrno(errno != 0 ? errno : EIO, "write standard output"));
  }
  errno = 0;
  if (std::fflush(out_) != 0 || std::ferror(out_)) {
    return fail(Error::fromErrno(errno != 0 ? errno : EIO, "write standard output"));
  }
  return {};
}

Status Output::finishData() {
  if (auto st = writeData({}); !st) return st;
  const int fd = ::fileno(out_);
  struct stat st {};
  // Only regular files are synced: fsync fails on a pipe or a terminal, and that would turn a good
  // transfer into an error.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd) != 0) {
    return fail(Error::fromErrno(errno, "sync standard output"));
  }
  return {};
}

void Output::writeRecord(const std::string& line) {
  // Held over the line and its line break, so records from two threads cannot mix.
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  // A record is whole and out before the command moves on: a script reading
  // the pipe sees it now, and an interrupt never finds half of one waiting.
  std::fflush(out_);
}

void Output::warning(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err_);
  std::fflush(err_);
  std::string_view message = text;
  while (message.ends_with('\n')) message.remove_suffix(1);
  // Drops the 9 characters of "warning: ", since the record's type already says it.
  if (message.starts_with("warning: ")) message.remove_prefix(9);
  record("warning", WarningRecord{message});
}

void Output::error(const Error& err) {
  FailureReason reason = failureReason(err);
  record("error", ErrorRecord{reason.reason, err.text(), reason.relay_code, reason.http_status});
}

void Output::fileStarted(std::string_view name, std::int64_t total, std::int64_t done) {
  if (!json_) return;
  {
    // The inner scope releases mu_ before progress() locks it again.
    std::lock_guard lock(mu_);
    file_ = name;
  }
  progress(done, total);
}

void Output::progress(std::int64_t done, std::int64_t total) {
  if (!json_) return;
  std::string file;
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    // A report too soon after the last one shown is dropped, not queued, so a reader cannot count
    // on seeing the final one.
    if (progress_shown_ && now - last_progress_ < kProgressInterval) return;
    progress_shown_ = true;
    last_progress_ = now;
    // Copied because ProgressRecord keeps a reference and the record is written after the lock is
    // released, when file_ may change.
    file = file_;
  }
  record("progress", ProgressRecord{file, done, total});
}

void Output::retrying(const RetryNotice& notice) { record("retry", RetryRecord{notice}); }

}  // namespace vrel
