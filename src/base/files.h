// File-system access, with OS errors mapped once: ENOENT becomes a
// not-found Error, anything else an I/O Error, both carrying the
// operation and path ("open /x/y: No such file or directory").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vrel {

struct FileInfo {
  std::int64_t size = 0;
  std::int64_t modified_unix_nano = 0;
  bool is_dir = false;
  bool is_regular = false;
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;
};

// stat(2), following links.
Result<FileInfo> statPath(const std::string& path);
// lstat(2), not following links.
Result<FileInfo> lstatPath(const std::string& path);

Result<std::string> readFile(const std::string& path);
// The whole file after what `out` holds, read straight into its memory.
Status appendFile(const std::string& path, std::string& out);

// Replaces the file's whole content atomically: a temporary file in the same
// directory is written, flushed to stable storage and renamed over the path,
// so a crash leaves either the old or the new content, never a mix.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates a new file that must not exist yet (never following a link at
// that name) with the content, flushed to stable storage. The file appears
// with its whole content at once (written aside, then linked into place),
// so a concurrent reader never sees it partly written. An existing entry
// gives an error with errno EEXIST.
Status writeFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// A new file written in full aside (a temporary name in its directory) and
// flushed, then given its name at once; removed when dropped unplaced. Lets
// a caller prepare several files and place all of them or none.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept : tmp_(std::move(other.tmp_)) { other.tmp_.clear(); }
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  static Result<StagedFile> write(const std::string& dir, std::string_view data, mode_t mode);
  // Gives it the name `path` in the same directory, never replacing an
  // entry there (an error with errno EEXIST when one exists).
  Status place(const std::string& path);

 private:
  explicit StagedFile(std::string tmp) : tmp_(std::move(tmp)) {}
  std::string tmp_;  // empty once placed
};

// Creates the directory and any missing parents with the mode; existing
// directories are left as they are.
Status mkdirAll(const std::string& path, mode_t mode);

// Deletes the file; a missing file is success.
Status removeFile(const std::string& path);

// The names of the entries of a directory ("." and ".." left out), in no
// particular order. A missing directory gives the not-found error.
Result<std::vector<std::string>> listDirectory(const std::string& dir);

// Whether anything exists at the path; an error only when that cannot be
// determined.
Result<bool> fileExists(const std::string& path);

// Flushes a directory's entries (after a rename or create) to stable storage.
void syncDirectory(const std::string& dir);

// An open file descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.Release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes and reports the error of close(2).
  Status Close(const std::string& path);

 private:
  int fd_ = -1;
};

// The directory `rel` beneath the open directory `root` ("" gives root
// again), opened one element at a time and, with `create`, each element
// made first (mode 0700) when missing. A symbolic link is never followed
// and the walk never leaves `root`: each element is opened with openat2
// under RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or, where the kernel lacks
// openat2, with openat and O_NOFOLLOW | O_DIRECTORY. `rel` holds plain
// elements joined by "/" (no "." or ".."); a link where an element should
// be is an error (ELOOP or ENOTDIR).
Result<FileHandle> openDirectoryBeneath(int root, std::string_view rel, bool create);
// For tests: act as if the kernel had no openat2.
void pretendNoOpenat2ForTesting(bool on);

// Whole-buffer write and positional read helpers on a descriptor.
Status writeAll(int fd, const void* data, std::size_t size, const std::string& path);
// Asks the file system to set aside `size` bytes from `offset` without
// changing the file's size, so a file written piece by piece, each piece
// synced, does not allocate blocks (and commit its journal) at every sync.
// Best effort: a file system that cannot do it changes nothing.
void preallocate(int fd, std::int64_t offset, std::int64_t size);
// Flushes `fd` to stable storage (fsync).
Status syncFile(int fd, const std::string& path);
// Reads up to size bytes at offset; stops early only at end of file.
Result<std::size_t> readAt(int fd, void* data, std::size_t size, std::int64_t offset,
                           const std::string& path);

}  // namespace vrel
