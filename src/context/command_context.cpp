/*
 * Loads the configuration on demand and builds the chain of transports a command talks through: an
 * HTTP client or the given transport at the bottom, a retrying wrapper around it when a budget was
 * set, and the progress observer on the outside. relay() puts the chain together and later calls
 * reuse it, so retryWithin has to come before the relay() call that should retry.
 */
#include "context/command_context.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "base/url.h"
#include "context/relay_connection.h"

namespace vrel {
namespace {

// A connection of its own that retries as the command's first one does.
class OwnedRetryingTransport : public Transport {
 public:
  OwnedRetryingTransport(std::unique_ptr<Transport> inner, RetryPolicy policy, RetryClock& clock)
      : inner_(std::move(inner)), retrying_(*inner_, policy, clock) {}
  Status exchange(const wire::Route& route, std::string_view name_segment, const std::string* body,
                  std::string* answer) override {
    return retrying_.exchange(route, name_segment, body, answer);
  }
  void setObserver(ExchangeObserver* observer) override { retrying_.setObserver(observer); }

 private:
  // Has to be declared before retrying_, which is built from *inner_. Members are constructed in
  // declaration order and destroyed in reverse, so the wrapper never outlives what it refers to.
  std::unique_ptr<Transport> inner_;
  RetryingTransport retrying_;
};

}  // namespace

bool CommandContext::isTerminal(std::FILE* f) { return f != nullptr && ::isatty(::fileno(f)) == 1; }

bool isProtectedRelayURL(std::string_view url) {
  const URLParts parts = splitURL(url);
  if (!equalFold(parts.scheme, "http")) return true;
  std::string_view host = parts.host;
  // Traffic to this machine never crosses a network.
  if (equalFold(host, "localhost") || host == "::1") return true;
  in_addr v4{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(host);
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

Result<const Config*> CommandContext::config() {
  if (!config_) {
    auto loaded = loadConfig(local_);
    if (!loaded) return fail(loaded.error());
    config_ = std::move(*loaded);
  }
  // Points into config_, so it is valid as long as the context is.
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
      output_.warning(warning);
    }
    owned_relay_ = std::move(*client);
    relay_ = owned_relay_.get();
    more_ = [url = owned_relay_->baseURL()]() -> std::unique_ptr<Transport> {
      return std::make_unique<HTTPServerClient>(url);
    };
  }
  // Testing retrying_ keeps a second call from wrapping the wrapper, which would multiply the
  // attempts.
  if (retry_ && !retrying_) {
    retrying_ = std::make_unique<RetryingTransport>(*relay_, RetryPolicy{.budget = retry_->first},
                                                    *retry_->second);
    relay_ = retrying_.get();
  }
  relay_->setObserver(&progress_);
  TransportFactory more;
  if (more_) {
    // Further connections retry and report like the first one.
    more = [this]() -> std::unique_ptr<Transport> {
      std::unique_ptr<Transport> connection = more_();
      if (connection && retry_) {
        connection = std::make_unique<OwnedRetryingTransport>(
            std::move(connection), RetryPolicy{.budget = retry_->first}, *retry_->second);
      }
      if (connection) connection->setObserver(&progress_);
      return connection;
    };
  }
  // Refers to a transport held by this context, and `more` captures `this`, so the Relay must not
  // outlive the context.
  return Relay{*relay_, std::move(credential), std::move(more)};
}

void CommandContext::retryWithin(std::chrono::milliseconds budget, RetryClock& clock) {
  // Keeps the clock's address; the clock has to outlive its use here.
  retry_.emplace(budget, &clock);
}

Result<std::chrono::milliseconds> CommandContext::retryBudget(
    std::optional<std::chrono::milliseconds> option) {
  // Tests presence, not value: a given 0 is returned as 0 and does not fall through to the
  // configuration.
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
    // Without a readable configuration this hint is left out, but the resume hint below can still
    // apply.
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
