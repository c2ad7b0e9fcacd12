// Quoted strings: any bytes quote to text that unquotes back to them, one
// character quotes to a rune that unquotes back to it, and unquote of any
// input returns a value or "invalid syntax" without a crash.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string quoted = vrel::quote(input);
  FUZZ_CHECK(quoted.find('\n') == std::string::npos);  // the files are line-based
  auto back = vrel::unquote(quoted);
  FUZZ_CHECK(back && *back == input);

  std::uint32_t cp = 0;
  if (std::size_t n = vrel::decodeUTF8(input, 0, cp); n > 0) {
    std::string_view one = input.substr(0, n);
    auto rune = vrel::unquote(vrel::quoteRune(one));
    FUZZ_CHECK(rune && *rune == one);
  }

  if (auto decoded = vrel::unquote(input)) {
    auto again = vrel::unquote(vrel::quote(*decoded));
    FUZZ_CHECK(again && *again == *decoded);
  }
  return 0;
}
