/*
 * Turns a finished HTTP exchange into a Status. takeAnswer copies a 2xx body to the caller within
 * the route's size limit and passes any other status to answerError, which builds a ServerError
 * when the JSON body carries a code and a plain text error otherwise.
 */
#include "relay_client/transport.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "relay_client/http_status.h"

namespace vrel {
namespace {

// The error body members are taken one by one, so a member of the wrong
// type leaves only itself empty.
struct ErrorCodeMember {
  std::string Code;
  template <class V>
  void Describe(V& v) {
    v("code", Code);
  }
};
struct ErrorMessageMember {
  std::string Message;
  template <class V>
  void Describe(V& v) {
    v("message", Message);
  }
};

}  // namespace

Error answerError(int status, std::string_view sent_reason, std::string_view body) {
  body = body.substr(0, kMaxErrorBodyBytes);
  std::string code, message;
  if (!body.empty()) {
    ErrorCodeMember c;
    if (decodeJSON(body, c)) code = trimSpace(c.Code);
    ErrorMessageMember m;
    if (decodeJSON(body, m)) message = trimSpace(m.Message);
  }
  if (!code.empty()) {
    if (message.empty()) message = httpReasonPhrase(status);
    return Error::fromServer(ServerError{code, message, status});
  }
  // Without a code, a decoded message is not used by itself: the trimmed body becomes the text. An
  // empty body with status 503 and sent reason Busy ends in "HTTP 503: 503 Busy".
  std::string text(trimSpace(body));
  if (text.empty()) {
    std::string_view reason = sent_reason.empty() ? httpReasonPhrase(status) : sent_reason;
    text = reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
  }
  return Error(fmt::format("Vrel server returned HTTP {}: {}", status, text));
}

Status takeAnswer(const wire::Route& route, int status, std::string_view sent_reason,
                  std::string_view body, std::string* answer) {
  if (status < 200 || status > 299) return fail(answerError(status, sent_reason, body));
  if (answer == nullptr) return {};
  // A body exactly at the limit passes; on failure the caller's string stays as it was.
  if (body.size() > wire::answerLimit(route)) {
    return failf("Vrel server response is too large");
  }
  answer->assign(body);
  return {};
}

}  // namespace vrel
