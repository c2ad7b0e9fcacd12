// vrel-relay: the relay server, and the operator commands on its data.
#include <malloc.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "relay/app/admin.h"
#include "relay/app/relay_app.h"
#include "relay/app/relay_options.h"
#include "relay/app/relay_storage.h"
#include "wire/version.h"

namespace {

int usageError(const std::string& message) {
  fmt::print(stderr, "vrel-relay: {}\n{}", message, vrel::relay::relayUsage());
  return 2;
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
  std::vector<std::string> args(argv + 1, argv + argc);
  auto line = vrel::relay::parseCommandLine(args);
  if (!line) return usageError(line.error().text());
  using Action = vrel::relay::CommandLine::Action;
  const auto& options = line->Options;
  switch (line->What) {
    case Action::kHelp:
      fmt::print("{}", vrel::relay::relayUsage());
      return 0;
    case Action::kVersion:
      fmt::print("vrel-relay {}\n", vrel::kVersion);
      return 0;
    case Action::kAdmin:
      return vrel::relay::runAdminCommand({options.DataDir, options.DatabaseURL, options.Blobs},
                                          line->Command);
    case Action::kServe:
      break;
  }
  return vrel::relay::runRelay(options);
}
