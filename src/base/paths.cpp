/*
 * Resolves paths as text, with the working directory lookup in absPath as the one system call.
 * cleanPath splits a path into elements, keeps a stack of those that survive and joins them again.
 * joinPath, dirName and absPath return their results through it, while baseName only slices its
 * input.
 */
#include "base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vrel {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A leading ".." in a relative path must stay: "a/../../b" becomes "../b", while "/../a"
      // becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Joining an empty `a` with "/" would turn a relative `b` into a rooted path.
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

std::string dirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" and not ".".
  return cleanPath(path.substr(0, slash + 1));
}

Result<std::string> absPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::string cwd(4096, '\0');
  // A directory name too long for the buffer comes back as an error.
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return fail(Error::fromErrno(errno, "getwd"));
  cwd.resize(cwd.find('\0'));
  return joinPath(cwd, path);
}

}  // namespace vrel
