// The relay's HTTP face, on Boost.Beast: the sixteen operations at their
// methods and paths, GET /v1/health, and Prometheus metrics on a separate
// address. A few I/O threads run every connection asynchronously, so no
// connection holds a thread while it waits; the operations themselves
// (SQLite, blob writes with fsync) run on a pool of worker threads. Every
// request passes the limits first: header size and deadline, body size per
// operation before the body is read, the shared budget for bodies in
// memory, a minimum body rate, the Free-account rate per address and the
// free-space floor for uploads. Refusals are {"code","message"} with a
// fitting status. Speaks TLS when given a certificate.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "relay/http/access_log.h"
#include "relay/store/disk_guard.h"
#include "relay/service/relay_service.h"
#include "wire/transfers.h"

namespace vrel::relay {

struct HTTPOptions {
  std::string Host = "127.0.0.1";
  int Port = 0;  // 0 picks a free port
  std::string TLSCert;
  std::string TLSKey;
  int Threads = 0;   // I/O threads; 0: one per core
  int Workers = 16;  // threads for the operations (matches SQLite's pool)
  std::size_t MaxConnections = 4096;
  std::size_t MaxHeaderBytes = std::size_t{16} << 10;
  // Envelopes (a Personal-plan file is about 134 MiB of base64) and pieces.
  std::size_t MaxUploadBytes = std::size_t{144} << 20;
  // A streaming transfer's start (a folder of 10,000 files).
  std::size_t MaxManifestBytes = wire::kMaxStreamStartBytes;
  // Every other operation.
  std::size_t MaxBodyBytes = std::size_t{1} << 20;
  std::size_t BodyMemoryBytes = std::size_t{512} << 20;
  int BodyWaitSeconds = 30;
  int HeaderTimeoutSeconds = 10;
  // After a grace of 10 seconds a body must keep arriving at this rate.
  std::size_t MinBodyRate = std::size_t{16} << 10;
  int IdleTimeoutSeconds = 30;
  double AccountsPerHour = 10;
  double AccountBurst = 5;
  bool TrustForwardedFor = false;
  LogFormat Log = LogFormat::kText;
  std::string MetricsHost;  // empty: no metrics listener
  int MetricsPort = 0;
};

class HTTPRelayServer {
 public:
  // `disk` (may be null) guards the free-space floor for uploads.
  static Result<std::unique_ptr<HTTPRelayServer>> create(RelayService& service, DiskGuard* disk,
                                                         const HTTPOptions& options);
  ~HTTPRelayServer();

  // Binds the listening sockets; gives the base URL clients can use, such
  // as http://127.0.0.1:41234 (a loopback address when listening on every
  // interface).
  Result<std::string> bind();
  // Where it listens, such as 0.0.0.0:8080 (after bind).
  std::string listenAddress() const;
  // The metrics URL, or empty (after bind).
  std::string metricsURL() const;
  // Serves until stop() is called (from any thread), then lets the requests
  // in progress finish.
  Status serve();
  void stop();

 private:
  HTTPRelayServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrel::relay
