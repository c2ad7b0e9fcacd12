#include "storage/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/url.h"

namespace vrel {
namespace {

// Longest line accepted before its line feed; longer lines are refused
// rather than read without bound.
constexpr std::size_t kMaxConfigLine = 65535;

// A trust setting the rest of the program knows. An unknown one is refused,
// not read as the default: a typo must not quietly trust less carefully.
Status CheckTrust(const std::string& value) {
  if (value == kTrustTofu || value == kTrustVerified) return {};
  return failf("invalid trust setting {}: use {} or {}", quote(value), kTrustTofu, kTrustVerified);
}

// Applies one line of vrel.toml to the config.
Status ApplyLine(std::string_view raw, Config& config) {
  std::string_view line = trimSpace(raw);
  if (line.empty() || line.front() == '#') return {};
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};  // section lines such as [server]
  std::string key(trimSpace(line.substr(0, eq)));
  std::string_view raw_value = trimSpace(line.substr(eq + 1));
  std::string value;
  if (!raw_value.empty() && raw_value.front() == '"') {
    auto decoded = unquote(raw_value);
    if (!decoded) {
      return wrapf(Error("invalid syntax"), "invalid quoted configuration value for {}", key);
    }
    value = std::move(*decoded);
  } else if (!raw_value.empty() && raw_value.back() == '"') {
    return failf("invalid quoted configuration value for {}", key);
  } else {
    value = std::string(raw_value);
  }
  if (key == "url") {
    config.ServerURL = std::move(value);
  } else if (key == "download_dir") {
    config.DownloadDir = std::move(value);
  } else if (key == "free_server") {
    config.FreeServer = std::move(value);
  } else if (key == "paid_server") {
    config.PaidServer = std::move(value);
  } else if (key == "trust") {
    if (auto st = CheckTrust(value); !st) return wrapf(st.error(), "read Vrel configuration");
    config.Trust = std::move(value);
  } else if (key == "retry_for") {
    if (auto d = parseDuration(value); !d) return wrapf(d.error(), "read Vrel configuration");
    config.RetryFor = std::move(value);
  }
  return {};
}

// Reads the file line by line, applying each complete line as it arrives.
Status ReadConfigLines(int fd, const std::string& path, Config& config) {
  std::string pending;
  char buf[16384];
  auto apply = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return ApplyLine(line, config);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wrapf(Error::fromErrno(errno, "read " + path), "read Vrel configuration");
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxConfigLine) break;
      if (auto st = apply(std::string_view(pending).substr(start, nl - start)); !st) return st;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxConfigLine) {
      return wrapf(Error("line too long"), "read Vrel configuration");
    }
  }
  if (!pending.empty()) return apply(pending);
  return {};
}

// What the relay client can reach: an http or https URL naming a host.
Status CheckRelayURL(const std::string& value) {
  const std::string_view url = trimSpace(value);
  const URLParts parts = splitURL(url);
  std::string_view reason;
  if (!equalFold(parts.scheme, "http") && !equalFold(parts.scheme, "https")) {
    reason = "scheme must be http or https";
  } else if (parts.host.empty()) {
    reason = "no host";
  } else {
    return {};
  }
  return failf("invalid relay URL {}: {}", quote(value), reason);
}

// The download directory as it is stored: "~/" expanded, since nothing
// later expands it, and never empty, which would scatter received files
// into whatever directory a command runs in.
Result<std::string> DownloadDirValue(const std::string& value, const std::string& home) {
  if (trimSpace(value).empty()) return failf("download directory must not be empty");
  if (!value.starts_with("~/")) return value;
  if (home.empty())
    return failf("cannot expand \"~/\" in the download directory: $HOME is not set");
  return joinPath(home, std::string_view(value).substr(2));
}

}  // namespace

Config defaultConfig(const std::string& home) {
  Config config;
  // No home directory is not an error: downloads then go under the
  // working directory.
  config.DownloadDir = joinPath(home, "Downloads/Vrel");
  config.ServerURL = kDefaultServerURL;
  config.FreeServer = kDefaultServerHost;
  config.PaidServer = kDefaultServerHost;
  return config;
}

