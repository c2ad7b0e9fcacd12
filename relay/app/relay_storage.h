// Where a relay keeps its records and blobs, as chosen on the command line:
// by default SQLite and files in the data directory, used by this relay
// alone; with --database, PostgreSQL records shared by any number of
// relays, and blobs either in a directory they all share (--blobs DIR) or
// in the database too (--blobs postgresql).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "relay/store/blob_store.h"
#include "relay/store/record_store.h"

namespace vrel::relay {

struct StorageOptions {
  std::string DataDir;      // records in DataDir/relay.db, blobs in DataDir/blobs
  std::string DatabaseURL;  // postgresql://... : records in PostgreSQL
  std::string Blobs;        // with DatabaseURL: a shared directory, or "postgresql"
};

// The value of --blobs that keeps blobs in the database.
inline constexpr char kBlobsInDatabase[] = "postgresql";

// On shared storage, a blob another relay wrote but has not yet recorded
// looks exactly like one a crash left behind; only its age tells them
// apart. A write and its record are seconds apart, so a day is far beyond
// any request and any clock difference between relays.
inline constexpr std::int64_t kSharedOrphanMinAgeSeconds = 24 * 3600;

// What is wrong with the combination of options, or "" when nothing is.
// Operator commands (serving false) touch only the records.
std::string storageOptionsProblem(const StorageOptions& options, bool serving);

// True when other relays may use the same records and blobs.
inline bool isShared(const StorageOptions& options) { return !options.DatabaseURL.empty(); }

Result<std::unique_ptr<RecordStore>> openRecordStore(const StorageOptions& options);
Result<std::unique_ptr<BlobStore>> openBlobStore(const StorageOptions& options);

}  // namespace vrel::relay
