// Stand-ins only the transport tests need: a raw socket server, plain or
// TLS, and a self-signed certificate for it.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/text.h"
#include "relay_client/http_status.h"

namespace vrel::testing {

// One request as the raw server read it.
struct RawRequest {
  std::string head;  // request line and header block, as sent
  std::string method;
  std::string target;
  std::string body;
  int connection = 0;  // which connection carried it, counted from 1

  // The first header of that name (compared without case).
  std::optional<std::string> findHeader(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      std::size_t end = head.find("\r\n", at + 2);
      std::string_view line = std::string_view(head).substr(at + 2, end - at - 2);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && equalFold(line.substr(0, colon), name)) {
        return std::string(trimSpace(line.substr(colon + 1)));
      }
      at = end;
    }
    return std::nullopt;
  }
  std::string header(std::string_view name) const { return findHeader(name).value_or(""); }
  bool hasHeader(std::string_view name) const { return findHeader(name).has_value(); }
};

// A whole HTTP/1.1 answer with a Content-Length; no Content-Type when
// `type` is empty.
inline std::string httpAnswer(int status, std::string_view body,
                              std::string_view type = "application/json",
                              std::string_view extra_headers = "") {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, httpReasonPhrase(status));
  if (!type.empty()) out += fmt::format("Content-Type: {}\r\n", type);
  out += fmt::format("Content-Length: {}\r\n{}\r\n", body.size(), extra_headers);
  out += body;
  return out;
}

class SelfSignedCert;

// A listening socket on 127.0.0.1, plain or TLS, for what only a socket
// shows: the bytes of a request as sent, connection reuse, answers written
// piece by piece or not at all, resets and time limits.
//
// With a handler, each connection is served on its own thread: requests are
// read one after another (headers and a Content-Length body) and each is
// handed to the handler, which writes the answer's bytes itself. With a
// fixed reply, each connection gets one request read, `reply` written and
// is closed; with neither, nothing is ever accepted, so connections
// complete in the kernel and then hear nothing.
class RawServer {
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
  };

 public:
  // What a handler does with its connection.
  class Reply {
   public:
    void write(std::string_view bytes) {
      if (!closed_) closed_ = !server_.sendAll(conn_, bytes);
    }
    // Sleeps, cut short when the server stops.
    void pause(std::chrono::milliseconds d) const { server_.pause(d); }
    // No further request is read on this connection.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }

   private:
    friend class RawServer;
    Reply(RawServer& server, Conn& conn) : server_(server), conn_(conn) {}
    RawServer& server_;
    Conn& conn_;
    bool closed_ = false;
  };
  using Handler = std::function<void(const RawRequest&, Reply&)>;

  explicit RawServer(Handler handler, const SelfSignedCert* tls = nullptr);
  explicit RawServer(std::optional<std::string> reply)
      : RawServer(reply ? Handler([r = *reply](const RawRequest&, Reply& out) {
                    out.write(r);
                    out.close();
                  })
                        : Handler(),
                  nullptr) {}
  ~RawServer() {
    stopping_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

  // The first request received, bytes as sent.
  std::string request() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.empty() ? "" : requests_.front().head + requests_.front().body;
  }
  std::vector<RawRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  RawRequest last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.empty() ? RawRequest{} : requests_.back();
  }

  void pause(std::chrono::milliseconds d) const {
    auto end = std::chrono::steady_clock::now() + d;
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  static bool waitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

  // Some bytes, or none at the end of the stream (or when stopping).
  std::size_t receive(Conn& c, char* buf, std::size_t size) {
    while (!stopping_) {
      bool pending = c.ssl != nullptr && SSL_pending(c.ssl) > 0;
      if (!pending && !waitReadable(c.fd, 50)) continue;
      if (c.ssl != nullptr) {
        int n = SSL_read(c.ssl, buf, static_cast<int>(size));
        if (n > 0) return static_cast<std::size_t>(n);
        int err = SSL_get_error(c.ssl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
        return 0;
      }
      ssize_t n = recv(c.fd, buf, size, 0);
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return 0;
  }

  bool sendAll(Conn& c, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      if (c.ssl != nullptr) {
        int n = SSL_write(c.ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
      } else {
        ssize_t n = send(c.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
      }
    }
    return true;
  }

  // The next request on the connection; false at its end.
  bool readRequest(Conn& c, std::string& pending, RawRequest& out) {
    char buf[65536];
    while (true) {
      std::size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        out.head = pending.substr(0, end + 4);
        std::size_t want = 0;
        std::string length = out.header("Content-Length");
        if (!length.empty()) want = std::stoul(length);
        if (pending.size() >= end + 4 + want) {
          out.body = pending.substr(end + 4, want);
          pending.erase(0, end + 4 + want);
          std::size_t sp1 = out.head.find(' ');
          std::size_t sp2 = out.head.find(' ', sp1 + 1);
          out.method = out.head.substr(0, sp1);
          out.target = out.head.substr(sp1 + 1, sp2 - sp1 - 1);
          return true;
        }
      }
      std::size_t n = receive(c, buf, sizeof buf);
      if (n == 0) return false;
      pending.append(buf, n);
    }
  }

  void serve(int fd, int number) {
    Conn c{fd, nullptr};
    if (ctx_ != nullptr) {
      c.ssl = SSL_new(ctx_);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) <= 0) {
        SSL_free(c.ssl);
        close(fd);
        return;
      }
    }
    std::string pending;
    while (!stopping_) {
      RawRequest req;
      if (!readRequest(c, pending, req)) break;
      req.connection = number;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      Reply reply(*this, c);
      handler_(req, reply);
      if (reply.closed()) break;
    }
    if (c.ssl != nullptr) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
    shutdown(fd, SHUT_WR);
    close(fd);
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<RawRequest> requests_;
};

// Each request gets the next of `answers` (whole HTTP answers), the last
// one again once they run out.
inline RawServer::Handler inOrder(std::vector<std::string> answers) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [answers = std::move(answers), next](const RawRequest&, RawServer::Reply& out) {
    std::size_t i = std::min(next->fetch_add(1), answers.size() - 1);
    out.write(answers[i]);
  };
}

// A self-signed P-256 certificate for 127.0.0.1, made fresh per test.
class SelfSignedCert {
 public:
  SelfSignedCert() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (key_ == nullptr || X509_sign(cert_, key_, EVP_sha256()) == 0) std::abort();
  }
  ~SelfSignedCert() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  SelfSignedCert(const SelfSignedCert&) = delete;
  SelfSignedCert& operator=(const SelfSignedCert&) = delete;

  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert_);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

inline RawServer::RawServer(Handler handler, const SelfSignedCert* tls)
    : handler_(std::move(handler)) {
  if (tls != nullptr) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, tls->cert()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, tls->key()) != 1) {
      std::abort();
    }
  }
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd_, 16) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (!handler_) return;
  accept_thread_ = std::thread([this] {
    int count = 0;
    while (!stopping_) {
      if (!waitReadable(fd_, 50)) continue;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      threads_.emplace_back([this, conn, n = ++count] { serve(conn, n); });
    }
  });
}

}  // namespace vrel::testing
