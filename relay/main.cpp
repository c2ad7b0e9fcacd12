// vrel-relay: the relay server, and the operator commands on its data.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "relay/admin.h"
#include "relay/relay_app.h"
#include "relay/relay_storage.h"

namespace {

void printUsage(std::FILE* out) {
  fmt::print(out,
             "usage:\n"
             "  vrel-relay --listen HOST:PORT --data DIR [--tls-cert FILE --tls-key FILE] [--sweep-interval SECONDS]\n"
             "  vrel-relay --listen HOST:PORT --database URL [--blobs DIR|postgresql] [--tls-cert FILE --tls-key FILE]"
             " [--sweep-interval SECONDS]\n"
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
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::atoi(digits.c_str());
  return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything the relay writes (database, blobs) is for its own eyes.
  umask(077);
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
    std::string name = arg, value;
    bool has_value = false;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name != "--listen" && name != "--data" && name != "--tls-cert" && name != "--tls-key" &&
        name != "--sweep-interval" && name != "--database" && name != "--blobs") {
      return usageError("unknown option " + name);
    }
    if (!has_value) {
      if (i + 1 >= argc) return usageError("option " + name + " needs a value");
      value = argv[++i];
    }
    if (name == "--listen") listen = value;
    if (name == "--data") options.DataDir = value;
    if (name == "--tls-cert") options.HTTP.TLSCert = value;
    if (name == "--tls-key") options.HTTP.TLSKey = value;
    if (name == "--database") options.DatabaseURL = value;
    if (name == "--blobs") options.Blobs = value;
    if (name == "--sweep-interval") {
      options.SweepIntervalSeconds = std::atoll(value.c_str());
      if (options.SweepIntervalSeconds < 1) return usageError("--sweep-interval must be at least 1 second");
    }
  }
  vrel::relay::StorageOptions storage{options.DataDir, options.DatabaseURL, options.Blobs};
  if (std::string problem = vrel::relay::storageOptionsProblem(storage, command.empty()); !problem.empty()) {
    return usageError(problem);
  }
  if (!command.empty()) return vrel::relay::runAdminCommand(storage, command);
  if (!parseListen(listen, options.HTTP.Host, options.HTTP.Port)) {
    return usageError("--listen needs HOST:PORT, such as 127.0.0.1:0");
  }
  return vrel::relay::runRelay(options);
}
