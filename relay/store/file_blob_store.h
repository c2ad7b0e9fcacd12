// BlobStore on the local file system: each blob is one file
// <root>/<first two key characters>/<key>. A put writes a temporary file
// under <root>/tmp, flushes it, renames it into place and flushes the
// directory, so a blob is either absent or whole after a crash. Leftover
// temporary files are removed when the store is opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "relay/store/blob_store.h"

namespace vrel::relay {

class FileBlobStore : public BlobStore {
 public:
  // Creates the directories as needed and clears leftover temporary files
  // at least stale_temporary_seconds old. With the default, only one server
  // may have the store open; relays sharing a directory pass an age beyond
  // any write in progress.
  static Result<std::unique_ptr<FileBlobStore>> open(const std::string& root,
                                                     std::int64_t stale_temporary_seconds = 0);

  Status put(std::string_view key, std::string_view data) override;
  Result<std::string> get(std::string_view key) override;
  Status getInto(std::string_view key, std::string& out) override;
  Status remove(std::string_view key) override;
  Status forEach(
      const std::function<void(const std::string& key, std::int64_t written_unix)>& each) override;
  Status check() override;

 private:
  explicit FileBlobStore(std::string root) : root_(std::move(root)) {}
  std::string pathOf(std::string_view key) const;
  std::string root_;
};

}  // namespace vrel::relay
