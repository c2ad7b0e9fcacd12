#include "support/scripted_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace vrel::testing {

namespace {

constexpr int kPollMillis = 100;
constexpr int kReadTimeoutMillis = 5000;

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Reads more bytes into buf; false on end, error or a quiet peer.
bool readMore(int fd, std::string& buf) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kReadTimeoutMillis) <= 0) return false;
  char chunk[4096];
  ssize_t n = read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

void writeAllBytes(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 418: return "I'm a teapot";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

}  // namespace

ScriptedRelay::ScriptedRelay(std::vector<ScriptedReply> replies) : replies_(std::move(replies)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  url_ = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
  thread_ = std::thread([this] { serve(); });
}

ScriptedRelay::~ScriptedRelay() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

std::vector<RecordedRequest> ScriptedRelay::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ScriptedRelay::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, kPollMillis) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    close(fd);
  }
}

// One request per connection: the reply says "Connection: close".
void ScriptedRelay::handle(int fd) {
  std::string buf;
  std::size_t header_end;
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buf)) return;
  }
  std::string head = buf.substr(0, header_end);
  std::string lower = lowerASCII(head);
  std::size_t content_length = 0;
  if (auto pos = lower.find("\r\ncontent-length:"); pos != std::string::npos) {
    content_length = std::strtoul(head.c_str() + pos + 17, nullptr, 10);
  }
  if (lower.find("\r\nexpect: 100-continue") != std::string::npos) {
    writeAllBytes(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  std::string body = buf.substr(header_end + 4);
  while (body.size() < content_length) {
    if (!readMore(fd, body)) return;
  }

  RecordedRequest req;
  std::string_view line(head.data(), head.find("\r\n"));
  req.method = std::string(line.substr(0, line.find(' ')));
  std::string_view rest = line.substr(line.find(' ') + 1);
  req.path = std::string(rest.substr(0, rest.find(' ')));
  req.body = body.substr(0, content_length);

  ScriptedReply reply{500, "no scripted reply left"};
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    if (next_reply_ < replies_.size()) reply = replies_[next_reply_++];
  }
  writeAllBytes(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n"
                                "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                reply.status, reasonPhrase(reply.status), reply.body.size(),
                                reply.body));
}

}  // namespace vrel::testing
