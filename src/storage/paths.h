// The private data directory and the name of every file in it.
#pragma once

#include <string>

#include "base/error.h"

namespace vrel {

// VREL_HOME (cleaned) when set and non-empty; otherwise the per-user
// configuration directory ($XDG_CONFIG_HOME, else $HOME/.config) joined
// with "vrel". Creates nothing. An existing directory that belongs to
// another user, or that group or others may write, is refused.
Result<std::string> privateDataDir();
// The same path, created with missing parents (mode 0700).
// Failure: "create Vrel private data directory: %w".
Result<std::string> ensurePrivateDataDir();

Result<std::string> configPath();      // vrel.toml
Result<std::string> profilePath();     // profile.toml
Result<std::string> localKeyPath();    // .local-key
Result<std::string> accountPath();     // account.dat
Result<std::string> identitiesPath();  // identities.dat
Result<std::string> knownKeysPath();   // known-keys.dat
Result<std::string> lockPath();        // .lock

}  // namespace vrel
