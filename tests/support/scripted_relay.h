// A stand-in relay for client tests: answers HTTP requests on a loopback
// port from a fixed script and records what it was asked, so tests can
// check which requests were made (or that none were) and feed answers the
// real relay would not give.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vrel::testing {

struct ScriptedReply {
  int status = 200;
  std::string body;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
};

class ScriptedRelay {
 public:
  // Replies are given in order, one per request; requests beyond the script
  // get a 500 with a plain-text body.
  explicit ScriptedRelay(std::vector<ScriptedReply> replies);
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  const std::string& url() const { return url_; }  // http://127.0.0.1:PORT
  std::vector<RecordedRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  std::string url_;
  std::vector<ScriptedReply> replies_;
  std::size_t next_reply_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vrel::testing