Result<Config> loadConfig(LocalState& local) {
  Config config = defaultConfig(local.home());
  auto path = local.configPath();
  if (!path) return fail(path.error());
  FileHandle f(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) {
    Error err = Error::fromErrno(errno, "open " + *path);
    if (err.isNotFound()) return config;
    return wrapf(err, "open Vrel configuration");
  }
  if (auto st = ReadConfigLines(f.fd(), *path, config); !st) return fail(st.error());
  return config;
}

Status saveConfig(LocalState& local, const Config& config) {
  auto dir = local.ensureDir();
  if (!dir) return fail(dir.error());
  auto path = local.configPath();
  if (!path) return fail(path.error());
  // A value whose written line the reader would refuse is refused here,
  // so a save never leaves a file that no later command can load.
  const std::pair<std::string_view, const std::string*> values[] = {
      {"url", &config.ServerURL},
      {"download_dir", &config.DownloadDir},
      {"free_server", &config.FreeServer},
      {"paid_server", &config.PaidServer}};
  std::string quoted[std::size(values)];
  for (std::size_t i = 0; i < std::size(values); ++i) {
    quoted[i] = quote(*values[i].second);
    const std::size_t line = values[i].first.size() + 3 + quoted[i].size();
    if (line > kMaxConfigLine) {
      return failf("save Vrel configuration: value of {} too long ({} bytes written, at most {})",
                   values[i].first, line, kMaxConfigLine);
    }
  }
  std::string text = fmt::format(
      "# Vrel client configuration\n"
      "#\n"
      "# This file contains non-sensitive application settings.\n"
      "# Sensitive account credentials and identity keys are stored separately.\n"
      "\n"
      "[server]\n"
      "url = {}\n"
      "\n"
      "download_dir = {}\n"
      "free_server = {}\n"
      "paid_server = {}\n",
      quoted[0], quoted[1], quoted[2], quoted[3]);
  if (config.Trust != kTrustTofu) {
    if (auto st = CheckTrust(config.Trust); !st)
      return wrapf(st.error(), "save Vrel configuration");
    text += fmt::format("trust = {}\n", quote(config.Trust));
  }
  if (!config.RetryFor.empty()) {
    if (auto d = parseDuration(config.RetryFor); !d)
      return wrapf(d.error(), "save Vrel configuration");
    text += fmt::format("retry_for = {}\n", quote(config.RetryFor));
  }
  return writeFileAtomic(*path, text, 0644);
}

Status initializeConfig(LocalState& local) {
  auto path = local.configPath();
  if (!path) return fail(path.error());
  // Any existing entry counts, even a dangling link: it is the user's.
  auto info = lstatPath(*path);
  if (info) return {};
  if (!info.error().isNotFound()) return fail(info.error());
  if (auto st = saveConfig(local, defaultConfig(local.home())); !st) {
    return wrapf(st.error(), "create default configuration");
  }
  return {};
}

Result<std::string> setConfigKey(Config& config, const std::string& key, const std::string& value,
                                 const std::string& home) {
  std::string lower = toLowerASCII(key);
  if (lower == "url" || lower == "server-url" || lower == "server_url") {
    if (auto st = CheckRelayURL(value); !st) return fail(st.error());
    return config.ServerURL = value;
  }
  if (lower == "download-dir" || lower == "download_dir") {
    auto dir = DownloadDirValue(value, home);
    if (!dir) return fail(dir.error());
    return config.DownloadDir = std::move(*dir);
  }
  if (lower == "free-server" || lower == "free_server") return config.FreeServer = value;
  if (lower == "paid-server" || lower == "paid_server") return config.PaidServer = value;
  if (lower == "trust") {
    if (auto st = CheckTrust(value); !st) return fail(st.error());
    return config.Trust = value;
  }
  if (lower == "retry-for" || lower == "retry_for") {
    if (auto d = parseDuration(value); !d) return fail(d.error());
    return config.RetryFor = value;
  }
  return failf("unknown configuration key {}", quote(key));
}

}  // namespace vrel
