#include "context/command_context.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "context/relay_connection.h"

namespace vrel {

bool CommandContext::isTerminal(std::FILE* f) { return f != nullptr && ::isatty(::fileno(f)) == 1; }

bool isProtectedRelayURL(std::string_view url) {
  const URLParts parts = splitURL(url);
  if (!equalFold(parts.scheme, "http")) return true;
  std::string_view host = parts.host;
  // Traffic to this machine never crosses a network.
  if (equalFold(host, "localhost") || host == "::1") return true;
  in_addr v4{};
  std::string text(host);
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

Result<const Config*> CommandContext::config() {
  if (!config_) {
    auto loaded = loadConfig(local_);
    if (!loaded) return fail(loaded.error());
    config_ = std::move(*loaded);
  }
  return &*config_;
}

Result<std::string> CommandContext::downloadDir() {
  if (download_dir_) return *download_dir_;
  auto cfg = config();
  if (!cfg) return fail(cfg.error());
  return (*cfg)->DownloadDir;
}

Result<Relay> CommandContext::relay(std::string credential) {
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
  return Relay{*relay_, std::move(credential)};
}

std::string CommandContext::relayHint(const Error& err) {
  if (!err.has(ErrorCode::kUnreachable)) return {};
  auto cfg = config();
  if (!cfg) return {};
  // Compared as the relay client uses it: trimmed, without trailing "/".
  std::string_view url = trimSpace((*cfg)->ServerURL);
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url != kDefaultServerURL) return {};
  return "hint: choose your relay with 'vrel config set url <URL>'";
}

}  // namespace vrel
