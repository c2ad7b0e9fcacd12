// Base64: the padded standard decoder against a plain reference decoder,
// encode(decode(x)) == x for canonical input, and the URL-safe encoding
// read back through the standard alphabet.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "fuzz_check.h"

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// RFC 4648 padded base64, one character at a time. Bits below the last
// whole byte are ignored, as the product's decoder does; `canonical` says
// whether they were zero.
std::optional<std::vector<std::uint8_t>> ReferenceDecode(std::string_view text, bool& canonical) {
  canonical = true;
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    std::size_t v = kStd.find(text[i]);
    if (v == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  canonical = bits == 0;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<std::uint8_t> decoded;
  const bool ok = vrel::decodeBase64(text, decoded);
  bool canonical = true;
  auto reference = ReferenceDecode(text, canonical);
  FUZZ_CHECK(ok == reference.has_value());
  if (ok) {
    FUZZ_CHECK(decoded == *reference);
    std::string encoded = vrel::encodeBase64(decoded);
    if (canonical) FUZZ_CHECK(encoded == text);
    std::vector<std::uint8_t> again;
    FUZZ_CHECK(vrel::decodeBase64(encoded, again) && again == decoded);
  }

  // The input as bytes: both encodings, and back.
  const std::vector<std::uint8_t> bytes(data, data + size);
  std::string standard = vrel::encodeBase64(bytes);
  FUZZ_CHECK(standard.size() == (size + 2) / 3 * 4);
  std::string appended = "x";
  vrel::appendBase64(appended, data, size);
  FUZZ_CHECK(appended == "x" + standard);
  std::vector<std::uint8_t> back;
  FUZZ_CHECK(vrel::decodeBase64(standard, back) && back == bytes);

  // URL-safe: the standard text with - and _ for + and /, unpadded.
  std::string url = vrel::encodeBase64URL(data, size);
  std::string as_standard = url;
  for (char& c : as_standard) {
    FUZZ_CHECK(c != '+' && c != '/' && c != '=');
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (as_standard.size() % 4 != 0) as_standard += '=';
  FUZZ_CHECK(as_standard == standard);
  return 0;
}
