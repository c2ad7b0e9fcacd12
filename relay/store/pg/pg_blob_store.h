// BlobStore on PostgreSQL: each blob is one row (key, write time, bytes)
// in the relay's blobs table, so that a cluster of relays needs nothing but
// the database. A put is one committed INSERT: acknowledged only once the
// database has made it durable, and invisible until then, so a relay or
// database crash mid-write leaves nothing behind.
#pragma once

#include <memory>
#include <string>

#include "relay/store/blob_store.h"

namespace vrel::relay {

namespace pg {
class ConnectionPool;
}

class PgBlobStore : public BlobStore {
 public:
  // Connects to the database at `url` and brings the relay's schema up to date.
  static Result<std::unique_ptr<PgBlobStore>> open(const std::string& url);
  ~PgBlobStore() override;

  Status put(std::string_view key, std::string_view data) override;
  Result<std::string> get(std::string_view key) override;
  Status remove(std::string_view key) override;
  Status forEach(
      const std::function<void(const std::string& key, std::int64_t written_unix)>& each) override;
  Status check() override;

 private:
  explicit PgBlobStore(std::unique_ptr<pg::ConnectionPool> pool);
  std::unique_ptr<pg::ConnectionPool> pool_;
};

}  // namespace vrel::relay
