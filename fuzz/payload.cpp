// Payload opening (PayloadOpener) with a fixed key: arbitrary record fields
// never crash and never restore more than the recorded original size. Half of the inputs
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
#include "transfer/sealing.h"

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

  vrel::SealedPayload payload;
  payload.Compression = compression;
  payload.Encryption = encryption;
  payload.OriginalSize = original_size;
  if ((flags & 1) != 0) {
    // The body as stored bytes, sealed as they are (not compressed first),
    // so arbitrary bytes reach decompression under a valid tag.
    const vrel::Bytes body = take(size);
    vrel::EncryptedData sealed;
    FUZZ_CHECK(vrel::encryptData(kKey, body.data(), body.size(), aad, sealed));
    payload.Nonce = std::move(sealed.nonce);
    payload.CipherText = std::move(sealed.ciphertext);
  } else {
    payload.Nonce = take(12);
    payload.CipherText = take(size);
  }

  static vrel::PayloadOpener opener;  // kept across inputs, as a receiving loop keeps it
  auto restored = opener.open(payload, kKey, aad);
  if (restored) {
    FUZZ_CHECK(original_size >= 0);
    FUZZ_CHECK(restored->size() == static_cast<std::uint64_t>(original_size));
  }
  return 0;
}
