/*
 * Expands the paths typed for a streamed send into the list of files to upload. A typed folder is
 * walked depth first, and each file found gets its path on disk and its path in the tree, which
 * starts with the folder's own name. Names are visited in sorted order, which makes the list
 * repeatable from one run to the next. Links and special files beneath a folder are left out with
 * a warning, while anything that cannot be read stops the whole collection.
 */
#include "send/send_sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"
#include "send/stream_state.h"
#include "transfer/tree_path.h"
#include "wire/transfers.h"

namespace vrel {
namespace {

// Called only for entries that are neither a folder nor a regular file, so what remains at the end
// is a character or block device.
const char* skippedKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a pipe";
  return "a device";
}

class FolderWalk {
 public:
  // Holds references only: the list and the warning sink must outlive the walk, and all typed
  // folders add to the same list.
  FolderWalk(StreamSources& out, const WarningSink& warn) : out_(out), warn_(warn) {}

  // `dir` is open on the folder at `abs`, whose path in the tree is `rel`.
  Status walk(int dir, const std::string& abs, const std::string& rel) {
    if (auto st = checkTreePath(rel); !st) {
      return wrapf(st.error(), "cannot send folder {}", quote(abs));
    }
    auto names = entries(dir, abs);
    if (!names) return fail(names.error());
    // Compared again at the end to see whether anything was added beneath this folder.
    const std::size_t before = out_.files.size() + out_.directories.size();
    for (const auto& name : *names) {
      const std::string child_abs = abs == "/" ? "/" + name : abs + "/" + name;
      const std::string child_rel = rel + "/" + name;
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return wrapf(Error::fromErrno(errno, "stat " + child_abs), "read folder {}", quote(abs));
      }
      if (S_ISDIR(st.st_mode)) {
        // The entry is opened relative to the folder already open, and O_NOFOLLOW makes the open
        // fail if it has become a link since the stat above.
        FileHandle sub(
            ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) {
          return wrapf(Error::fromErrno(errno, "open " + child_abs), "read folder {}",
                       quote(child_abs));
        }
        if (auto s = walk(sub.fd(), child_abs, child_rel); !s) return s;
      } else if (S_ISREG(st.st_mode)) {
        if (auto s = checkTreePath(child_rel); !s) {
          return wrapf(s.error(), "cannot send {}", quote(child_abs));
        }
        out_.files.push_back({child_abs, child_rel, (st.st_mode & S_IXUSR) != 0});
      } else {
        warn_(fmt::format("warning: not sending {} ({})\n", quote(child_rel),
                          skippedKind(st.st_mode)));
      }
    }
    // Only a folder that added nothing is listed itself, since the others are implied by their
    // files' paths. If a holds just an empty b, only "a/b" is recorded; a folder with nothing but
    // skipped entries counts as empty too.
    if (out_.files.size() + out_.directories.size() == before) out_.directories.push_back(rel);
    return {};
  }

 private:
  // The names in the folder, sorted, so a second run walks it alike.
  static Result<std::vector<std::string>> entries(int dir, const std::string& abs) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate; walk still needs `dir` for its stat and open calls.
    int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      int e = errno;
      if (fd >= 0) ::close(fd);
      return wrapf(Error::fromErrno(e, "open " + abs), "read folder {}", quote(abs));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // saved right after the loop because closedir may change it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string name(e->d_name);
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return wrapf(Error::fromErrno(e, "read " + abs), "read folder {}", quote(abs));
    std::sort(names.begin(), names.end());
    return names;
  }

  StreamSources& out_;
  const WarningSink& warn_;
};

}  // namespace

Result<StreamSources> collectSendSources(const std::vector<std::string>& typed,
                                         const WarningSink& warn) {
  StreamSources out;
  std::set<std::string> folder_names;
  FolderWalk walker(out, warn);
  for (const auto& path : typed) {
    auto info = statPath(path);
    // A path that cannot be examined is kept as a plain file, leaving the error to
    // validateFilesForSend. Files typed on their own have an empty tree path.
    if (!info || !info->is_dir) {
      out.files.push_back({path, "", false});
      continue;
    }
    auto abs = absoluteSourcePath(path);
    if (!abs) return wrapf(abs.error(), "resolve folder {}", quote(path));
    // The last part of the path becomes the root of the folder's tree, so x/src and y/src would
    // both put their files under "src/". The second one is refused instead of being merged.
    const std::string top = baseName(*abs);
    if (!folder_names.insert(top).second) {
      return failf("two folders named {}: send them in separate transfers", quote(top));
    }
    // The folder named on the command line may be reached through a link;
    // nothing beneath it is.
    FileHandle dir(::open(abs->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
      return wrapf(Error::fromErrno(errno, "open " + *abs), "read folder {}", quote(*abs));
    }
    if (auto st = walker.walk(dir.fd(), *abs, top); !st) return fail(st.error());
  }
  // Counts files typed on their own as well as those found in folders; empty folders are not
  // counted.
  if (static_cast<std::int64_t>(out.files.size()) > wire::kMaxTransferFiles) {
    return failf("these folders hold {} files; one transfer takes at most {}", out.files.size(),
                 wire::kMaxTransferFiles);
  }
  return out;
}

}  // namespace vrel
