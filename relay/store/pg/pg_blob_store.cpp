#include "relay/store/pg/pg_blob_store.h"

#include <ctime>

#include "relay/store/pg/pg_db.h"
#include "relay/store/pg/pg_schema.h"

namespace vrel::relay {

using pg::Connection;

namespace {

// Pieces are large; a handful of connections already fill the network.
constexpr int kMaxConnections = 16;

}  // namespace

PgBlobStore::PgBlobStore(std::unique_ptr<pg::ConnectionPool> pool) : pool_(std::move(pool)) {}

PgBlobStore::~PgBlobStore() = default;

Result<std::unique_ptr<PgBlobStore>> PgBlobStore::open(const std::string& url) {
  std::unique_ptr<PgBlobStore> store(
      new PgBlobStore(std::make_unique<pg::ConnectionPool>(url, kMaxConnections)));
  if (auto st = pg::ensureSchema(*store->pool_); !st)
    return fail(st.error().wrap("open blob store"));
  return store;
}

Status PgBlobStore::put(std::string_view key, std::string_view data) {
  if (!isBlobKey(key)) return failf("invalid blob key");
  // Keys are fresh random values, written once: a second put of one key is
  // a bug and fails on the primary key.
  return pool_->withConnection([&](Connection& c) {
    return c.run("INSERT INTO blobs(key, written_unix, data) VALUES($1, $2, $3)", key,
                 static_cast<std::int64_t>(std::time(nullptr)), pg::Binary{data});
  });
}

Result<std::string> PgBlobStore::get(std::string_view key) {
  if (!isBlobKey(key)) return failf("invalid blob key");
  return pool_->withConnection([&](Connection& c) -> Result<std::string> {
    auto r = c.query("SELECT data FROM blobs WHERE key = $1", key);
    if (!r) return fail(r.error());
    if (r->empty())
      return fail(Error("blob " + std::string(key) + " does not exist", ErrorCode::kNotFound));
    return r->text(0, 0);
  });
}

Status PgBlobStore::remove(std::string_view key) {
  if (!isBlobKey(key)) return failf("invalid blob key");
  return pool_->withConnection(
      [&](Connection& c) { return c.run("DELETE FROM blobs WHERE key = $1", key); });
}

Status PgBlobStore::forEach(
    const std::function<void(const std::string& key, std::int64_t written_unix)>& each) {
  return pool_->withConnection([&](Connection& c) -> Status {
    // Keys and times only; the bytes stay in the database.
    auto r = c.query("SELECT key, written_unix FROM blobs ORDER BY key");
    if (!r) return fail(r.error());
    for (int i = 0; i < r->size(); ++i) each(r->text(i, 0), r->i64(i, 1));
    return {};
  });
}

Status PgBlobStore::check() {
  return pool_->withConnection([&](Connection& c) { return c.run("SELECT 1 FROM blobs LIMIT 1"); });
}

}  // namespace vrel::relay
