#include "receive/download_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>

#include "base/files.h"
#include "base/paths.h"

namespace vrel {
namespace {

constexpr int kMaxNumberedCandidates = 100000;  // N runs 1..99999
constexpr std::size_t kDefaultNameMax = 255;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Length of a leading volume prefix: "C:" or a network "\\host\share".
std::size_t volumePrefixLength(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(name[0])) != 0) {
    return 2;
  }
  if (name.size() >= 3 && isSeparator(name[0]) && isSeparator(name[1]) && !isSeparator(name[2])) {
    std::size_t i = 2;
    while (i < name.size() && !isSeparator(name[i])) ++i;  // host
    if (i < name.size()) {
      ++i;
      while (i < name.size() && !isSeparator(name[i])) ++i;  // share
    }
    return i;
  }
  return 0;
}

// The candidate inside dir: the name is one path element and is joined
// without lexical cleaning, so it can never climb out of the directory.
std::string candidatePath(const std::string& dir, std::string_view name) {
  std::string base = cleanPath(dir);
  if (base != "/") base += '/';
  base += name;
  return base;
}

// Free means nothing at all is there, a dangling link included.
Result<bool> isTaken(const std::string& path) {
  auto info = lstatPath(path);
  if (info) return true;
  if (info.error().isNotFound()) return false;
  return fail(info.error());
}

// The longest name the directory's file system takes.
std::size_t nameLimit(const std::string& dir) {
  long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kDefaultNameMax;
}

// At most `max` bytes of s, never cutting a UTF-8 sequence in two.
std::string_view utf8Prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::size_t fdNameLimit(int dir) {
  long limit = ::fpathconf(dir, _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kDefaultNameMax;
}

// stem-N.ext for name = stem.ext: the extension begins at the last dot (a
// name that is all extension has an empty stem). The stem gives way to the
// number, then the extension, so a numbered name fits wherever the name did.
std::string numberedName(std::string_view name, int n, std::size_t name_max) {
  std::string_view stem(name);
  std::string_view ext;
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find_first_of("/\\", dot) == std::string_view::npos) {
    ext = stem.substr(dot);
    stem = stem.substr(0, dot);
  }
  const std::string number = fmt::format("-{}", n);
  const std::size_t room = name_max > number.size() ? name_max - number.size() : 0;
  std::string_view e = utf8Prefix(ext, room);
  std::string_view st = utf8Prefix(stem, room - e.size());
  return fmt::format("{}{}{}", st, number, e);
}

}  // namespace

std::optional<std::string> reduceFileName(const std::string& name) {
  std::string_view rest(name);
  // A NUL would cut the path short at the system call; such a name is refused.
  if (rest.find('\0') != std::string_view::npos) return std::nullopt;
  rest.remove_prefix(volumePrefixLength(rest));
  while (!rest.empty() && isSeparator(rest.back())) rest.remove_suffix(1);
  std::size_t pos = rest.find_last_of("/\\");
  if (pos != std::string_view::npos) rest.remove_prefix(pos + 1);
  if (rest.empty() || rest == ".") return std::nullopt;
  return std::string(rest);
}

Result<std::string> uniqueDownloadPath(const std::string& dir, const std::string& name) {
  std::string first = candidatePath(dir, name);
  auto taken = isTaken(first);
  if (!taken) return fail(taken.error());
  if (!*taken) return first;
  const std::size_t name_max = nameLimit(dir);
  for (int n = 1; n < kMaxNumberedCandidates; ++n) {
    std::string candidate = candidatePath(dir, numberedName(name, n, name_max));
    auto t = isTaken(candidate);
    if (!t) return fail(t.error());
    if (!*t) return candidate;
  }
  return failf("unable to generate unique download filename");
}

Result<std::string> freeNameIn(int dir, const std::string& name) {
  const std::size_t name_max = fdNameLimit(dir);
  for (int n = 0; n < kMaxNumberedCandidates; ++n) {
    std::string candidate = n == 0 ? name : numberedName(name, n, name_max);
    struct stat st {};
    if (::fstatat(dir, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return fail(Error::fromErrno(errno, "stat " + candidate));
    return candidate;
  }
  return failf("unable to generate unique download filename");
}

Result<FreeFolder> makeFreeFolder(int dir, const std::string& name) {
  const std::size_t name_max = fdNameLimit(dir);
  for (int n = 0; n < kMaxNumberedCandidates; ++n) {
    std::string candidate = n == 0 ? name : numberedName(name, n, name_max);
    // Made, not looked for: an entry of that name, a link included, is
    // never taken over.
    if (::mkdirat(dir, candidate.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(Error::fromErrno(errno, "create folder " + candidate));
    }
    auto opened = openDirectoryBeneath(dir, candidate, false);
    if (!opened) return fail(opened.error());
    return FreeFolder{std::move(candidate), std::move(*opened)};
  }
  return failf("unable to generate unique download filename");
}

}  // namespace vrel
