// Small text helpers shared by every subsystem: trimming, case, byte sizes
// and column padding that counts characters rather than bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrel {

std::string_view trimSpace(std::string_view s);
std::string toLowerASCII(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII letters only
bool hasPrefix(std::string_view s, std::string_view prefix);

// "1.5 KB", "10.0 MB", "1.00 GB", "5.00 TB"; binary units, "%d B" below 1024.
std::string humanBytes(std::int64_t n);

// Number of Unicode code points (an invalid byte counts as one).
std::size_t codePointCount(std::string_view s);
// s padded on the right with spaces to `width` code points; never shortened.
std::string padRight(std::string_view s, std::size_t width);

// Lower-case hexadecimal of bytes.
std::string hexLower(const std::uint8_t* data, std::size_t size);

}  // namespace vrel
