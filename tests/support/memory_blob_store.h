// Blobs in a map, for the in-process relay: no files, nothing survives the
// object.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "relay/blob_store.h"

namespace vrel::testing {

// Keeps each blob under its key together with the Unix second of its last put, so putting a key
// again replaces both. One mutex guards the map, and get() returns a copy made while holding it.
// Getting an absent key fails with kNotFound, while removing one still succeeds.
class MemoryBlobStore : public relay::BlobStore {
 public:
  Status put(std::string_view key, std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    blobs_[std::string(key)] = {std::string(data), static_cast<std::int64_t>(std::time(nullptr))};
    return {};
  }
  Result<std::string> get(std::string_view key) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = blobs_.find(std::string(key));
    if (it == blobs_.end())
      return fail(Error("blob " + std::string(key) + " not found", ErrorCode::kNotFound));
    return it->second.first;
  }
  Status remove(std::string_view key) override {
    std::lock_guard<std::mutex> lock(mu_);
    blobs_.erase(std::string(key));
    return {};
  }
  Status forEach(
      const std::function<void(const std::string& key, std::int64_t written_unix)>& each) override {
    // The callback runs on a copy after the lock is released, so it may put or remove blobs here
    // without deadlocking or invalidating the loop.
    std::map<std::string, std::pair<std::string, std::int64_t>> copy;
    {
      std::lock_guard<std::mutex> lock(mu_);
      copy = blobs_;
    }
    for (const auto& [key, blob] : copy) each(key, blob.second);
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::int64_t>> blobs_;
};

}  // namespace vrel::testing
