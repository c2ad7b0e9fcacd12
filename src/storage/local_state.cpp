#include "storage/local_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "crypto/random.h"

namespace vrel {
namespace {

// The per-user configuration directory: XDG_CONFIG_HOME, else ~/.config.
Result<std::string> UserConfigDir(const UserDirs& dirs) {
  if (!dirs.XDGConfigHome.empty()) {
    // A relative value would move with the working directory.
    if (dirs.XDGConfigHome.front() != '/') return failf("path in $XDG_CONFIG_HOME is relative");
    return dirs.XDGConfigHome;
  }
  if (dirs.Home.empty()) return failf("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return dirs.Home + "/.config";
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

Result<std::string> ResolveDataDir(const UserDirs& dirs) {
  std::string dir;
  if (!dirs.VrelHome.empty()) {
    dir = cleanPath(dirs.VrelHome);
  } else {
    auto config = UserConfigDir(dirs);
    if (!config) return fail(config.error());
    dir = joinPath(*config, "vrel");
  }
  if (auto st = CheckDataDirOwnership(dir); !st) return fail(st.error());
  return dir;
}

Result<Bytes> CheckKey(const std::string& content) {
  if (content.size() != kLocalKeySize) return failf("invalid local Vrel encryption key");
  return Bytes(content.begin(), content.end());
}

// Another process created the key between our read and our exclusive
// create; use that one. It appears whole (see writeFileExclusive).
Result<Bytes> ReadExistingKey(const std::string& path) {
  auto content = readFile(path);
  if (!content) return fail(content.error());
  return CheckKey(*content);
}

}  // namespace

Result<std::string> LocalState::dir() {
  if (!dir_) dir_ = ResolveDataDir(dirs_);
  return *dir_;
}

Result<std::string> LocalState::ensureDir() {
  auto path = dir();
  if (!path || created_) return path;
  if (auto st = mkdirAll(*path, 0700); !st) {
    return wrapf(st.error(), "create Vrel private data directory");
  }
  created_ = true;
  return path;
}

Result<std::string> LocalState::fileInDir(const char* name) {
  auto path = dir();
  if (!path) return fail(path.error());
  return joinPath(*path, name);
}

Result<std::string> LocalState::configPath() { return fileInDir("vrel.toml"); }
Result<std::string> LocalState::profilePath() { return fileInDir("profile.toml"); }
Result<std::string> LocalState::localKeyPath() { return fileInDir(".local-key"); }
Result<std::string> LocalState::accountPath() { return fileInDir("account.dat"); }
Result<std::string> LocalState::identitiesPath() { return fileInDir("identities.dat"); }
Result<std::string> LocalState::knownKeysPath() { return fileInDir("known-keys.dat"); }
Result<std::string> LocalState::receivedPath() { return fileInDir("received.dat"); }
Result<std::string> LocalState::lockPath() { return fileInDir(".lock"); }

Result<const Bytes*> LocalState::localKey() {
  if (key_) return &*key_;
  auto path = localKeyPath();
  if (!path) return fail(path.error());
  auto content = readFile(*path);
  if (content) {
    auto key = CheckKey(*content);
    if (!key) return fail(key.error());
    key_ = std::move(*key);
    return &*key_;
  }
  if (!content.error().isNotFound()) return fail(content.error());

  if (auto dir = ensureDir(); !dir) return fail(dir.error());
  auto key = randomBytes(kLocalKeySize);
  if (!key) return wrapf(key.error(), "generate local encryption key");
  // Exclusive, so that a key another process created meanwhile is never
  // overwritten (records it already wrote would become unreadable).
  auto st = writeFileExclusive(
      *path, std::string_view(reinterpret_cast<const char*>(key->data()), key->size()), 0600);
  if (!st) {
    if (st.error().errnoValue() != EEXIST) return wrapf(st.error(), "save local encryption key");
    auto existing = ReadExistingKey(*path);
    if (!existing) {
      // Something is in the way but cannot be read as a file (a dangling
      // link, say). That must not pass for a missing record upstream, so
      // the not-found code is not carried along.
      if (existing.error().isNotFound()) {
        return fail(Error(fmt::format("save local encryption key: {}", existing.error().text()),
                          ErrorCode::kIO));
      }
      return fail(existing.error());
    }
    key = std::move(existing);
  }
  key_ = std::move(*key);
  return &*key_;
}

}  // namespace vrel
