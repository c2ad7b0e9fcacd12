// Where the relay keeps opaque bytes: envelope JSON and stream pieces.
//
// Keys are chosen by the relay (never by a client) and each is written once.
// A put returns only after the bytes are on stable storage, and a crash
// during a put never leaves a partial blob visible under its key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrel::relay {

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  virtual Status put(std::string_view key, std::string_view data) = 0;
  // The blob's bytes; a not-found error when there is none.
  virtual Result<std::string> get(std::string_view key) = 0;
  // The blob's bytes after what `out` holds, in its memory where the store
  // can read them there; a not-found error when there is none.
  virtual Status getInto(std::string_view key, std::string& out);
  // Removes the blob; a missing blob is success.
  virtual Status remove(std::string_view key) = 0;
  // Calls `each` with every stored key and the Unix time it was written.
  virtual Status forEach(
      const std::function<void(const std::string& key, std::int64_t written_unix)>& each) = 0;
  // Whether the store answers at all (for the health check).
  virtual Status check() = 0;
};

// A fresh random key: 32 lower-case hexadecimal characters.
Result<std::string> newBlobKey();
bool isBlobKey(std::string_view key);

}  // namespace vrel::relay
