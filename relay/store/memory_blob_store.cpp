/*
 * Keeps blobs in an ordered map guarded by one mutex. Bytes are copied in by put and out by get,
 * so no caller holds a reference into the map after the lock is released.
 */
#include "relay/store/memory_blob_store.h"

#include <ctime>
#include <utility>
#include <vector>

namespace vrel::relay {

Status MemoryBlobStore::put(std::string_view key, std::string_view data) {
  if (!isBlobKey(key)) return failf("invalid blob key");
  std::lock_guard lk(mu_);
  // A second put of the same key replaces the bytes and renews the time.
  blobs_.insert_or_assign(std::string(key),
                          Blob{std::string(data), static_cast<std::int64_t>(std::time(nullptr))});
  return {};
}

Result<std::string> MemoryBlobStore::get(std::string_view key) {
  if (!isBlobKey(key)) return failf("invalid blob key");
  std::lock_guard lk(mu_);
  // The map's std::less<> lets find take the string_view without building a string.
  auto it = blobs_.find(key);
  if (it == blobs_.end())
    return fail(Error("blob " + std::string(key) + " does not exist", ErrorCode::kNotFound));
  return it->second.Data;
}

Status MemoryBlobStore::remove(std::string_view key) {
  if (!isBlobKey(key)) return failf("invalid blob key");
  std::lock_guard lk(mu_);
  if (auto it = blobs_.find(key); it != blobs_.end()) blobs_.erase(it);
  return {};
}

Status MemoryBlobStore::forEach(
    const std::function<void(const std::string& key, std::int64_t written_unix)>& each) {
  // Listed from a copy, so that `each` may call back into the store.
  std::vector<std::pair<std::string, std::int64_t>> listed;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, blob] : blobs_) listed.emplace_back(key, blob.WrittenUnix);
  }
  // Runs unlocked, so a key may already have been removed by the time `each` receives it.
  for (const auto& [key, written] : listed) each(key, written);
  return {};
}

}  // namespace vrel::relay
