// vrel-relay: the relay server, and the operator commands on its data.
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "relay/app/admin.h"
#include "relay/app/relay_app.h"
#include "relay/app/relay_storage.h"
#include "wire/version.h"

namespace {

void printUsage(std::FILE* out) {
  fmt::print(
      out,
      "usage:\n"
      "  vrel-relay --listen HOST:PORT --data DIR [--tls-cert FILE --tls-key FILE] "
      "[--sweep-interval SECONDS]\n"
      "  vrel-relay --listen HOST:PORT --database URL [--blobs DIR|postgresql] [--tls-cert FILE "
      "--tls-key FILE]"
      " [--sweep-interval SECONDS]\n"
      "  vrel-relay [--threads N] [--workers N] [--max-connections N] [--max-header-bytes SIZE]\n"
      "  vrel-relay [--max-body-bytes SIZE] [--max-upload-bytes SIZE] [--body-memory SIZE] "
      "[--body-wait SECONDS]\n"
      "  vrel-relay [--header-timeout SECONDS] [--min-body-rate SIZE] [--idle-timeout SECONDS]\n"
      "  vrel-relay [--accounts-per-hour N] [--account-burst N] [--trust-forwarded-for]\n"
      "  vrel-relay [--min-free-space SIZE] [--space-reserve SIZE] [--log-format text|json]\n"
      "  vrel-relay [--metrics-listen HOST:PORT]\n"
      "  vrel-relay --version\n"
      "SIZE is a number of bytes with an optional K, M, G or T (powers of 1024).\n"
      "{}",
      vrel::relay::adminUsage());
}

int usageError(const std::string& message) {
  fmt::print(stderr, "vrel-relay: {}\n", message);
  printUsage(stderr);
  return 2;
}

// "127.0.0.1:8080" or "[::1]:8080".
bool parseListen(const std::string& text, std::string& host, int& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::atoi(digits.c_str());
  return port <= 65535;
}

// "1048576", "512K", "16M", "1G", "2T".
bool parseSize(const std::string& text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::size_t digits = text.find_first_not_of("0123456789");
  if (digits == 0) return false;
  std::uint64_t unit = 1;
  if (digits != std::string::npos) {
    if (digits + 1 != text.size()) return false;
    switch (text[digits]) {
      case 'K':
      case 'k':
        unit = std::uint64_t{1} << 10;
        break;
      case 'M':
      case 'm':
        unit = std::uint64_t{1} << 20;
        break;
      case 'G':
      case 'g':
        unit = std::uint64_t{1} << 30;
        break;
      case 'T':
      case 't':
        unit = std::uint64_t{1} << 40;
        break;
      default:
        return false;
    }
  }
  std::string number = text.substr(0, digits);
  if (number.size() > 15) return false;
  out = std::strtoull(number.c_str(), nullptr, 10) * unit;
  return true;
}

bool parseCount(const std::string& text, long long min, long long& out) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out = std::atoll(text.c_str());
  return out >= min;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything the relay writes (database, blobs) is for its own eyes.
  umask(077);
  // Bodies and pieces are large and freed on whichever worker thread ran
  // them; with an arena per thread, each arena keeps its own freed
  // megabytes and peak memory grows with the thread count. Two arenas
  // measured a quarter less peak memory at the same piece throughput.
  mallopt(M_ARENA_MAX, 2);
  vrel::relay::RelayOptions options;
  std::string listen = "127.0.0.1:0";
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!command.empty() || arg.rfind("--", 0) != 0) {
      command.push_back(arg);
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      printUsage(stdout);
      return 0;
    }
    if (arg == "--version") {
      fmt::print("vrel-relay {}\n", vrel::kVersion);
      return 0;
    }
    std::string name = arg, value;
    bool has_value = false;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name == "--trust-forwarded-for") {
      if (has_value) return usageError("option " + name + " takes no value");
      options.HTTP.TrustForwardedFor = true;
      continue;
    }
    static const std::vector<std::string> kValued = {"--listen",
                                                     "--data",
                                                     "--tls-cert",
                                                     "--tls-key",
                                                     "--sweep-interval",
                                                     "--database",
                                                     "--blobs",
                                                     "--threads",
                                                     "--workers",
                                                     "--max-connections",
                                                     "--max-header-bytes",
                                                     "--max-body-bytes",
                                                     "--max-upload-bytes",
                                                     "--body-memory",
                                                     "--body-wait",
                                                     "--header-timeout",
                                                     "--min-body-rate",
                                                     "--idle-timeout",
                                                     "--accounts-per-hour",
                                                     "--account-burst",
                                                     "--min-free-space",
                                                     "--space-reserve",
                                                     "--log-format",
                                                     "--metrics-listen"};
    if (std::find(kValued.begin(), kValued.end(), name) == kValued.end()) {
      return usageError("unknown option " + name);
    }
    if (!has_value) {
      if (i + 1 >= argc) return usageError("option " + name + " needs a value");
      value = argv[++i];
    }
    auto& http = options.HTTP;
    // Whole numbers of at least `min`, or sizes with a unit.
    auto count = [&](long long min, auto& field) {
      long long n = 0;
      if (!parseCount(value, min, n)) return false;
      field = static_cast<std::remove_reference_t<decltype(field)>>(n);
      return true;
    };
    auto size = [&](std::uint64_t min, auto& field) {
      std::uint64_t n = 0;
      if (!parseSize(value, n) || n < min) return false;
      field = static_cast<std::remove_reference_t<decltype(field)>>(n);
      return true;
    };
    bool ok = true;
    if (name == "--listen") listen = value;
    if (name == "--data") options.DataDir = value;
    if (name == "--tls-cert") http.TLSCert = value;
    if (name == "--tls-key") http.TLSKey = value;
    if (name == "--database") options.DatabaseURL = value;
    if (name == "--blobs") options.Blobs = value;
    if (name == "--sweep-interval") ok = count(1, options.SweepIntervalSeconds);
    if (name == "--threads") ok = count(1, http.Threads);
    if (name == "--workers") ok = count(1, http.Workers);
    if (name == "--max-connections") ok = count(1, http.MaxConnections);
    if (name == "--max-header-bytes") ok = size(1024, http.MaxHeaderBytes);
    if (name == "--max-body-bytes") ok = size(1024, http.MaxBodyBytes);
    if (name == "--max-upload-bytes") ok = size(1024, http.MaxUploadBytes);
    if (name == "--body-memory") ok = size(1024, http.BodyMemoryBytes);
    if (name == "--body-wait") ok = count(1, http.BodyWaitSeconds);
    if (name == "--header-timeout") ok = count(1, http.HeaderTimeoutSeconds);
    if (name == "--min-body-rate") ok = size(1, http.MinBodyRate);
    if (name == "--idle-timeout") ok = count(1, http.IdleTimeoutSeconds);
    if (name == "--accounts-per-hour") ok = count(0, http.AccountsPerHour);
    if (name == "--account-burst") ok = count(1, http.AccountBurst);
    if (name == "--min-free-space") ok = size(0, options.MinFreeBytes);
    if (name == "--space-reserve") ok = size(0, options.ReserveBytes);
    if (name == "--log-format") {
      ok = value == "text" || value == "json";
      http.Log = value == "json" ? vrel::relay::LogFormat::kJSON : vrel::relay::LogFormat::kText;
    }
    if (name == "--metrics-listen") ok = parseListen(value, http.MetricsHost, http.MetricsPort);
    if (!ok) return usageError(fmt::format("{} {}: not a valid value", name, value));
  }
  vrel::relay::StorageOptions storage{options.DataDir, options.DatabaseURL, options.Blobs};
  if (std::string problem = vrel::relay::storageOptionsProblem(storage, command.empty());
      !problem.empty()) {
    return usageError(problem);
  }
  if (!command.empty()) return vrel::relay::runAdminCommand(storage, command);
  if (!parseListen(listen, options.HTTP.Host, options.HTTP.Port)) {
    return usageError("--listen needs HOST:PORT, such as 127.0.0.1:0");
  }
  return vrel::relay::runRelay(options);
}
