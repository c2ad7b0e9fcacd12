/*
 * Supplies the fallback getInto, built on a store's own get, and the key format: newBlobKey turns
 * 16 random bytes into the 32 characters isBlobKey accepts.
 */
#include "relay/store/blob_store.h"

#include "base/text.h"
#include "crypto/random.h"

namespace vrel::relay {

Status BlobStore::getInto(std::string_view key, std::string& out) {
  auto blob = get(key);
  if (!blob) return fail(blob.error());
  // Reached only after get succeeded, so a failure leaves `out` unchanged.
  out += *blob;
  return {};
}

Result<std::string> newBlobKey() {
  auto bytes = randomBytes(16);
  if (!bytes) return fail(bytes.error());
  return hexLower(bytes->data(), bytes->size());
}

bool isBlobKey(std::string_view key) {
  if (key.size() != 32) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vrel::relay
