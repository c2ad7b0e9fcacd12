#include "receive/download_path.h"

#include <cctype>

#include "base/files.h"
#include "base/paths.h"

namespace vrel {
namespace {

constexpr int kMaxNumberedCandidates = 100000;  // N runs 1..99999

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

  std::string_view stem(name);
  std::string_view ext;
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos) {
    ext = stem.substr(dot);
    stem = stem.substr(0, dot);
  }
  for (int n = 1; n < kMaxNumberedCandidates; ++n) {
    std::string candidate = candidatePath(dir, fmt::format("{}-{}{}", stem, n, ext));
    auto t = isTaken(candidate);
    if (!t) return fail(t.error());
    if (!*t) return candidate;
  }
  return failf("unable to generate unique download filename");
}

}  // namespace vrel
