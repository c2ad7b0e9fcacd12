// The configuration file vrel.toml: its model, how it is read and written,
// and the checks a value must pass. The `vrel config` command is cli/.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "storage/local_state.h"

namespace vrel {

inline constexpr char kDefaultServerURL[] = "https://relay.vrel.example";
inline constexpr char kDefaultServerHost[] = "relay.vrel.example";
// Whose keys send and get use: every pinned key (trust on first use), or
// only keys whose safety number the user compared.
inline constexpr char kTrustTofu[] = "tofu";
inline constexpr char kTrustVerified[] = "verified";

struct Config {
  std::string DownloadDir;
  std::string ServerURL;
  std::string FreeServer;
  std::string PaidServer;
  // kTrustTofu or kTrustVerified (key `trust`); the file holds its line
  // only when it is not the default, so a default file reads as before.
  std::string Trust = kTrustTofu;
  // How long send and get keep trying a relay that fails in a way a wait
  // may cure (key `retry_for`, a duration such as "2m"; "0": never); empty
  // means kDefaultRetryBudget and leaves the line out of the file.
  std::string RetryFor = {};
};

inline constexpr std::chrono::milliseconds kDefaultRetryBudget = std::chrono::minutes(2);

// The built-in values; downloads go to <home>/Downloads/Vrel (under the
// working directory when home is empty).
Config defaultConfig(const std::string& home);
// Defaults overridden by the file; a missing file gives the defaults.
Result<Config> loadConfig(LocalState& local);
Status saveConfig(LocalState& local, const Config& config);
// Writes the default file when none exists.
Status initializeConfig(LocalState& local);

// Sets one key (several spellings, any case) after checking its value;
// gives the value as stored (a download directory's "~/" expanded against
// home). Failure: "unknown configuration key %q", or the value's problem.
Result<std::string> setConfigKey(Config& config, const std::string& key, const std::string& value,
                                 const std::string& home);

}  // namespace vrel
