// The relay's HTTP face: the sixteen operations at their methods and paths,
// JSON bodies in and out, refusals as {"code","message"} with a fitting
// status. Runs on cpp-httplib's thread pool, over TLS when given a
// certificate.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "relay/relay_service.h"

namespace httplib {
class Server;
}

namespace vrel::relay {

struct HTTPOptions {
  std::string Host = "127.0.0.1";
  int Port = 0;  // 0 picks a free port
  std::string TLSCert;
  std::string TLSKey;
  // Largest request body: a Personal-plan file (100 MiB) in an envelope is
  // about 134 MiB of base64; pieces are about 11 MiB.
  std::size_t MaxBodyBytes = std::size_t{144} << 20;
  int Threads = 32;
};

class HTTPRelayServer {
 public:
  static Result<std::unique_ptr<HTTPRelayServer>> create(RelayService& service, const HTTPOptions& options);
  ~HTTPRelayServer();

  // Binds the listening socket; gives the base URL, such as
  // http://127.0.0.1:41234.
  Result<std::string> bind();
  // Serves until stop() is called (from any thread).
  Status serve();
  void stop();
  bool running() const;

 private:
  HTTPRelayServer(RelayService& service, HTTPOptions options);
  void installRoutes();

  RelayService& service_;
  HTTPOptions options_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace vrel::relay
