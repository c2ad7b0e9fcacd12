/*
 * Checks a folder path's form and splits it at "/". checkTreePath tests the whole path first, then
 * its elements from left to right, and reports the first rule broken. treePathElements checks
 * nothing itself, and its views point into the caller's path.
 */
#include "transfer/tree_path.h"

#include <cstdint>

#include "base/quote.h"

namespace vrel {
namespace {

// C0 and C1 controls and DEL; an invalid UTF-8 byte is not a control.
bool holdsControl(std::string_view s) {
  // Goes by code point, because a continuation byte can look like a C1 control: U+00C9 is C3 89,
  // and 89 alone would be refused.
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = decodeUTF8(s, i, cp);
    if (n == 0) {
      cp = static_cast<unsigned char>(s[i]);
      n = 1;
      if (cp >= 0x80) cp = 0xFFFD;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    i += n;
  }
  return false;
}

}  // namespace

Status checkTreePath(std::string_view path) {
  if (path.empty()) return failf("the path is empty");
  if (path.front() == '/') return failf("the path is absolute");
  if (path.size() > kMaxTreePathBytes) {
    return failf("the path is longer than {} bytes", kMaxTreePathBytes);
  }
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view e = path.substr(start, end - start);
    if (e.empty()) return failf("the path has an empty element");
    if (e == "." || e == "..") return failf("the path has a {} element", quote(e));
    if (e.size() > kMaxTreeElementBytes) {
      return failf("an element of the path is longer than {} bytes", kMaxTreeElementBytes);
    }
    if (e.find('\\') != std::string_view::npos) return failf("the path holds a backslash");
    if (holdsControl(e)) return failf("the path holds a control character");
    if (end == path.size()) return {};
    // After a trailing slash, `start` equals the path's size, so the next round finds an empty
    // element and refuses "photos/".
    start = end + 1;
  }
}

std::vector<std::string_view> treePathElements(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    // After the last element this passes the path's size, which ends the loop.
    start = end + 1;
  }
  return out;
}

}  // namespace vrel
