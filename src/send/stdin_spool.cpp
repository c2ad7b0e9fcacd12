/*
 * Copies an input stream into a file inside a fresh, locked directory and sees that both are
 * removed again. create() makes the directory, takes its lock, arms the signal handler and only
 * then copies, while the destructor undoes this in normal exits and on errors. The handler works
 * from file-level buffers that describe one spool at a time, so alsoRemove() belongs after
 * create(), which clears the extra path when arming. removeStaleSpools() relies on the same lock
 * to tell abandoned directories from those in use.
 */
#include "send/stdin_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"

namespace vrel {
namespace {

constexpr char kSpoolPrefix[] = "stdin-spool-";
// A spool younger than this may be between its creation and its lock.
constexpr std::time_t kStaleAfterSeconds = 60;
constexpr std::size_t kCopyBlock = 1 << 20;

// What the signal handler removes: set while a spool exists, fixed-size
// so the handler only reads memory that never moves.
char g_spool_file[4096];
char g_spool_dir[4096];
char g_spool_also[4096];
std::atomic<bool> g_spool_armed{false};
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[std::size(kCleanupSignals)];

void removeSpoolOnSignal(int sig) {
  // The exchange lets one party claim the cleanup: a second signal arriving here finds false and
  // goes straight to raise.
  if (g_spool_armed.exchange(false)) {
    ::unlink(g_spool_file);
    ::rmdir(g_spool_dir);
    if (g_spool_also[0] != '\0') ::unlink(g_spool_also);
  }
  // The handler was reset on entry (SA_RESETHAND): the signal now does what
  // it would have done.
  ::raise(sig);
}

void armSignalCleanup(const std::string& file, const std::string& dir) {
  // A path must fit with its NUL, so 4095 bytes is the longest. A longer one leaves the handlers
  // uninstalled, and removal then rests on the destructor alone.
  if (file.size() >= sizeof g_spool_file || dir.size() >= sizeof g_spool_dir) return;
  std::memcpy(g_spool_file, file.c_str(), file.size() + 1);
  std::memcpy(g_spool_dir, dir.c_str(), dir.size() + 1);
  g_spool_also[0] = '\0';
  // Set after the buffers are filled, so the handler cannot see a half-written path.
  g_spool_armed = true;
  struct sigaction sa {};
  sa.sa_handler = removeSpoolOnSignal;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER leaves the signal unblocked in the handler, so its raise takes effect there.
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    ::sigaction(kCleanupSignals[i], nullptr, &g_previous[i]);
    // A signal the user's shell ignores (nohup, a background job) stays
    // ignored.
    if (g_previous[i].sa_handler == SIG_IGN) continue;
    ::sigaction(kCleanupSignals[i], &sa, nullptr);
  }
}

void disarmSignalCleanup() {
  // When nothing was armed, g_previous holds no saved actions, so restoring from it must be
  // skipped.
  if (!g_spool_armed.exchange(false)) return;
  for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    if (g_previous[i].sa_handler == SIG_IGN) continue;
    ::sigaction(kCleanupSignals[i], &g_previous[i], nullptr);
  }
}

Status copyInput(std::FILE* in, int fd, const std::string& path, std::int64_t max_bytes,
                 const std::string& too_large) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBlock);
  std::int64_t total = 0;
  for (;;) {
    // Cleared so that a stale value is not reported if fread fails without setting errno; EIO
    // stands in then.
    errno = 0;
    const std::size_t n = std::fread(buffer.get(), 1, kCopyBlock, in);
    if (n > 0) {
      total += static_cast<std::int64_t>(n);
      // Checked before writing: with a limit of 10 bytes, a first block of 12 is refused and none
      // of it reaches the file.
      if (total > max_bytes) return failf("{}", too_large);
      if (auto st = writeAll(fd, buffer.get(), n, path); !st) {
        return wrapf(st.error(), "copy standard input");
      }
    }
    // fread returns a short count only at end of input or on error, so a full block simply loops
    // again.
    if (n < kCopyBlock) {
      if (std::ferror(in)) {
        return wrapf(Error::fromErrno(errno != 0 ? errno : EIO, "read standard input"),
                     "copy standard input");
      }
      if (std::feof(in)) return {};
    }
  }
}

}  // namespace

