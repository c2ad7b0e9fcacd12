// A scripted stand-in relay on 127.0.0.1 (plain HTTP, or TLS with a given
// server) for tests where the socket matters. It records every request and
// answers it, in this order of preference, from:
//   - the handler given at construction (full control over the answer),
//   - the handler set with on() for the request's path,
//   - the next of the scripted replies given at construction,
// and otherwise with 404 {"code":"not_found"}.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/json.h"
#include "wire/records.h"

namespace vrel::testing {

struct ScriptedReply {
  int status = 200;
  std::string body;  // sent as application/json
};

template <class T>
ScriptedReply jsonReply(const T& record) {
  return {200, encodeJSON(record)};
}
inline ScriptedReply errorReply(int status, const std::string& code, const std::string& message) {
  return {status, encodeJSON(ErrorBody{code, message})};
}

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent
  std::string body;
  httplib::Headers headers;
  int remote_port = -1;

  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class ScriptedRelay {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using PathHandler = std::function<ScriptedReply(const std::string& body)>;

  // Answers from on() handlers only.
  ScriptedRelay();
  // Replies are given in order, one per request.
  explicit ScriptedRelay(std::vector<ScriptedReply> replies);
  // Every request goes to `handler`; `server` may be an httplib::SSLServer.
  explicit ScriptedRelay(Handler handler, std::unique_ptr<httplib::Server> server =
                                              std::make_unique<httplib::Server>());
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

  // Answers requests for `path` (when no construction handler is set).
  void on(const std::string& path, PathHandler handler);

  // Every request so far, in order.
  std::vector<RecordedRequest> requests() const;
  RecordedRequest last() const;
  std::vector<std::string> paths() const;

  // Sleeps in a handler, cut short when the server shuts down, so a
  // slow answer never holds up the end of a test.
  void pause(std::chrono::milliseconds d) const;

 private:
  void start();
  void answer(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  Handler handler_;
  std::vector<ScriptedReply> replies_;
  std::size_t next_reply_ = 0;
  std::map<std::string, PathHandler> routes_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace vrel::testing
