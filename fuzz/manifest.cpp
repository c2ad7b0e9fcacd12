// The manifest check on records a relay sends: the first byte picks an
// envelope (even) or streaming metadata (odd), the rest is the record's
// JSON. Whatever decodes:
//   - its manifest splits back into exactly the items the record has, the
//     domain label first (the length-prefixed framing is unambiguous);
//   - the manifest survives a JSON round trip unchanged;
//   - the check says "unsigned" exactly when the signature is empty, and
//     "matches" exactly when it equals the tag under the key;
//   - the tag made under the key matches, and fails under another key.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "transfer/manifest_signature.h"
#include "wire/records.h"

namespace {

constexpr std::size_t kBadFraming = static_cast<std::size_t>(-1);

// Items of the manifest, or kBadFraming when a length runs past the end;
// `first` gets the first item.
std::size_t countItems(std::string_view m, std::string_view* first) {
  std::size_t count = 0;
  while (!m.empty()) {
    if (m.size() < 8) return kBadFraming;
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length = length << 8 | static_cast<std::uint8_t>(m[i]);
    m.remove_prefix(8);
    if (length > m.size()) return kBadFraming;
    if (count == 0) *first = m.substr(0, length);
    m.remove_prefix(length);
    ++count;
  }
  return count;
}

void checkSigning(const std::string& manifest, const vrel::Bytes& signature) {
  static const vrel::Bytes kKey(32, 0x5a);
  static const vrel::Bytes kOtherKey(32, 0xa5);
  auto tag = vrel::signManifest(manifest, kKey);
  FUZZ_CHECK(tag && tag->size() == 32);
  auto own = vrel::checkManifest(manifest, signature, kKey);
  FUZZ_CHECK(own);
  FUZZ_CHECK((*own == vrel::ManifestCheck::kUnsigned) == signature.empty());
  FUZZ_CHECK((*own == vrel::ManifestCheck::kMatches) == (signature == *tag));
  auto good = vrel::checkManifest(manifest, *tag, kKey);
  FUZZ_CHECK(good && *good == vrel::ManifestCheck::kMatches);
  auto other = vrel::checkManifest(manifest, *tag, kOtherKey);
  FUZZ_CHECK(other && *other == vrel::ManifestCheck::kMismatch);
}

template <class T, class Manifest>
void roundTrip(const T& record, const std::string& manifest, Manifest manifestOf) {
  T again{};
  FUZZ_CHECK(vrel::decodeJSON(vrel::encodeJSON(record), again));
  FUZZ_CHECK(manifestOf(again) == manifest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view label;
  if ((data[0] & 1) == 0) {
    vrel::TransferEnvelope env;
    if (!vrel::decodeJSON(body, env)) return 0;
    const std::string manifest = vrel::envelopeManifest(env);
    const std::size_t expected = 9 + (env.Message ? 5 : 0) + 1 + 6 * env.Files.size();
    FUZZ_CHECK(countItems(manifest, &label) == expected);
    FUZZ_CHECK(label == vrel::kEnvelopeManifestLabel);
    roundTrip(env, manifest, [](const auto& e) { return vrel::envelopeManifest(e); });
    checkSigning(manifest, env.Signature);
  } else {
    vrel::StreamTransferGetResponse meta;
    if (!vrel::decodeJSON(body, meta)) return 0;
    const std::string manifest = vrel::streamManifest(meta);
    FUZZ_CHECK(countItems(manifest, &label) == 7 + 6 * meta.Files.size());
    FUZZ_CHECK(label == vrel::kStreamManifestLabel);
    roundTrip(meta, manifest, [](const auto& m) { return vrel::streamManifest(m); });
    checkSigning(manifest, meta.ManifestSignature);
  }
  return 0;
}
