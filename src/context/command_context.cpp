#include "context/command_context.h"

#include "context/relay_connection.h"
#include "storage/paths.h"

namespace vrel {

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
    owned_relay_ = std::move(*client);
    relay_ = owned_relay_.get();
  }
  return relay_;
}

}  // namespace vrel
