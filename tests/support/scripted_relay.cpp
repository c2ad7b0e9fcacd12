/*
 * Serves scripted HTTP answers from an httplib server that runs on its own thread. Each
 * constructor ends in start(), which returns only once the server loop is running, and the
 * destructor stops the loop and joins the thread. In between, answer() runs on the server's
 * threads while the test calls on() and requests(), so mu_ guards the log, the routes and the
 * position in the replies.
 */
#include "support/scripted_relay.h"

#include <cstdlib>

namespace vrel::testing {

ScriptedRelay::ScriptedRelay() : server_(std::make_unique<httplib::Server>()) { start(); }

ScriptedRelay::ScriptedRelay(std::vector<ScriptedReply> replies)
    : server_(std::make_unique<httplib::Server>()), replies_(std::move(replies)) {
  start();
}

ScriptedRelay::ScriptedRelay(Handler handler, std::unique_ptr<httplib::Server> server)
    : server_(std::move(server)), handler_(std::move(handler)) {
  // handler_ is set before the thread starts and does not change afterwards, which is why answer()
  // may read it without holding mu_.
  start();
}

void ScriptedRelay::start() {
  auto route = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Delete(".*", route);
  // httplib closes a connection after 5 requests by default.
  server_->set_keep_alive_max_count(1000);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  // The socket already listens, so requests queue until the loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the loop has started would be lost and join() would hang.
  while (!server_->is_running()) std::this_thread::yield();
}

ScriptedRelay::~ScriptedRelay() {
  // Set before stop() so that a handler sleeping in pause() returns at its next 10 ms check
  // instead of holding up the join.
  stopping_ = true;
  server_->stop();
  thread_.join();
}

void ScriptedRelay::answer(const httplib::Request& req, httplib::Response& res) {
  PathHandler route;
  ScriptedReply reply = errorReply(404, "not_found", "no handler for " + req.path);
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back({req.method, req.path, req.target, req.body, req.headers, req.remote_port});
    if (!handler_) {
      // A request for a routed path uses up no scripted reply: with replies A and B and a route
      // for /x, the requests /x, /y, /x, /z give A to /y and B to /z.
      if (auto it = routes_.find(req.path); it != routes_.end()) {
        route = it->second;
      } else if (next_reply_ < replies_.size()) {
        reply = replies_[next_reply_++];
      }
    }
  }
  // Handlers run outside the lock: they may look at requests() themselves.
  if (handler_) return handler_(req, res);
  if (route) reply = route(req.body);
  res.status = reply.status;
  res.set_content(reply.body, "application/json");
}

void ScriptedRelay::on(const std::string& path, PathHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = std::move(handler);
}

std::vector<RecordedRequest> ScriptedRelay::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

RecordedRequest ScriptedRelay::last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

std::vector<std::string> ScriptedRelay::paths() const {
  std::vector<std::string> out;
  // requests() takes mu_ itself, so locking it here as well would deadlock.
  for (const auto& r : requests()) out.push_back(r.path);
  return out;
}

void ScriptedRelay::pause(std::chrono::milliseconds d) const {
  auto end = std::chrono::steady_clock::now() + d;
  while (!stopping_ && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vrel::testing
