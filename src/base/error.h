// Errors as values.
//
// An Error is a message plus the error it wraps; its text is the chain
// "what was being done: cause". Typed causes stay findable through the chain:
// a missing file (ErrorCode::kNotFound), a relay refusal (ServerError), a
// relay that gave no answer (ErrorCode::kUnreachable) and why an exchange
// failed where another try may succeed (kNotSent, kDropped, kStalled, kBusy).
// Every fallible function returns Result<T> (std::expected<T, Error>) or
// Status; nothing throws across a module boundary.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vrel {

enum class ErrorCode {
  kGeneric,
  kNotFound,     // the file system said "does not exist"
  kIO,           // other operating-system failures
  kServer,       // the relay refused with a machine code (see ServerError)
  kUnreachable,  // no answer at all: the host could not be resolved or connected to
  // How an exchange with the relay failed, for deciding whether to try again:
  kNotSent,  // no connection; the request cannot have reached the relay
  kDropped,  // the connection broke (reset, closed) in the middle of the exchange
  kStalled,  // no byte moved either way for the inactivity limit
  kBusy,     // 429 or 503 with Retry-After (retryAfter() says how long)
  // Tries were given up on when the command's retry budget ran out.
  kGaveUp,
  // What went wrong, for callers that act on the kind rather than the text
  // (the JSON error's reason):
  kUsage,             // the command line is not one the command takes
  kPlanLimit,         // the account's plan does not allow it (checked here or by the relay)
  kAccount,           // not set up to do it: no account or Vrel name, or the credential refused
  kKeyChanged,        // a pinned key is not the one the relay gives now
  kKeyMismatch,       // a key or key ID is not the one a record names
  kManifestMismatch,  // a signed manifest does not match its signature, or is missing
  kIntegrity,         // received bytes fail their digest or authentication
  kInterrupted,       // stopped by a signal
  kPartial,           // some of several items failed, each reported on its own
};

// The relay's refusal: its machine code, human message and HTTP status.
struct ServerError {
  std::string Code;
  std::string Message;
  int HTTPStatus = 0;

  // Message when present, otherwise Code.
  std::string Error() const { return Message.empty() ? Code : Message; }
};

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kGeneric)
      : message_(std::move(message)), code_(code) {}

  // An operating-system failure (errno). ENOENT becomes kNotFound.
  static Error fromErrno(int err, std::string_view what);
  static Error fromServer(ServerError server);

  // "context: <this error's text>", keeping this error findable; `code` is
  // the new layer's own.
  Error wrap(std::string context, ErrorCode code = ErrorCode::kGeneric) const;
  // This error told in other words: text() is `text` alone, while this
  // error stays in the chain, so its codes, ServerError and errno are still
  // found.
  Error restate(std::string text, ErrorCode code = ErrorCode::kGeneric) const;

  // This error with one more typed cause: the same text and chain.
  Error mark(ErrorCode code) const { return restate(text(), code); }
  // A busy relay's Retry-After, kept with the error.
  Error withRetryAfter(std::chrono::seconds wait) const;
  // The first Retry-After in the chain.
  std::optional<std::chrono::seconds> retryAfter() const;

  // The whole chain as text.
  std::string text() const;

  // This layer's code (not the chain's).
  ErrorCode code() const { return code_; }
  // True when any error in the chain has the code.
  bool has(ErrorCode code) const;
  bool isNotFound() const { return has(ErrorCode::kNotFound); }
  // The first ServerError in the chain, if any.
  const ServerError* findServerError() const;
  // The errno of the first OS error in the chain, or 0.
  int errnoValue() const;

 private:
  std::string message_;
  ErrorCode code_;
  int errno_ = 0;
  std::optional<ServerError> server_;
  std::optional<std::chrono::seconds> retry_after_;
  std::shared_ptr<const Error> cause_;
  bool cause_in_text_ = true;
};

// A value or the error that prevented it. Marked [[nodiscard]], so an
// ignored failure is a compile-time warning rather than a silent loss.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A new error with a formatted message.
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// A new error of kind `code` with a formatted message.
template <class... Args>
std::unexpected<Error> failAs(ErrorCode code, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...), code));
}

// Wraps `cause` with a formatted context: "context: cause".
template <class... Args>
std::unexpected<Error> wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(cause.wrap(fmt::format(f, std::forward<Args>(args)...)));
}

// True when err, or any error it wraps, is a ServerError with exactly `code`.
bool IsServerError(const Error& err, std::string_view code);

}  // namespace vrel
