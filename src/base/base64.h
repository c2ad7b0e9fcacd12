// Base64 (RFC 4648): the standard padded alphabet used inside every JSON
// record, and the URL-safe unpadded alphabet of key IDs and credentials.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel {

// Appends the padded standard encoding of data to out.
void appendBase64(std::string& out, const std::uint8_t* data, std::size_t size);
std::string encodeBase64(const std::vector<std::uint8_t>& data);
// Decodes padded standard base64; false on any malformed input.
bool decodeBase64(std::string_view text, std::vector<std::uint8_t>& out);
// The same into `out`, which has room for three bytes per four characters
// and may be the text's own memory, or start before it (a decoding in
// place never overtakes what it still reads). Gives the decoded size, or
// nothing for malformed input (`out` then holds unspecified bytes).
std::optional<std::size_t> decodeBase64Into(std::string_view text, std::uint8_t* out);

std::string encodeBase64URL(const std::uint8_t* data, std::size_t size);

}  // namespace vrel
