#include "context/command_context.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/clock.h"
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
  if (retry_ && !retrying_) {
    retrying_ = std::make_unique<RetryingTransport>(*relay_, RetryPolicy{.budget = retry_->first},
                                                    *retry_->second);
    relay_ = retrying_.get();
  }
  relay_->setObserver(&progress_);
  return Relay{*relay_, std::move(credential)};
}

void CommandContext::retryWithin(std::chrono::milliseconds budget, RetryClock& clock) {
  retry_.emplace(budget, &clock);
}

Result<std::chrono::milliseconds> CommandContext::retryBudget(
    std::optional<std::chrono::milliseconds> option) {
  if (option) return *option;
  auto cfg = config();
  if (!cfg) return fail(cfg.error());
  if (trimSpace((*cfg)->RetryFor).empty()) return kDefaultRetryBudget;
  auto configured = parseDuration((*cfg)->RetryFor);
  if (!configured) return wrapf(configured.error(), "retry_for in the configuration");
  return *configured;
}

std::string CommandContext::relayHint(const Error& err) {
  std::string hint;
  if (err.has(ErrorCode::kUnreachable)) {
    auto cfg = config();
    // Compared as the relay client uses it: trimmed, without trailing "/".
    std::string_view url = cfg ? trimSpace((*cfg)->ServerURL) : std::string_view();
    while (url.ends_with('/')) url.remove_suffix(1);
    if (cfg && url == kDefaultServerURL) {
      hint = "hint: choose your relay with 'vrel config set url <URL>'";
    }
  }
  if (resumable_ && err.has(ErrorCode::kGaveUp)) {
    if (!hint.empty()) hint += '\n';
    hint += "hint: run the same command again to resume where it stopped";
  }
  return hint;
}

}  // namespace vrel