bool usableSpoolName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

StdinSpool::StdinSpool(StdinSpool&& other) noexcept
    : dir_(std::move(other.dir_)),
      path_(std::move(other.path_)),
      also_(std::move(other.also_)),
      dir_fd_(other.dir_fd_) {
  // An empty dir_ marks the moved-from object as owning nothing, so its destructor neither deletes
  // the spool nor disarms the handler.
  other.dir_.clear();
  other.path_.clear();
  other.dir_fd_ = -1;
}

StdinSpool::~StdinSpool() {
  if (dir_.empty()) return;
  disarmSignalCleanup();
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
  if (!also_.empty()) ::unlink(also_.c_str());
  // Closed last, which keeps the lock held while the files are being removed.
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void StdinSpool::alsoRemove(const std::string& path) {
  also_ = path;
  g_spool_also[0] = '\0';
  if (path.empty() || path.size() >= sizeof g_spool_also) return;
  // The handler skips an empty text: the first byte goes last.
  std::memcpy(g_spool_also + 1, path.c_str() + 1, path.size());
  // Keeps the compiler from moving the first byte's store ahead of the copy, as seen by a handler
  // interrupting this thread.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_spool_also[0] = path[0];
}

Result<StdinSpool> StdinSpool::create(LocalState& local, std::FILE* in, const std::string& name,
                                      std::int64_t max_bytes, const std::string& too_large) {
  if (!usableSpoolName(name)) return failf("{} cannot name a file", quote(name));
  auto data_dir = local.ensureDir();
  if (!data_dir) return fail(data_dir.error());
  std::string templ = joinPath(*data_dir, std::string(kSpoolPrefix) + "XXXXXX");
  // mkdtemp replaces the X's in place, so templ names the real directory afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    return wrapf(Error::fromErrno(errno, "mkdtemp " + templ), "copy standard input");
  }
  // From here the spool removes itself, whatever fails.
  StdinSpool spool(templ, joinPath(templ, name), -1);
  spool.dir_fd_ = ::open(spool.dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (spool.dir_fd_ < 0 || ::flock(spool.dir_fd_, LOCK_EX | LOCK_NB) != 0) {
    return wrapf(Error::fromErrno(errno, "lock " + spool.dir_), "copy standard input");
  }
  armSignalCleanup(spool.path_, spool.dir_);
  FileHandle file(::openat(spool.dir_fd_, name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) {
    return wrapf(Error::fromErrno(errno, "create " + spool.path_), "copy standard input");
  }
  if (auto st = copyInput(in, file.fd(), spool.path_, max_bytes, too_large); !st) {
    return fail(st.error());
  }
  if (auto st = file.Close(spool.path_); !st) return wrapf(st.error(), "copy standard input");
  return spool;
}

void removeStaleSpools(LocalState& local) {
  auto data_dir = local.dir();
  if (!data_dir) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(data_dir->c_str()), ::closedir);
  if (!dir) return;
  // Gathered first, so that the directory is not altered while readdir is still walking it.
  std::vector<std::string> stale;
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!name.starts_with(kSpoolPrefix)) continue;
    const std::string path = joinPath(*data_dir, name);
    FileHandle fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // An age of 59 seconds is skipped and 60 goes on to the lock test; a modification time in the
    // future gives a negative age and is skipped too.
    if (!fd.valid() || ::fstat(fd.fd(), &st) != 0 || now - st.st_mtime < kStaleAfterSeconds) {
      continue;
    }
    // Held by a running send: not stale.
    if (::flock(fd.fd(), LOCK_EX | LOCK_NB) != 0) continue;
    stale.push_back(path);
  }
  for (const auto& path : stale) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

}  // namespace vrel
