/*
 * Answers the client's relay calls from a script, without a socket. exchange() logs the request,
 * picks a reply under mu_, runs a handler if one was picked, and then either fails outright or
 * decodes the reply as an HTTP answer. refusal() and replyWith() turn refusals into errors and
 * errors back into replies. The request log has its own mutex, separate from the one that guards
 * the script.
 */
#include "support/scripted_transport.h"

#include <fmt/format.h>

#include "relay_client/http_status.h"

namespace vrel::testing {

Error refusal(int status, const std::string& code, const std::string& message) {
  return Error::fromServer(
      ServerError{code, message.empty() ? std::string(httpReasonPhrase(status)) : message, status});
}

// A ServerError found in the error becomes an ordinary answer with its status, code and message;
// any other error travels in `failure`, which exchange() returns without decoding anything.
ScriptedReply replyWith(const Error& error) {
  if (const ServerError* se = error.findServerError()) {
    return errorReply(se->HTTPStatus, se->Code, se->Message);
  }
  return brokenReply(error);
}

namespace {
// Describes only the credential, so that credential() needs no knowledge of which operation's
// record the body holds.
struct CredentialMember {
  std::string Credential;
  template <class V>
  void Describe(V& v) {
    v("account_credential", Credential);
  }
};
}  // namespace

std::string ScriptedRequest::credential() const { return as<CredentialMember>().Credential; }

ScriptedTransport::ScriptedTransport(std::vector<ScriptedReply> replies)
    : replies_(std::move(replies)) {}

void ScriptedTransport::on(wire::Operation op, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[op] = std::move(handler);
}

void ScriptedTransport::then(wire::Operation op, ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_[op].push_back(std::move(reply));
}

Status ScriptedTransport::exchange(const wire::Route& route, std::string_view name_segment,
                                   const std::string* body, std::string* answer) {
  // Logged before a reply is chosen, so a handler finds its own request in requests(), and
  // unexpected calls are logged too.
  ScriptedRequest request = record(route, name_segment, body);
  Handler handler;
  std::optional<ScriptedReply> reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An emptied queue stays in the map, hence the check for empty. After then(op, A) and on(op,
    // h), the first request of op gets A and the second goes to h.
    if (auto q = queued_.find(route.Op); q != queued_.end() && !q->second.empty()) {
      reply = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto h = handlers_.find(route.Op); h != handlers_.end()) {
      handler = h->second;
    } else if (next_reply_ < replies_.size()) {
      reply = replies_[next_reply_++];
    }
  }
  // Handlers run outside the lock: they may look at requests() themselves.
  if (!reply && handler) reply = handler(request);
  if (!reply) reply = brokenReply(Error(fmt::format("unexpected call to {}", route.Name)));
  // Must come before takeAnswer(): a broken reply carries status 0, which is no HTTP status.
  if (reply->failure) return fail(*reply->failure);
  return takeAnswer(route, reply->status, "", reply->body, answer);
}

ScriptedRequest RequestLog::record(const wire::Route& route, std::string_view name_segment,
                                   const std::string* body) {
  // A name segment that cannot be decoded is logged as "", and so is a null body, which the log
  // cannot tell from an empty one.
  ScriptedRequest request{route.Op, wire::decodePathSegment(name_segment).value_or(""),
                          body != nullptr ? *body : ""};
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(request);
  return request;
}

std::vector<ScriptedRequest> RequestLog::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> RequestLog::operations() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.emplace_back(wire::routeOf(r.op).Name);
  return out;
}

}  // namespace vrel::testing
