/*
 * Turns arbitrary bytes into escaped text and back, on top of one strict UTF-8 decoder. quote()
 * and terminalText() walk their input through forEachCharacter, which writes undecodable bytes as
 * hex itself and hands whole characters to a callback; AppendEscaped then picks the shortest
 * fitting escape. unquote() runs the other way, checking the delimiters and letting UnquoteChar
 * consume the body piece by piece, so it restores exactly what quote() was given. displayText()
 * only scans, and falls back to quote() for the whole text at the first character it will not
 * show.
 */
#include "base/quote.h"

#include <utf8proc.h>

namespace vrel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first: 0x1b with 2 digits shifts by 4, then 0, and gives
// "1b".
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
}

void AppendEscaped(std::string& out, std::uint32_t cp, std::string_view raw, char quote) {
  // Tested before printability, since the quote and the backslash are printable and would
  // otherwise go out raw and break decoding.
  if (cp == static_cast<std::uint32_t>(quote) || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
    return;
  }
  if (isPrintable(cp)) {
    out.append(raw);
    return;
  }
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += "\\x";
    AppendHex(out, cp, 2);
  } else if (cp <= 0xFFFF) {
    out += "\\u";
    AppendHex(out, cp, 4);
  } else {
    out += "\\U";
    AppendHex(out, cp, 8);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one character or escape at s[i] inside a string quoted with
// `quote`, appending its bytes; advances i. False on invalid syntax.
bool UnquoteChar(std::string_view s, std::size_t& i, char quote, std::string& out) {
  char c = s[i];
  if (c == quote && (quote == '\'' || quote == '"')) return false;
  if (c != '\\') {
    std::uint32_t cp;
    std::size_t n = decodeUTF8(s, i, cp);
    // An undecodable byte is copied as it stands, and i still advances.
    if (n == 0) n = 1;
    out.append(s.substr(i, n));
    i += n;
    return true;
  }
  if (i + 1 >= s.size()) return false;
  char e = s[i + 1];
  i += 2;
  switch (e) {
    case 'a':
      out += '\a';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'v':
      out += '\v';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '\'':
    case '"':
      // Only the delimiter in use may be escaped: \' is invalid inside double quotes, and \"
      // inside single quotes.
      if (e != quote) return false;
      out += e;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + digits > s.size()) return false;
      std::uint32_t v = 0;
      for (int k = 0; k < digits; ++k) {
        int h = HexValue(s[i + k]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<std::uint32_t>(h);
      }
      i += digits;
      if (e == 'x') {
        out += static_cast<char>(v);
        return true;
      }
      // Surrogates and values past the Unicode range have no UTF-8 form, so appendUTF8 must not
      // get them.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      appendUTF8(out, v);
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // Octal escapes take exactly three digits. The first is already in `e`, so two more are
      // needed: \101 goes 1, 8, 65 and gives 'A'.
      if (i + 2 > s.size()) return false;
      std::uint32_t v = static_cast<std::uint32_t>(e - '0');
      for (int k = 0; k < 2; ++k) {
        char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + static_cast<std::uint32_t>(d - '0');
      }
      // Three octal digits reach 511, but the result must fit a byte: \377 is the largest
      // accepted.
      if (v > 255) return false;
      i += 2;
      out += static_cast<char>(v);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// The caller must ensure i < s.size(). `min` is the smallest value that needs a sequence of this
// length, and serves to reject overlong forms.
std::size_t decodeUTF8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  cp = c;
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2
  // 82 AC thus builds 0x2, 0x82, then 0x20AC.
  std::uint32_t v = c & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3Fu);
  }
  // C0 80 would decode to 0, below its minimum of 0x80, and is refused; cp still holds the lead
  // byte then.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n;
}

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isPrintable(std::uint32_t cp) {
  // The ASCII space needs its own test: its category is a separator, which the switch rejects
  // along with U+00A0 and other wide or special spaces.
  if (cp == ' ') return true;
  if (cp < 0x20 || cp == 0x7F) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

namespace {

// Walks `s` one UTF-8 character at a time: a byte that begins no valid
// sequence is written as \xHH, every character is handed to `emit` with
// its code point and bytes.
template <class Emit>
void forEachCharacter(std::string_view s, std::string& out, Emit emit) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    std::size_t n = decodeUTF8(s, i, cp);
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Skips one byte only, so a good character right after a broken lead byte is still decoded:
      // E2 41 gives \xe2 and then A.
      ++i;
      continue;
    }
    emit(cp, s.substr(i, n));
    i += n;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  forEachCharacter(
      s, out, [&](std::uint32_t cp, std::string_view raw) { AppendEscaped(out, cp, raw, '"'); });
  out += '"';
  return out;
}

std::string terminalText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEachCharacter(s, out, [&](std::uint32_t cp, std::string_view raw) {
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    const bool escaped = cp != '\n' && cp != '\t' &&
                         (category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF);
    if (escaped) {
      // Control and format characters are not printable, so AppendEscaped does escape them. Quotes
      // and backslashes take the other branch and stay bare.
      AppendEscaped(out, cp, raw, '"');
    } else {
      out.append(raw);
    }
  });
  return out;
}

std::string quoteRune(std::string_view utf8_char) {
  std::string out = "'";
  std::uint32_t cp = 0xFFFD;
  std::size_t n = utf8_char.empty() ? 0 : decodeUTF8(utf8_char, 0, cp);
  // decodeUTF8 overwrites cp even on failure, so the length decides. Empty or invalid input shows
  // U+FFFD; characters after the first are ignored.
  if (n == 0) {
    out += "\xEF\xBF\xBD";
  } else {
    AppendEscaped(out, cp, utf8_char.substr(0, n), '\'');
  }
  out += '\'';
  return out;
}

std::optional<std::string> unquote(std::string_view s) {
  // A lone quote character would otherwise count as both opening and closing quote.
  if (s.size() < 2) return std::nullopt;
  char quote = s.front();
  if (s.back() != quote) return std::nullopt;
  std::string_view body = s.substr(1, s.size() - 2);
  std::string out;
  if (quote == '`') {
    // Back quotes know no escapes: backslashes and line feeds are literal, and carriage returns
    // are dropped.
    for (char c : body) {
      if (c == '`') return std::nullopt;
      if (c != '\r') out += c;
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return std::nullopt;
  if (quote == '\'') {
    // Exactly one character; a raw line feed is refused as in double quotes.
    if (body.empty() || body.front() == '\n') return std::nullopt;
    std::size_t i = 0;
    if (!UnquoteChar(body, i, quote, out)) return std::nullopt;
    // For 'ab' the index stops at 1 with 2 bytes in the body, so it is refused.
    if (i != body.size()) return std::nullopt;
    return out;
  }
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] == '\n') return std::nullopt;
    if (!UnquoteChar(body, i, quote, out)) return std::nullopt;
  }
  return out;
}

std::string displayText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = decodeUTF8(s, i, cp);
    if (n == 0) return quote(s);
    // A no-break space passes here, yet is escaped if another character causes the text to be
    // quoted.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
      case UTF8PROC_CATEGORY_CC:
      case UTF8PROC_CATEGORY_CF:
      case UTF8PROC_CATEGORY_ZL:
      case UTF8PROC_CATEGORY_ZP:
        return quote(s);
      default:
        break;
    }
    i += n;
  }
  return std::string(s);
}

}  // namespace vrel
