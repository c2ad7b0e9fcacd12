/*
 * Holds stateless string helpers that work on bytes, except for codePointCount and padRight, which
 * measure text in decoded UTF-8 characters.
 */
#include "base/text.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace vrel {

namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A-Z stay untouched, so multi-byte characters remain intact and the length
    // never changes.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLowerASCII(a) == toLowerASCII(b);
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  // substr stops at the end of `s`, so a string shorter than the prefix just compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

std::string humanBytes(std::int64_t n) {
  constexpr std::int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;
  double v = static_cast<double>(n);
  // The unit is chosen before rounding: 1536 gives "1.5 KB", but 1048575 gives "1024.0 KB".
  // Negative values print as plain bytes.
  if (n >= kTB) return fmt::format("{:.2f} TB", v / static_cast<double>(kTB));
  if (n >= kGB) return fmt::format("{:.2f} GB", v / static_cast<double>(kGB));
  if (n >= kMB) return fmt::format("{:.1f} MB", v / static_cast<double>(kMB));
  if (n < kKB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", v / static_cast<double>(kKB));
}

std::size_t codePointCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    std::uint32_t cp;
    std::size_t n = decodeUTF8(s, i, cp);
    // An invalid byte must still advance i, or the loop would not end.
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t count = codePointCount(s);
  // The guard keeps the unsigned subtraction from wrapping when the text is already wider.
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string hexLower(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

}  // namespace vrel
