// Times as the system writes and shows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrel {

// RFC 3339 in UTC with whole seconds and "Z": 2025-03-01T12:00:00Z.
std::string formatRFC3339UTC(std::time_t t);
// Current time in that form.
std::string nowRFC3339UTC();

// Parses RFC 3339 with seconds, an optional fraction and "Z" or a numeric
// offset; gives Unix seconds (fraction dropped).
std::optional<std::int64_t> parseRFC3339(std::string_view text);

// "2025-03-01 13:05" in the machine's local time zone.
std::string formatLocalMinute(std::int64_t unix_seconds);

// A length of time as a person types it: whole numbers each followed by a
// unit, "h", "m", "s" or "ms" ("2m", "1m30s", "500ms"), or "0". Failure:
// "invalid duration %q".
Result<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace vrel
