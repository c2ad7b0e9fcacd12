// A scripted relay behind the client's Transport, for answers a real relay
// would never give (hostile records, absurd sizes, wrong pieces) and for
// looking at exactly what the client sent. No socket, no state of its own:
// each request is recorded and answered, in this order of preference, by
//   - the next reply queued for its operation (then()),
//   - the handler set for its operation (on()),
//   - the next of the replies given at construction,
// and otherwise fails with "unexpected call to <operation>".
// An answer goes through the same decoding as an HTTP answer (takeAnswer),
// so a refusal reaches the client as the ServerError a relay's would.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "relay_client/transport.h"
#include "wire/records.h"
#include "wire/routes.h"
#include "wire/routes.h"

namespace vrel::testing {

struct ScriptedReply {
  ScriptedReply(int status_code = 200, std::string answer_body = {})
      : status(status_code), body(std::move(answer_body)) {}
  int status;
  std::string body;
  // When set, the exchange fails with this error and no answer at all.
  std::optional<Error> failure;
};

template <class T>
ScriptedReply jsonReply(const T& record) {
  return {200, encodeJSON(record)};
}
inline ScriptedReply errorReply(int status, const std::string& code, const std::string& message) {
  return {status, encodeJSON(ErrorBody{code, message})};
}
inline ScriptedReply brokenReply(Error failure) {
  ScriptedReply reply(0);
  reply.failure = std::move(failure);
  return reply;
}

// The reply that makes the client see `result`: the record, the relay's
// refusal for a ServerError, any other error as a failed exchange.
ScriptedReply replyWith(const Error& error);
template <class T>
ScriptedReply replyWith(const Result<T>& result) {
  if (result) return jsonReply(*result);
  return replyWith(result.error());
}
inline ScriptedReply replyWith(const Status& result) {
  if (result) return {200, "{}"};
  return replyWith(result.error());
}

// A refusal as the client reports one: the relay's code and message (its
// reason phrase when the message is empty) and the HTTP status.
Error refusal(int status, const std::string& code, const std::string& message = "");

struct ScriptedRequest {
  wire::Operation op;
  std::string name;  // FindVrelName: the name asked for, unescaped
  std::string body;  // empty when the request had none

  // The request decoded into its record.
  template <class T>
  T as() const {
    T record{};
    // A binary piece's record is its first line.
    std::string_view text = body;
    if (wire::routeOf(op).RequestType != wire::kJSONType) text = text.substr(0, text.find('\n'));
    (void)decodeJSON(text, record);
    return record;
  }
  // The account credential the request carried.
  std::string credential() const;
};

// The requests a stand-in relay was sent, in order; safe across threads.
class RequestLog {
 public:
  // Every request so far, in order.
  std::vector<ScriptedRequest> requests() const;
  // The requests of one operation, decoded into their record.
  template <class T>
  std::vector<T> requestsOf(wire::Operation op) const {
    std::vector<T> out;
    for (const auto& r : requests()) {
      if (r.op == op) out.push_back(r.as<T>());
    }
    return out;
  }
  // The operations' names, in order.
  std::vector<std::string> operations() const;

 protected:
  // Keeps the request of one exchange and gives it back.
  ScriptedRequest record(const wire::Route& route, std::string_view name_segment,
                         const std::string* body);

 private:
  mutable std::mutex mu_;
  std::vector<ScriptedRequest> requests_;
};

class ScriptedTransport : public Transport, public RequestLog {
 public:
  using Handler = std::function<ScriptedReply(const ScriptedRequest&)>;

  ScriptedTransport() = default;
  // Replies are given in order, one per request.
  explicit ScriptedTransport(std::vector<ScriptedReply> replies);

  void on(wire::Operation op, Handler handler);
  // Queues one reply for the next request of `op`.
  void then(wire::Operation op, ScriptedReply reply);

  Status exchange(const wire::Route& route, std::string_view name_segment, const std::string* body,
                  std::string* answer) override;

 private:
  mutable std::mutex mu_;
  std::map<wire::Operation, Handler> handlers_;
  std::map<wire::Operation, std::deque<ScriptedReply>> queued_;
  std::vector<ScriptedReply> replies_;
  std::size_t next_reply_ = 0;
};

}  // namespace vrel::testing
