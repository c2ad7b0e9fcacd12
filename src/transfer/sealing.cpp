/*
 * Compresses and encrypts payloads, and decrypts and restores them. Both classes offer two routes:
 * one through buffers they keep between calls, one in memory the caller lends. Results are views,
 * so a caller must finish with one before using the same sealer or opener again, or copy it with
 * ownedPayload. Opening decrypts first, so the decompressor sees just bytes that passed
 * authentication.
 */
#include "transfer/sealing.h"

#include <cstring>

#include "crypto/compression.h"

namespace vrel {

std::expected<SealedPayloadView, SealFailure> PayloadSealer::seal(
    std::span<const std::uint8_t> data, const Bytes& key, std::string_view aad) {
  // Room for everything gzip may keep (one byte less than the input).
  if (compressed_size_ < data.size()) {
    compressed_.reset();  // free the old one before the new one is taken
    // The new memory is left uninitialised, as the code below reads no more of it than gzip wrote.
    compressed_ = std::make_unique_for_overwrite<std::uint8_t[]>(data.size());
    compressed_size_ = data.size();
  }
  auto stored = compressPayload(data.data(), data.size(), compressed_.get());
  if (!stored) return std::unexpected(SealFailure{SealStep::kCompress, stored.error()});
  // An incompressible payload is encrypted straight from the caller's bytes.
  const bool gzip = stored->has_value();
  auto sealed = gzip ? encryptData(key, compressed_.get(), **stored, aad, sealed_)
                     : encryptData(key, data.data(), data.size(), aad, sealed_);
  if (!sealed) return std::unexpected(SealFailure{SealStep::kEncrypt, sealed.error()});
  SealedPayloadView out;
  out.Compression = gzip ? kCompressionGzip : kCompressionNone;
  out.Encryption = sealed_.method;
  out.OriginalSize = static_cast<std::int64_t>(data.size());
  out.StoredSize = static_cast<std::int64_t>(sealed_.ciphertext.size());
  out.Nonce = sealed_.nonce;
  out.CipherText = sealed_.ciphertext;
  return out;
}

std::expected<SealedPayloadView, SealFailure> PayloadSealer::sealInPlace(
    std::span<std::uint8_t> buffer, std::size_t size, std::span<std::uint8_t> scratch,
    const Bytes& key, std::string_view aad) {
  // Checked before anything is written. The tag follows the stored bytes, which are never more
  // than `size`, so a payload of 1000 bytes needs 1016 in `buffer` and 1000 in `scratch`.
  if (buffer.size() < size + kGCMTagSize || scratch.size() < size) {
    return std::unexpected(SealFailure{SealStep::kEncrypt, Error("no room to seal in place")});
  }
  auto stored = compressPayload(buffer.data(), size, scratch.data());
  if (!stored) return std::unexpected(SealFailure{SealStep::kCompress, stored.error()});
  // The plain bytes are no longer needed once gzip has them: the smaller
  // form takes their place.
  const bool gzip = stored->has_value();
  const std::size_t n = gzip ? **stored : size;
  // From here on the plain payload in `buffer` is being overwritten, so a caller cannot retry from
  // it after a failure.
  if (gzip) std::memcpy(buffer.data(), scratch.data(), n);
  auto nonce = encryptInPlace(key, buffer.data(), n, aad);
  if (!nonce) return std::unexpected(SealFailure{SealStep::kEncrypt, nonce.error()});
  // The returned view refers to the nonce, so it is kept in the sealer; a local one would be gone
  // on return.
  nonce_ = std::move(*nonce);
  SealedPayloadView out;
  out.Compression = gzip ? kCompressionGzip : kCompressionNone;
  out.Encryption = kEncryptionMethod;
  out.OriginalSize = static_cast<std::int64_t>(size);
  // If 1000 bytes gzip to 400, the original size is 1000 and the stored size 416, tag included.
  out.StoredSize = static_cast<std::int64_t>(n + kGCMTagSize);
  out.Nonce = nonce_;
  out.CipherText = buffer.first(n + kGCMTagSize);
  return out;
}

Result<std::span<const std::uint8_t>> PayloadOpener::open(SealedPayload& payload, const Bytes& key,
                                                          std::string_view aad) {
  // The plain bytes, possibly still gzipped, replace the cipher text in `payload`, where the
  // decompression below reads them.
  if (auto st = decryptData(key, aad, payload.Encryption, payload.Nonce, payload.CipherText); !st) {
    return fail(st.error());
  }
  // Records never carry a negative original size: it would switch the size
  // check off and let a sender inflate without limit.
  if (payload.OriginalSize < 0) return failf("invalid original size {}", payload.OriginalSize);
  if (auto st = decompressPayload(payload.Compression, payload.CipherText, payload.OriginalSize,
                                  restored_);
      !st) {
    return fail(st.error());
  }
  return std::span<const std::uint8_t>(restored_);
}

Result<std::span<const std::uint8_t>> PayloadOpener::open(const SealedPayload& payload,
                                                          std::span<std::uint8_t> cipher_text,
                                                          const Bytes& key, std::string_view aad) {
  auto plain = decryptInPlace(key, aad, payload.Encryption, payload.Nonce, cipher_text);
  if (!plain) return fail(plain.error());
  if (payload.OriginalSize < 0) return failf("invalid original size {}", payload.OriginalSize);
  // The result may lie in `cipher_text` itself, so the caller must leave that memory alone while
  // using it.
  return restorePayload(payload.Compression, *plain, payload.OriginalSize, restored_);
}

SealedPayload ownedPayload(const SealedPayloadView& view) {
  SealedPayload out;
  out.Compression = view.Compression;
  out.Encryption = view.Encryption;
  out.OriginalSize = view.OriginalSize;
  out.StoredSize = view.StoredSize;
  out.Nonce.assign(view.Nonce.begin(), view.Nonce.end());
  out.CipherText.assign(view.CipherText.begin(), view.CipherText.end());
  return out;
}

}  // namespace vrel
