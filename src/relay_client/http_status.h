// Standard HTTP reason phrases, for relay answers that come without a
// message of their own (and HTTP/2 answers, which carry no reason phrase).
#pragma once

#include <string_view>

namespace vrel {

// The registered reason phrase of an HTTP status code, or "" when the code
// has none.
std::string_view httpReasonPhrase(int status);

}  // namespace vrel
