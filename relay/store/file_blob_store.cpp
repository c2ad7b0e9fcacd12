#include "relay/store/file_blob_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/direct_io.h"
#include "base/files.h"
#include "base/paths.h"

namespace vrel::relay {

namespace {

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open directory " + dir));
  FileHandle h(fd);
  if (::fsync(fd) != 0) return fail(Error::fromErrno(errno, "sync directory " + dir));
  return {};
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Calls each(name) for every entry of dir except . and ..
template <class F>
Status listDir(const std::string& dir, F&& each) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(Error::fromErrno(errno, "open directory " + dir));
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    each(name);
  }
  ::closedir(d);
  return {};
}

}  // namespace

Result<std::unique_ptr<FileBlobStore>> FileBlobStore::open(const std::string& root,
                                                           std::int64_t stale_temporary_seconds) {
  if (auto st = mkdirAll(root + "/tmp", 0700); !st) return fail(st.error());
  // A temporary file is only ever a put that did not finish.
  std::vector<std::string> leftovers;
  if (auto st = listDir(root + "/tmp", [&](const std::string& n) { leftovers.push_back(n); });
      !st) {
    return fail(st.error());
  }
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  for (const auto& n : leftovers) {
    std::string path = root + "/tmp/" + n;
    struct stat sb {};
    if (stale_temporary_seconds > 0 &&
        (::stat(path.c_str(), &sb) != 0 ||
         now - static_cast<std::int64_t>(sb.st_mtime) < stale_temporary_seconds)) {
      continue;  // gone meanwhile, or maybe another relay's write in progress
    }
    if (auto st = removeFile(path); !st) return fail(st.error());
  }
  // Every shard exists, durably, before the first put, so a put only ever
  // adds a name to a directory that is already on stable storage.
  static constexpr char kHex[] = "0123456789abcdef";
  for (char a : std::string_view(kHex, 16)) {
    for (char b : std::string_view(kHex, 16)) {
      if (auto st = mkdirAll(root + "/" + a + b, 0700); !st) return fail(st.error());
    }
  }
  if (auto st = syncDir(root); !st) return fail(st.error());
  if (auto st = syncDir(dirName(root)); !st) return fail(st.error());
  return std::unique_ptr<FileBlobStore>(new FileBlobStore(root));
}

std::string FileBlobStore::pathOf(std::string_view key) const {
  return root_ + "/" + std::string(key.substr(0, 2)) + "/" + std::string(key);
}

Status FileBlobStore::put(std::string_view key, std::string_view data) {
  if (!isBlobKey(key)) return failf("invalid blob key");
  std::string shard = root_ + "/" + std::string(key.substr(0, 2));
  std::string tmp = root_ + "/tmp/" + std::string(key);
  std::string final_path = pathOf(key);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno(errno, "create " + tmp));
  FileHandle h(fd);
  auto cleanup = [&](Error e) {
    h = FileHandle();
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  preallocate(fd, 0, static_cast<std::int64_t>(data.size()));
  // Past the page cache: a piece is read back at most once, and the cache's
  // pages would cost more than the disk.
  DirectAppender direct(fd, tmp);
  if (auto st = direct.append({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, 0);
      !st) {
    return cleanup(st.error());
  }
  if (::fsync(fd) != 0) return cleanup(Error::fromErrno(errno, "sync " + tmp));
  if (auto st = h.Close(tmp); !st) return cleanup(st.error());
  if (::rename(tmp.c_str(), final_path.c_str()) != 0)
    return cleanup(Error::fromErrno(errno, "rename " + tmp));
  // The new name is durable only once its directory is flushed. A stale
  // entry left in tmp by a crash is removed when the store is next opened.
  return syncDir(shard);
}

Result<std::string> FileBlobStore::get(std::string_view key) {
  if (!isBlobKey(key)) return failf("invalid blob key");
  return readFile(pathOf(key));
}

Status FileBlobStore::getInto(std::string_view key, std::string& out) {
  if (!isBlobKey(key)) return failf("invalid blob key");
  return appendFileDirect(pathOf(key), out);
}

Status FileBlobStore::remove(std::string_view key) {
  if (!isBlobKey(key)) return failf("invalid blob key");
  return removeFile(pathOf(key));
}

Status FileBlobStore::check() {
  std::string tmp = root_ + "/tmp";
  if (::access(tmp.c_str(), W_OK | X_OK) != 0)
    return fail(Error::fromErrno(errno, "access " + tmp));
  return {};
}

Status FileBlobStore::forEach(
    const std::function<void(const std::string& key, std::int64_t written_unix)>& each) {
  std::vector<std::string> shards;
  if (auto st = listDir(root_,
                        [&](const std::string& n) {
                          if (n.size() == 2 && isHex(n[0]) && isHex(n[1])) shards.push_back(n);
                        });
      !st) {
    return st;
  }
  for (const auto& shard : shards) {
    std::vector<std::string> keys;
    if (auto st = listDir(root_ + "/" + shard,
                          [&](const std::string& n) {
                            if (isBlobKey(n) && n.compare(0, 2, shard) == 0) keys.push_back(n);
                          });
        !st) {
      return st;
    }
    for (const auto& key : keys) {
      struct stat sb {};
      if (::stat(pathOf(key).c_str(), &sb) != 0) continue;  // removed meanwhile
      each(key, static_cast<std::int64_t>(sb.st_mtime));
    }
  }
  return {};
}

}  // namespace vrel::relay
