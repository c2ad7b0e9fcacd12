#include "context/relay_connection.h"

#include "base/text.h"

namespace vrel {

Result<std::unique_ptr<HTTPServerClient>> relayClientFor(const Config& config) {
  std::string_view url = trimSpace(config.ServerURL);
  if (url.empty()) return failf("Vrel server URL is not configured");
  return std::make_unique<HTTPServerClient>(std::string(url));
}

}  // namespace vrel
