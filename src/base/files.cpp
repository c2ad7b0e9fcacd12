/*
 * Wraps POSIX file calls so that failures come back as errors naming the step and path. Whole-file
 * writers normally fill and sync a temporary file beside the target, rename or link it into place,
 * then sync the directory so that the new name lasts too. StagedFile splits this into two calls
 * and deletes the temporary file if it is not placed. openDirectoryBeneath descends one descriptor
 * at a time, with a process-wide flag recording that openat2 is missing.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>

#include "base/paths.h"

namespace vrel {
namespace {

FileInfo ToInfo(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size;
  // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005.
  info.modified_unix_nano =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.owner = st.st_uid;
  return info;
}

// A short name of fixed length in the path's directory: whatever final name
// fits the file system's limit on a name, the temporary one fits too (a
// suffix on a 250-byte name would not).
std::string TempName(const std::string& path) {
  static std::random_device rd;
  // Two 32-bit draws fill the 64 bits printed as 16 hex digits. Should a name already exist,
  // O_EXCL in the callers makes the create fail rather than overwrite it.
  const std::uint64_t r = (std::uint64_t{rd()} << 32) | rd();
  // The directory part exactly as given: cleaning "a/link/../f" could name
  // another directory.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return fmt::format("{}.vrel-tmp-{:016x}", dir, r);
}

// Set once the kernel answers ENOSYS, so later opens go straight to openat. Relaxed order is
// enough because the flag guards no other data; a racing thread at worst tries openat2 once more.
std::atomic<bool> g_no_openat2{false};

// One element beneath `dir`, never through a link.
int openElement(int dir, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    // Any error but ENOSYS is the final answer; a refused link must not get a second try through
    // openat.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  // O_NOFOLLOW covers only the last element of a path, which suffices because the caller passes a
  // single element and has refused "..".
  return ::openat(dir, name.c_str(), kFlags);
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives up the descriptor before closing it, so the destructor does not close the same number
// again, even when close fails. An empty handle succeeds.
Status FileHandle::Close(const std::string& path) {
  int fd = Release();
  if (fd >= 0 && ::close(fd) != 0) return fail(Error::fromErrno(errno, "close " + path));
  return {};
}

Result<FileInfo> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "stat " + path));
  return ToInfo(st);
}

// Describes a link itself, so a dangling link succeeds here where statPath reports kNotFound.
Result<FileInfo> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat " + path));
  return ToInfo(st);
}

Result<std::string> readFile(const std::string& path) {
  std::string data;
  if (auto st = appendFile(path, data); !st) return fail(st.error());
  return data;
}

// Adds the file's content after what out holds; on failure out gets its old length back.
Status appendFile(const std::string& path, std::string& out) {
  FileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return fail(Error::fromErrno(errno, "open " + path));
  // Read straight into the string: a relay serves megabyte blobs this way.
  // A byte more than the file's size finds its end without growing.
  const std::size_t start = out.size();
  struct stat st {};
  // Used when the size is unknown or reported as 0, as for files under /proc that still have
  // content.
  std::size_t capacity = start + 65536;
  if (::fstat(f.fd(), &st) == 0 && st.st_size > 0)
    capacity = start + static_cast<std::size_t>(st.st_size) + 1;
  std::size_t size = start;
  for (;;) {
    // True on the first pass, and again whenever the buffer is full. A 1000-byte file read into an
    // empty string gets 1001 bytes of room; the second read has one byte to fill, returns 0, and
    // nothing grows.
    if (size == out.size()) {
      out.resize_and_overwrite(std::max(capacity, size * 2),
                               [](char*, std::size_t n) { return n; });
    }
    ssize_t n = ::read(f.fd(), out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(start);
      return fail(Error::fromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  out.resize(size);
  return {};
}

// Repeats until everything is written, since write may take only part. After a failure, an unknown
// part of the data may be in the file.
Status writeAll(int fd, const void* data, std::size_t size, const std::string& path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "write " + path));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Reserves disk blocks without changing the file's reported size, so the end of file stays where
// it was for appends and readers.
void preallocate(int fd, std::int64_t offset, std::int64_t size) {
  if (size <= 0) return;
  // Space the disk does not have shows up as the write's own error later.
  (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, size);
}

Status syncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return fail(Error::fromErrno(errno, "sync " + path));
  return {};
}

// Gives fewer than size bytes only when the file ends first; the caller must compare. pread leaves
// the descriptor's own position alone.
Result<std::size_t> readAt(int fd, void* data, std::size_t size, std::int64_t offset,
                           const std::string& path) {
  char* p = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, p + done, size - done, offset + static_cast<std::int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Best effort: a failure to open or sync the directory is not reported.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

namespace {

// Creates, fills and syncs a file, but leaves it behind on failure; removing it is up to the
// caller.
Status WriteNew(const std::string& path, std::string_view data, mode_t mode, int extra_flags) {
  FileHandle f(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | extra_flags, mode));
  if (!f.valid()) return fail(Error::fromErrno(errno, "open " + path));
  // The umask must not widen or narrow the promised mode.
  if (::fchmod(f.fd(), mode) != 0) return fail(Error::fromErrno(errno, "chmod " + path));
  if (auto st = writeAll(f.fd(), data.data(), data.size(), path); !st) return st;
  // The content must reach the disk before a caller gives the file its final name, or a crash
  // could leave that name on incomplete data.
  if (::fsync(f.fd()) != 0) return fail(Error::fromErrno(errno, "sync " + path));
  return f.Close(path);
}

}  // namespace

// Replaces path in one step: a reader sees the old content or the new, not a mixture. The
// temporary file shares the target's directory because rename cannot cross file systems.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = TempName(path);
  if (auto st = WriteNew(tmp, data, mode, O_EXCL); !st) {
    ::unlink(tmp.c_str());
    return fail(st.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error::fromErrno(err, "rename " + path));
  }
  syncDirectory(dirName(path));
  return {};
}

Status writeFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  // The content is written to a temporary file first and linked into place,
  // so the new name never shows a partly written file to a concurrent
  // reader; link(2) refuses an existing entry (even a dangling link).
  std::string tmp = TempName(path);
  if (auto st = WriteNew(tmp, data, mode, O_EXCL); !st) {
    ::unlink(tmp.c_str());
    // Report the failure against the name the caller asked for.
    std::string text = st.error().text();
    int err = st.error().errnoValue();
    if (err == 0) return fail(st.error());
    // Keeps the first word, the step that failed, and swaps the name: "open d/.vrel-tmp-..."
    // becomes "open d/key".
    return fail(Error::fromErrno(err, text.substr(0, text.find(' ')) + " " + path));
  }
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    syncDirectory(dirName(path));
    return {};
  }
  int err = errno;
  ::unlink(tmp.c_str());
  if (err == EEXIST) return fail(Error::fromErrno(err, "open " + path));
  // These four mean that linking is not possible here, so another way is tried; other errors end
  // the call.
  if (err != EPERM && err != ENOTSUP && err != ENOSYS && err != EXDEV) {
    return fail(Error::fromErrno(err, "link " + path));
  }
  // File systems without hard links: create in place.
  if (auto st = WriteNew(path, data, mode, O_EXCL); !st) {
    // Only remove what this call created.
    if (st.error().errnoValue() != EEXIST) ::unlink(path.c_str());
    return st;
  }
  syncDirectory(dirName(path));
  return {};
}

StagedFile::~StagedFile() {
  // place() clears tmp_ on success, so an empty name means there is nothing to delete.
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Result<StagedFile> StagedFile::write(const std::string& dir, std::string_view data, mode_t mode) {
  // The "x" is a dummy: TempName keeps only what comes up to the last slash.
  StagedFile staged(TempName(dir + "/x"));
  if (auto st = WriteNew(staged.tmp_, data, mode, O_EXCL); !st) return fail(st.error());
  return staged;
}

// Gives the staged file its final name without replacing anything. On failure tmp_ is kept, so the
// caller can try another name or let the destructor delete the file.
Status StagedFile::place(const std::string& path) {
  // link(2) and a rename that must not replace both refuse an existing
  // entry, a dangling link included.
  if (::link(tmp_.c_str(), path.c_str()) == 0) {
    ::unlink(tmp_.c_str());
  } else if (int err = errno; err != EPERM && err != ENOTSUP && err != ENOSYS && err != EXDEV) {
    return fail(Error::fromErrno(err, err == EEXIST ? "open " + path : "link " + path));
  } else if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    return fail(Error::fromErrno(err, err == EEXIST ? "open " + path : "rename " + path));
  }
  tmp_.clear();
  syncDirectory(dirName(path));
  return {};
}

// Creates missing parents first, by recursion, with the same mode. The chmod gives new directories
// that mode whatever the umask; existing ones keep theirs.
Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno(ENOTDIR, "mkdir " + path));
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made the directory since the stat above; that counts as success.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno(err, "mkdir " + path));
  }
  ::chmod(path.c_str(), mode);
  return {};
}

// A file that is already gone counts as removed, so the call can be repeated.
Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::fromErrno(errno, "remove " + path));
  }
  return {};
}

Result<std::vector<std::string>> listDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(Error::fromErrno(errno, "open directory " + dir));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(Error::fromErrno(err, "read directory " + dir));
  return names;
}

// Follows links, so a dangling link counts as absent. Errors other than ENOENT are reported, not
// taken as absence.
Result<bool> fileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(Error::fromErrno(errno, "stat " + path));
}

}  // namespace vrel

namespace vrel {

void pretendNoOpenat2ForTesting(bool on) { g_no_openat2.store(on, std::memory_order_relaxed); }

// Opens rel below root, creating missing folders if asked. For "a/b" it opens a beneath root, then
// b beneath a. The caller's root stays open, and an empty rel gives a duplicate of it.
Result<FileHandle> openDirectoryBeneath(int root, std::string_view rel, bool create) {
  FileHandle cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return fail(Error::fromErrno(errno, "open folder"));
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string name(rel.substr(start, end - start));
    const std::string shown(rel.substr(0, end));
    // Refuses "/a", "a//b" and "..", while one trailing slash passes because the loop ends there.
    if (name.empty() || name == "." || name == "..") {
      return fail(Error::fromErrno(EINVAL, "open folder " + shown));
    }
    // EEXIST is accepted whatever the entry is; the open below fails if it is not a directory.
    if (create && ::mkdirat(cur.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(Error::fromErrno(errno, "create folder " + shown));
    }
    FileHandle next(openElement(cur.fd(), name));
    if (!next.valid()) return fail(Error::fromErrno(errno, "open folder " + shown));
    // The move closes the parent's descriptor, so the walk holds at most two at a time.
    cur = std::move(next);
    start = end + 1;
  }
  return cur;
}

}  // namespace vrel
