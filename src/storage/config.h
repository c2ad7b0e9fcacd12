// The configuration file vrel.toml and the `vrel config` command.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vrel {

inline constexpr char kDefaultServerURL[] = "https://relay.vrel.example";
inline constexpr char kDefaultServerHost[] = "relay.vrel.example";

struct Config {
  std::string DownloadDir;
  std::string ServerURL;
  std::string FreeServer;
  std::string PaidServer;
};

Config defaultConfig();
// Defaults overridden by the file; a missing file gives the defaults.
Result<Config> loadConfig();
Status saveConfig(const Config& config);
// Writes the default file when none exists.
Status initializeConfig();

// `vrel config` with the arguments after "config": show, path or set.
Status runConfig(const std::vector<std::string>& args);
// Prints the effective configuration; writes nothing.
Status showConfig();
// Sets one key (several spellings, any case), rewrites the file and echoes
// "key = value".
Status setConfigValue(const std::string& key, const std::string& value);

}  // namespace vrel
