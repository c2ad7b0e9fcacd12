// The quoted-string form: what "%q" prints in messages and how every value
// of the plain-text files is written, and its decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrel {

// Double-quoted, backslash-escaped; printable characters of any script are
// kept, other characters escaped (\n, \x1b, \u00a0, \U0001f600), bytes that
// are not valid UTF-8 as \xNN.
std::string quote(std::string_view s);
// One character between single quotes, escaped the same way (' as \').
std::string quoteRune(std::string_view utf8_char);

// A text from outside (a relay-supplied name or ID) as it may be shown on a
// terminal: in quoted form when it holds a control or format character (an
// escape sequence, a bidirectional override), a line or paragraph separator
// or bytes that are not UTF-8, so none reaches the terminal raw; unchanged
// otherwise.
std::string displayText(std::string_view s);

// A sender's text (a message) as it may be written to a terminal: control
// characters other than line feed and tab, format characters (category Cf,
// such as a bidirectional override) and bytes that are not UTF-8 are
// written in their escaped form as quote() writes them; everything else,
// backslashes and quotes included, is kept as it is.
std::string terminalText(std::string_view s);

// Decodes one double-, back- or single-quoted string with nothing after its
// closing quote. nullopt means "invalid syntax".
std::optional<std::string> unquote(std::string_view s);

// Whether the code point is printable: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool isPrintable(std::uint32_t cp);

// Decodes the UTF-8 sequence at s[i]; returns its length, or 0 when the byte
// at i does not start a valid sequence (cp is then the byte itself).
std::size_t decodeUTF8(std::string_view s, std::size_t i, std::uint32_t& cp);
void appendUTF8(std::string& out, std::uint32_t cp);

}  // namespace vrel
