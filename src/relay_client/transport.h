// The seam between the client and the relay: one exchange of bytes on one
// route. The relay API (relay_client/relay_api.h) is plain functions over
// it; HTTPServerClient (relay_client/http_client.h) is the real one, and
// tests put a relay of their own behind it.
//
// Every transport gives the same errors for the same answer: a refusal
// with a machine code is a ServerError, any other status "Vrel server
// returned HTTP %d: %s", an answer past the route's limit "Vrel server
// response is too large" (answerError, takeAnswer).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/transfer_events.h"
#include "wire/routes.h"

namespace vrel {

// Bytes of the exchange in flight, as the transport moves them. A total is
// 0 while unknown (an answer before its Content-Length).
struct ExchangeBytes {
  std::int64_t sent = 0, send_total = 0;
  std::int64_t received = 0, receive_total = 0;
};

// Told what the transport does while an exchange is in flight, on the
// thread that called exchange().
class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;
  virtual void bytesMoved(const ExchangeBytes& bytes) { (void)bytes; }
  virtual void retrying(const RetryNotice& notice) { (void)notice; }
  virtual void waiting(const RetryNotice& notice, std::chrono::milliseconds left) {
    (void)notice, (void)left;
  }
};

class Transport {
 public:
  virtual ~Transport() = default;

  // One request on `route`: `name_segment` (already escaped) follows the
  // path of FindVrelName and is empty otherwise; `body` is the JSON request
  // (null: the request has none). On a 2xx answer its body replaces the
  // content of `answer`, keeping its capacity (null: the body is not read),
  // and holds at most wire::answerLimit(route) bytes. Any other
  // status is the error.
  virtual Status exchange(const wire::Route& route, std::string_view name_segment,
                          const std::string* body, std::string* answer) = 0;

  // Who is told about exchanges from now on (null: nobody; not owned).
  virtual void setObserver(ExchangeObserver* observer) { observer_ = observer; }

 protected:
  ExchangeObserver* observer_ = nullptr;
};

// A failed answer's body is read up to this size and no further: it only
// feeds an error message.
inline constexpr std::size_t kMaxErrorBodyBytes = 65536;

// The error for a non-2xx answer, from its status, the reason phrase the
// relay sent (if any) and at most kMaxErrorBodyBytes of its body.
Error answerError(int status, std::string_view sent_reason, std::string_view body);

// An answer that arrived whole, as every transport delivers it: a 2xx body
// into `answer` (null: not kept) within the route's limit, any other status
// as its error.
Status takeAnswer(const wire::Route& route, int status, std::string_view sent_reason,
                  std::string_view body, std::string* answer);

}  // namespace vrel
