// Payload restore with a fixed key: arbitrary record fields never crash and
// never restore more than the recorded original size. Half of the inputs
// are sealed under the key first, so decompression is reached too.
//
// Input layout (short inputs leave the rest empty):
//   byte 0      bit 0: seal the body under the key (else it is nonce and
//               ciphertext as given); bits 1-2: compression "gzip", "none",
//               "" or "GZIP"; bit 3: encryption "aes-128-gcm" instead of
//               "aes-256-gcm"
//   bytes 1-8   original size, little-endian, signed
//   byte 9      length n of the associated data, then n bytes of it
//   rest        the body: stored bytes to seal, or 12 bytes of nonce and
//               the ciphertext
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/payload_cipher.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vrel::Bytes kKey(32, 0x5a);
  static constexpr std::string_view kCompressions[] = {"gzip", "none", "", "GZIP"};

  std::size_t at = 0;
  auto take = [&](std::size_t n) {
    n = std::min(n, size - at);
    const std::uint8_t* p = data + at;
    at += n;
    return vrel::Bytes(p, p + n);
  };
  const vrel::Bytes mode = take(1);
  const std::uint8_t flags = mode.empty() ? 0 : mode[0];
  std::uint64_t raw_size = 0;
  const vrel::Bytes size_bytes = take(8);
  for (std::size_t i = 0; i < size_bytes.size(); ++i)
    raw_size |= std::uint64_t{size_bytes[i]} << (8 * i);
  const auto original_size = static_cast<std::int64_t>(raw_size);
  const vrel::Bytes aad_length = take(1);
  const vrel::Bytes aad_bytes = take(aad_length.empty() ? 0 : aad_length[0]);
  const std::string aad(aad_bytes.begin(), aad_bytes.end());
  const std::string_view compression = kCompressions[(flags >> 1) & 3];
  const std::string_view encryption = (flags & 8) != 0 ? "aes-128-gcm" : vrel::kEncryptionMethod;

  vrel::Bytes nonce;
  vrel::Bytes ciphertext;
  if ((flags & 1) != 0) {
    auto sealed = vrel::encryptData(kKey, take(size), aad);
    FUZZ_CHECK(sealed);
    nonce = std::move(sealed->nonce);
    ciphertext = std::move(sealed->ciphertext);
  } else {
    nonce = take(12);
    ciphertext = take(size);
  }

  auto restored =
      vrel::restorePayload(kKey, compression, original_size, aad, encryption, nonce, ciphertext);
  if (restored) {
    FUZZ_CHECK(original_size >= 0);
    FUZZ_CHECK(restored->size() == static_cast<std::uint64_t>(original_size));
  }
  return 0;
}
