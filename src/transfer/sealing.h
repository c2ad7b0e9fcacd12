// The one road by which payloads are sealed and opened: the message and
// files of an envelope and every piece of a streamed file alike.
//
// Sealing gzips a payload when that makes it smaller, then seals it with
// AES-256-GCM under the transfer key and the associated data that binds it
// to its place (transferAAD, streamChunkAAD). Opening decrypts, then
// inflates against the recorded original size. Each sealer and opener owns
// the memory it works in (the gzip output and ciphertext, the restored
// bytes) and reuses it for the next payload, so a run of pieces allocates
// and clears nothing per piece; a caller with one payload keeps a local one.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/payload_cipher.h"
#include "wire/records.h"

namespace vrel {

// Which step of sealing failed, so a caller can name it in its own words.
enum class SealStep { kCompress, kEncrypt };
struct SealFailure {
  SealStep step;
  Error error;
};

class PayloadSealer {
 public:
  // The sealed payload views this sealer's memory and holds until the next
  // seal: it is encoded from there without a copy.
  std::expected<SealedPayloadView, SealFailure> seal(std::span<const std::uint8_t> data,
                                                     const Bytes& key, std::string_view aad);
  // The same in the caller's memory, so a piece needs no buffers of the
  // sealer's: `buffer` holds the payload in its first `size` bytes, with
  // room for the 16-byte tag after them, and `scratch` (at least `size`
  // bytes) takes the gzip attempt. The sealed payload's cipher text is
  // then the start of `buffer`.
  std::expected<SealedPayloadView, SealFailure> sealInPlace(std::span<std::uint8_t> buffer,
                                                            std::size_t size,
                                                            std::span<std::uint8_t> scratch,
                                                            const Bytes& key,
                                                            std::string_view aad);

 private:
  std::unique_ptr<std::uint8_t[]> compressed_;
  std::size_t compressed_size_ = 0;
  EncryptedData sealed_;
  Bytes nonce_;  // of the last payload sealed in place
};

class PayloadOpener {
 public:
  // Opens `payload` in place: its ciphertext is used up, and afterwards
  // holds memory the caller may reuse for the next payload it receives. The
  // restored bytes live in this opener until the next open. The recorded
  // original size bounds the inflation; a negative one is refused.
  Result<std::span<const std::uint8_t>> open(SealedPayload& payload, const Bytes& key,
                                             std::string_view aad);
  // The same for a payload whose ciphertext lies in the caller's memory
  // (the ciphertext member of `payload` is not read): it is decrypted
  // there, and the restored bytes are that memory when stored plain, or
  // this opener's until the next open when inflated.
  Result<std::span<const std::uint8_t>> open(const SealedPayload& payload,
                                             std::span<std::uint8_t> cipher_text,
                                             const Bytes& key, std::string_view aad);

 private:
  Bytes restored_;
};

// A copy that owns its ciphertext, for a record that keeps one (the message
// and files of an envelope).
SealedPayload ownedPayload(const SealedPayloadView& view);

}  // namespace vrel
