// The real transport: HTTPS (or HTTP to this machine) with JSON bodies,
// through libcurl.
//
// Each exchange blocks until the relay answers or fails. The client reuses
// one connection for all exchanges of a run. Time limits: 30 seconds to
// connect and 30 seconds of inactivity (no byte sent or received), not a
// cap on the whole exchange, so a large piece on a slow uplink still gets
// through. The credential travels only inside request bodies, never in a
// header, and a relay reached over TLS may not redirect into the clear.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "relay_client/transport.h"

namespace vrel {

class HTTPServerClient : public Transport {
 public:
  // Trailing "/" characters are removed from base_url.
  explicit HTTPServerClient(std::string base_url);
  ~HTTPServerClient() override;
  HTTPServerClient(const HTTPServerClient&) = delete;
  HTTPServerClient& operator=(const HTTPServerClient&) = delete;

  const std::string& baseURL() const { return base_url_; }
  // Connect and inactivity limit (30 seconds unless a test shortens it).
  void setTimeout(std::chrono::milliseconds limit) { timeout_ = limit; }

  Status exchange(const wire::Route& route, std::string_view name_segment, const std::string* body,
                  std::string* answer) override;

 private:
  std::string base_url_;
  std::chrono::milliseconds timeout_{30000};
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace vrel
