/*
 * Decides from the options which record store and blob store a relay uses, and opens them. A
 * database URL selects PostgreSQL for records; blobs go to the database only if asked for by name,
 * and otherwise to a directory. The open functions do not check the combination again, so
 * storageOptionsProblem has to pass first.
 */
#include "relay/app/relay_storage.h"

#include "relay/store/file_blob_store.h"
#include "relay/store/pg/pg_blob_store.h"
#include "relay/store/pg/pg_db.h"
#include "relay/store/pg/pg_record_store.h"
#include "relay/store/sqlite/sqlite_record_store.h"

namespace vrel::relay {

std::string storageOptionsProblem(const StorageOptions& o, bool serving) {
  if (o.DatabaseURL.empty()) {
    if (!o.Blobs.empty()) return "--blobs needs --database (without it, blobs live in --data DIR)";
    if (o.DataDir.empty()) return "--data DIR is required";
    return "";
  }
  if (!pg::isPostgresURL(o.DatabaseURL)) return "--database needs a postgresql:// URL";
  // Either option gives blobs a place, since --data alone means DIR/blobs. Operator commands skip
  // this check.
  if (serving && o.Blobs.empty() && o.DataDir.empty())
    return "--database needs --blobs DIR, --blobs postgresql or --data DIR";
  return "";
}

Result<std::unique_ptr<RecordStore>> openRecordStore(const StorageOptions& o) {
  if (!o.DatabaseURL.empty()) {
    auto store = PgRecordStore::open(o.DatabaseURL);
    if (!store) return fail(store.error());
    return std::unique_ptr<RecordStore>(std::move(*store));
  }
  // An empty DataDir would make this "/relay.db" in the root directory, which the earlier check
  // rules out.
  auto store = SQLiteRecordStore::open(o.DataDir + "/relay.db");
  if (!store) return fail(store.error());
  return std::unique_ptr<RecordStore>(std::move(*store));
}

Result<std::unique_ptr<BlobStore>> openBlobStore(const StorageOptions& o) {
  // Only the exact word selects the database; "./postgresql" is still a directory.
  if (!o.DatabaseURL.empty() && o.Blobs == kBlobsInDatabase) {
    auto store = PgBlobStore::open(o.DatabaseURL);
    if (!store) return fail(store.error());
    return std::unique_ptr<BlobStore>(std::move(*store));
  }
  std::string root = o.Blobs.empty() ? o.DataDir + "/blobs" : o.Blobs;
  // Another relay's unfinished write looks like a crash's leftover.
  std::int64_t stale_after = isShared(o) ? kSharedOrphanMinAgeSeconds : 0;
  auto store = FileBlobStore::open(root, stale_after);
  if (!store) return fail(store.error());
  return std::unique_ptr<BlobStore>(std::move(*store));
}

}  // namespace vrel::relay
