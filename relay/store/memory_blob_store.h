// BlobStore in memory, for a relay that lives inside one process (tests
// that run the real service without disks or sockets). Nothing survives
// the object; every other promise of BlobStore holds: keys are checked,
// a put is whole once it returns, and a missing blob is a not-found error.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "relay/store/blob_store.h"

namespace vrel::relay {

class MemoryBlobStore : public BlobStore {
 public:
  Status put(std::string_view key, std::string_view data) override;
  Result<std::string> get(std::string_view key) override;
  Status remove(std::string_view key) override;
  Status forEach(
      const std::function<void(const std::string& key, std::int64_t written_unix)>& each) override;
  Status check() override { return {}; }

 private:
  struct Blob {
    std::string Data;
    std::int64_t WrittenUnix = 0;
  };
  std::mutex mu_;
  std::map<std::string, Blob, std::less<>> blobs_;
};

}  // namespace vrel::relay
