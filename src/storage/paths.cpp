#include "storage/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/paths.h"

namespace vrel {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The per-user configuration directory: $XDG_CONFIG_HOME, else ~/.config.
Result<std::string> UserConfigDir() {
  std::string dir = Getenv("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    // A relative value would move with the working directory.
    if (dir.front() != '/') return failf("path in $XDG_CONFIG_HOME is relative");
    return dir;
  }
  std::string home = Getenv("HOME");
  if (home.empty()) return failf("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

// Another user who owns the directory, or may write into it, could swap
// vrel.toml (relay URL, download directory) or the records: refuse it, as
// ssh refuses a group-writable ~/.ssh.
Status CheckDataDirOwnership(const std::string& dir) {
  struct stat st {};
  // Absent (created private later) or unusable: what uses it reports that.
  if (::stat(dir.c_str(), &st) != 0) return {};
  if (st.st_uid != ::geteuid()) return failf("data directory {} belongs to another user", dir);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return failf("data directory {} is writable by other users; run 'chmod go-w {}'", dir, dir);
  }
  return {};
}

Result<std::string> FileInDataDir(const char* name) {
  auto dir = privateDataDir();
  if (!dir) return fail(dir.error());
  return joinPath(*dir, name);
}

}  // namespace

Result<std::string> privateDataDir() {
  std::string home = Getenv("VREL_HOME");
  std::string dir;
  if (!home.empty()) {
    dir = cleanPath(home);
  } else {
    auto config = UserConfigDir();
    if (!config) return fail(config.error());
    dir = joinPath(*config, "vrel");
  }
  if (auto st = CheckDataDirOwnership(dir); !st) return fail(st.error());
  return dir;
}

Result<std::string> ensurePrivateDataDir() {
  auto dir = privateDataDir();
  if (!dir) return fail(dir.error());
  if (auto st = mkdirAll(*dir, 0700); !st) {
    return wrapf(st.error(), "create Vrel private data directory");
  }
  return *dir;
}

Result<std::string> configPath() { return FileInDataDir("vrel.toml"); }
Result<std::string> profilePath() { return FileInDataDir("profile.toml"); }
Result<std::string> localKeyPath() { return FileInDataDir(".local-key"); }
Result<std::string> accountPath() { return FileInDataDir("account.dat"); }
Result<std::string> identitiesPath() { return FileInDataDir("identities.dat"); }
Result<std::string> knownKeysPath() { return FileInDataDir("known-keys.dat"); }
Result<std::string> lockPath() { return FileInDataDir(".lock"); }

}  // namespace vrel
