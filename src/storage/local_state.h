// The private data directory, the name of every file in it, and the local
// key: what one run of vrel keeps on this machine. Each is found once per
// run, on first use. The environment is read by the front end; this only
// resolves what it was given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"

namespace vrel {

// VREL_HOME, XDG_CONFIG_HOME and HOME as the front end read them (empty when
// unset).
struct UserDirs {
  std::string VrelHome;
  std::string XDGConfigHome;
  std::string Home;
};

inline constexpr std::size_t kLocalKeySize = 32;

class LocalState {
 public:
  explicit LocalState(UserDirs dirs) : dirs_(std::move(dirs)) {}
  LocalState(const LocalState&) = delete;
  LocalState& operator=(const LocalState&) = delete;

  const UserDirs& userDirs() const { return dirs_; }
  // $HOME: where downloads go by default and what "~/" means.
  const std::string& home() const { return dirs_.Home; }

  // VREL_HOME (cleaned) when non-empty; otherwise the per-user configuration
  // directory (XDG_CONFIG_HOME, else HOME/.config) joined with "vrel".
  // Creates nothing. An existing directory that belongs to another user, or
  // that group or others may write, is refused. Resolved and checked once.
  Result<std::string> dir();
  // The same path, created with missing parents (mode 0700) on first use.
  // Failure: "create Vrel private data directory: %w".
  Result<std::string> ensureDir();

  Result<std::string> configPath();      // vrel.toml
  Result<std::string> profilePath();     // profile.toml
  Result<std::string> localKeyPath();    // .local-key
  Result<std::string> accountPath();     // account.dat
  Result<std::string> identitiesPath();  // identities.dat
  Result<std::string> knownKeysPath();   // known-keys.dat
  Result<std::string> receivedPath();    // received.dat
  Result<std::string> lockPath();        // .lock

  // The 32-byte local key that encrypts the records, read from .local-key
  // once; created (mode 0600) when missing. Valid as long as this object.
  Result<const Bytes*> localKey();

 private:
  Result<std::string> fileInDir(const char* name);

  UserDirs dirs_;
  std::optional<Result<std::string>> dir_;
  bool created_ = false;
  std::optional<Bytes> key_;
};

}  // namespace vrel
