/*
 * Builds errors as layers linked through cause_ and searches them. Lookups walk from the outermost
 * layer inward and stop at the first match, so an outer value hides a deeper one.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace vrel {

Error Error::fromErrno(int err, std::string_view what) {
  std::string text = what.empty() ? std::string(std::strerror(err))
                                  : fmt::format("{}: {}", what, std::strerror(err));
  Error e(std::move(text), err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIO);
  e.errno_ = err;
  return e;
}

Error Error::fromServer(ServerError server) {
  Error e(server.Error(), ErrorCode::kServer);
  e.server_ = std::move(server);
  return e;
}

Error Error::wrap(std::string context, ErrorCode code) const {
  Error outer(std::move(context), code);
  // Copies this layer only; deeper causes are shared through their pointers.
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::restate(std::string text, ErrorCode code) const {
  Error outer = wrap(std::move(text), code);
  // Hides the cause from text() alone; the lookups still reach it.
  outer.cause_in_text_ = false;
  return outer;
}

std::string Error::text() const {
  // Layers a, b and c read "a: b: c", but "a: b" if b was restated.
  if (!cause_ || !cause_in_text_) return message_;
  return message_ + ": " + cause_->text();
}

bool Error::has(ErrorCode code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ == code) return true;
  }
  return false;
}

const ServerError* Error::findServerError() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // The pointer leads into this error's chain, so it must not outlive that chain.
    if (e->server_) return &*e->server_;
  }
  return nullptr;
}

Error Error::withRetryAfter(std::chrono::seconds wait) const {
  Error e = *this;
  e.retry_after_ = wait;
  return e;
}

std::optional<std::chrono::seconds> Error::retryAfter() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->retry_after_) return e->retry_after_;
  }
  return std::nullopt;
}

int Error::errnoValue() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Zero means no errno was recorded, so such layers are passed over.
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool IsServerError(const Error& err, std::string_view code) {
  const ServerError* s = err.findServerError();
  return s != nullptr && s->Code == code;
}

}  // namespace vrel
