// The parts of an absolute URL that decide where a request goes: its
// scheme and host. Lexical only: nothing is resolved or percent-decoded.
#pragma once

#include <string_view>

namespace vrel {

struct URLParts {
  std::string_view scheme;  // before "://"; empty when there is none
  std::string_view host;    // without user info, port and IPv6 brackets
};

// Views into `url`, which must outlive them.
URLParts splitURL(std::string_view url);

}  // namespace vrel
