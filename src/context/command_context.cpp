#include "context/command_context.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "base/text.h"
#include "context/relay_connection.h"
#include "storage/paths.h"

namespace vrel {

bool isProtectedRelayURL(std::string_view url) {
  constexpr std::string_view kHTTP = "http://";
  if (url.size() < kHTTP.size() || !equalFold(url.substr(0, kHTTP.size()), kHTTP)) return true;
  std::string_view rest = url.substr(kHTTP.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    host = rest.substr(1, rest.find(']') == std::string_view::npos ? 0 : rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  // Traffic to this machine never crosses a network.
  if (equalFold(host, "localhost") || host == "::1") return true;
  in_addr v4{};
  std::string text(host);
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

Result<std::string> CommandContext::dataDir() {
  if (!data_dir_) {
    auto dir = ensurePrivateDataDir();
    if (!dir) return fail(dir.error());
    data_dir_ = std::move(*dir);
  }
  return *data_dir_;
}

Result<const Config*> CommandContext::config() {
  if (!config_) {
    auto loaded = loadConfig();
    if (!loaded) return fail(loaded.error());
    config_ = std::move(*loaded);
  }
  return &*config_;
}

Result<ServerClient*> CommandContext::relay() {
  if (relay_ == nullptr) {
    auto cfg = config();
    if (!cfg) return fail(cfg.error());
    auto client = relayClientFor(**cfg);
    if (!client) return fail(client.error());
    if (!isProtectedRelayURL((*client)->baseURL())) {
      std::string warning = fmt::format(
          "warning: relay URL {} is not encrypted; your credential and transfer metadata travel "
          "in the clear\n",
          (*client)->baseURL());
      std::fputs(warning.c_str(), err_);
    }
    owned_relay_ = std::move(*client);
    relay_ = owned_relay_.get();
  }
  return relay_;
}

}  // namespace vrel
