/*
 * Splits a URL by string search alone, narrowing the authority step by step: path, query or
 * fragment go first, then user info, then the port or the brackets.
 */
#include "base/url.h"

namespace vrel {

URLParts splitURL(std::string_view url) {
  URLParts parts;
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return parts;
  parts.scheme = url.substr(0, sep);
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' ends the user info, so "u@v@h" yields "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    parts.host =
        close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
  } else {
    parts.host = authority.substr(0, authority.find(':'));
  }
  return parts;
}

}  // namespace vrel
