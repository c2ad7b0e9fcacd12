/*
 * Stores relay accounts, names, envelope transfers and streaming transfers in one SQLite database,
 * with payload bytes kept elsewhere and known here by blob key only. A store method leases a
 * connection from the pool, prepares cached statements on it and gives it back on return. Methods
 * that check before they write run inside Connection::transaction, so the check and the write are
 * one step. Results that mean "refused" are outcome values, while errors are database failures.
 * Methods that delete rows return the blob keys those rows held, leaving the blobs to the caller.
 */
#include "relay/sqlite_record_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "relay/validate.h"

namespace vrel::relay {

namespace {

// Upper bound on open connections per pool. A seventeenth concurrent request waits in
// Pool::acquire until a lease is returned.
constexpr int kMaxConnections = 16;
// How long a statement retries on a locked database before it fails with a busy error: 30000 ms is
// 30 seconds. Writers queue behind one another, so this also bounds how long a BEGIN IMMEDIATE
// waits.
constexpr int kBusyTimeoutMs = 30000;
constexpr int kSchemaVersion = 1;

// Must be called straight after the failing call, since the next SQLite call on the connection
// replaces its message. A null handle means sqlite3_open_v2 could not even allocate one.
Error sqliteError(sqlite3* db, std::string_view what) {
  return Error(fmt::format("sqlite {}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// Run on each open(), so all statements are IF NOT EXISTS. That also means an edit to a column
// here does not reach a table that already exists. The UNIQUE and PRIMARY KEY rules back up the
// checks made in code: a name_key, a transfer_id or a blob_key cannot be stored twice within its
// table. pieces and stream_files refer to streams, which fixes the order of deletion in
// deleteStreamRows. delivered_streams remembers IDs of deleted streams until their expiry, so that
// startStream can refuse them.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL UNIQUE,
  credential_hash TEXT NOT NULL UNIQUE,
  plan TEXT NOT NULL,
  created_at TEXT NOT NULL,
  valid_from TEXT NOT NULL,
  valid_through TEXT NOT NULL,
  disabled INTEGER NOT NULL DEFAULT 0,
  usage_period INTEGER NOT NULL,
  used_bytes INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS names(
  name_key TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  account INTEGER NOT NULL REFERENCES accounts(id),
  public_key BLOB NOT NULL,
  key_id TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS names_by_account ON names(account);
CREATE TABLE IF NOT EXISTS envelopes(
  id INTEGER PRIMARY KEY,
  transfer_id TEXT NOT NULL UNIQUE,
  sender_account INTEGER NOT NULL,
  recipient_account INTEGER NOT NULL,
  recipient_key TEXT NOT NULL,
  type TEXT NOT NULL,
  sender TEXT NOT NULL,
  recipient TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  expires_unix INTEGER NOT NULL,
  accepted_at TEXT NOT NULL,
  file_count INTEGER NOT NULL,
  size_bytes INTEGER NOT NULL,
  has_message INTEGER NOT NULL,
  stored_bytes INTEGER NOT NULL,
  blob_key TEXT NOT NULL UNIQUE);
CREATE INDEX IF NOT EXISTS envelopes_by_recipient ON envelopes(recipient_key, id);
CREATE INDEX IF NOT EXISTS envelopes_by_expiry ON envelopes(expires_unix);
CREATE TABLE IF NOT EXISTS streams(
  id INTEGER PRIMARY KEY,
  transfer_id TEXT NOT NULL UNIQUE,
  sender_account INTEGER NOT NULL,
  recipient_account INTEGER NOT NULL,
  recipient_key TEXT NOT NULL,
  sender TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  expires_unix INTEGER NOT NULL,
  manifest TEXT NOT NULL,
  file_count INTEGER NOT NULL,
  original_bytes INTEGER NOT NULL,
  complete INTEGER NOT NULL DEFAULT 0,
  stored_bytes INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS streams_by_recipient ON streams(recipient_key, complete, id);
CREATE INDEX IF NOT EXISTS streams_by_expiry ON streams(expires_unix);
CREATE TABLE IF NOT EXISTS stream_files(
  stream INTEGER NOT NULL REFERENCES streams(id),
  idx INTEGER NOT NULL,
  file_id TEXT NOT NULL,
  original_size INTEGER NOT NULL,
  chunk_size INTEGER NOT NULL,
  chunk_count INTEGER NOT NULL,
  PRIMARY KEY(stream, idx),
  UNIQUE(stream, file_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS delivered_streams(
  transfer_id TEXT PRIMARY KEY,
  expires_unix INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS delivered_by_expiry ON delivered_streams(expires_unix);
CREATE TABLE IF NOT EXISTS pieces(
  stream INTEGER NOT NULL REFERENCES streams(id),
  file_idx INTEGER NOT NULL,
  chunk INTEGER NOT NULL,
  compression TEXT NOT NULL,
  encryption TEXT NOT NULL,
  original_size INTEGER NOT NULL,
  stored_size INTEGER NOT NULL,
  nonce BLOB NOT NULL,
  blob_key TEXT NOT NULL UNIQUE,
  PRIMARY KEY(stream, file_idx, chunk));
)sql";

// A cached prepared statement, reset and unbound when the wrapper goes.
class Stmt {
 public:
  // Borrows the statement; the connection's cache owns and finalizes it. Two live wrappers must
  // not share one statement, because they would share its cursor and bindings.
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    // The reset ends the statement's read, which would otherwise keep a snapshot open on a
    // connection lying idle in the pool. Bindings survive a reset, so they are cleared separately
    // to keep old values out of the next use.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // The int, bool and const char* overloads steer the choice of conversion: an int would be
  // ambiguous between int64 and bool, and a string literal would decay to a pointer and bind as a
  // bool.
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& bind(int i, std::string_view v) {
    // An empty view may have no data pointer, which SQLite would store as NULL.
    sqlite3_bind_text(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const Bytes& v) {
    // An empty vector may have a null data pointer, which sqlite3_bind_blob stores as NULL and the
    // NOT NULL blob columns would reject. A zeroblob of length 0 is an empty value, not NULL.
    if (v.empty()) {
      sqlite3_bind_zeroblob(s_, i, 0);
    } else {
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer need
      // not live until step().
      sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    return *this;
  }

  // True when a row is available, false when the statement is done.
  Result<bool> step() {
    // Column readers are valid only after this returned true, and only until the next step or the
    // wrapper's end. The read loops stop at the first false, because stepping a finished statement
    // again would start it over.
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqliteError(db_, "step"));
  }
  // Runs a statement that returns no rows.
  Status run() {
    auto r = step();
    if (!r) return fail(r.error());
    return {};
  }

  std::int64_t i64(int col) const { return sqlite3_column_int64(s_, col); }
  std::string text(int col) const {
    // The text pointer is fetched before the byte count, since the fetch may convert the value and
    // change its length. Taking the length from SQLite keeps embedded zero bytes, and NULL reads
    // as an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
  }
  Bytes blob(int col) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
    // A blob of length 0 comes back as a null pointer, so empty and NULL both read as empty Bytes.
    int n = sqlite3_column_bytes(s_, col);
    return p == nullptr ? Bytes() : Bytes(p, p + n);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
};

}  // namespace

struct SQLiteRecordStore::Connection {
  sqlite3* db = nullptr;
  // Compares addresses, not text. Equal SQL at two addresses just costs a second entry, but a
  // buffer reused for different SQL would fetch the wrong statement.
  std::unordered_map<const char*, sqlite3_stmt*> cache;  // keyed by the SQL literal

  ~Connection() {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // statements. Closing a null handle does nothing, so a failed open ends here as well.
    for (auto& [sql, s] : cache) sqlite3_finalize(s);
    sqlite3_close(db);
  }

  Status exec(const char* sql) {
    char* msg = nullptr;
    // Runs several statements separated by semicolons and stops at the first failure. The message
    // is allocated by SQLite and must be freed with sqlite3_free, after the Error has copied it.
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      Error e(fmt::format("sqlite exec: {}", msg != nullptr ? msg : sqlite3_errmsg(db)));
      sqlite3_free(msg);
      return fail(e);
    }
    return {};
  }

  // `sql` must be a string literal: its address is the cache key.
  Result<std::unique_ptr<Stmt>> prepare(const char* sql) {
    auto it = cache.find(sql);
    if (it == cache.end()) {
      sqlite3_stmt* s = nullptr;
      // PERSISTENT tells SQLite the statement will be kept for long, which suits a cache that
      // lives as long as the connection. A failed prepare is not cached, so the next call tries
      // again.
      if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        return fail(sqliteError(db, "prepare"));
      }
      it = cache.emplace(sql, s).first;
    }
    // The wrapper is new on each call while the compiled statement is reused, so the reset in
    // ~Stmt runs once per use.
    return std::make_unique<Stmt>(db, it->second);
  }

  // Runs f inside BEGIN IMMEDIATE ... COMMIT; rolls back when f fails.
  template <class F>
  auto transaction(F&& f) -> decltype(f()) {
    // IMMEDIATE takes the write lock before f reads anything. What f checks therefore still holds
    // when it writes, and there is no later upgrade from reader to writer that could fail half
    // way. Transactions do not nest: a second BEGIN on the same connection is an error, so f must
    // use plain helpers such as chargeUsage and not call back into the store.
    if (auto st = exec("BEGIN IMMEDIATE"); !st) return fail(st.error());
    auto r = f();
    // Only an error rolls back. An outcome such as kOverLimit or kGone is a successful result and
    // is committed, so f must return it before it has changed any row. By this point f's own
    // statements are reset, as their wrappers ended with it.
    if (!r) {
      (void)exec("ROLLBACK");
      return r;
    }
    // A failed COMMIT can leave the transaction open, so it is rolled back before the connection
    // returns to the pool. The caller sees f's result only after a successful commit, which is why
    // blob keys are handed out once their rows are really gone.
    if (auto st = exec("COMMIT"); !st) {
      (void)exec("ROLLBACK");
      return fail(st.error());
    }
    return r;
  }
};

namespace {

using Connection = SQLiteRecordStore::Connection;

Result<std::unique_ptr<Connection>> openConnection(const std::string& path) {
  auto conn = std::make_unique<Connection>();
  // NOMUTEX drops SQLite's own locking of the connection, so it may be used by one thread at a
  // time only. The pool's leases keep that rule.
  int rc = sqlite3_open_v2(path.c_str(), &conn->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails. It carries the message, and conn
  // closes it on return.
  if (rc != SQLITE_OK) return fail(sqliteError(conn->db, "open " + path));
  sqlite3_busy_timeout(conn->db, kBusyTimeoutMs);
  // WAL lets readers run beside the single writer; FULL syncs the log on
  // every commit, so an answered request survives power loss as well.
  if (auto st = conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
      !st) {
    return fail(st.error());
  }
  return conn;
}

// Declares `var` as a Stmt& and returns from the enclosing function or lambda when preparing
// fails; inside a transaction lambda that return causes the rollback. The wrapper lives in var_r
// until the scope ends, so the reset happens there too. This is why many uses sit in their own
// braces: it ends one statement early and lets the name be used again.
#define PREPARE(var, conn, sql)            \
  auto var##_r = (conn).prepare(sql);      \
  if (!var##_r) return fail(var##_r.error()); \
  Stmt& var = **var##_r

constexpr const char* kAccountColumns =
    "id, account_id, credential_hash, plan, created_at, valid_from, valid_through, disabled, "
    "usage_period, used_bytes";

// Reads by position, so a SELECT feeding it must list the ten columns in this order. The same
// holds for readEnvelope and readStream; a column moved in only one place would fill the wrong
// field without an error.
AccountRecord readAccount(const Stmt& s) {
  AccountRecord a;
  a.RowID = s.i64(0);
  a.AccountID = s.text(1);
  a.CredentialHash = s.text(2);
  a.PlanKey = s.text(3);
  a.CreatedAt = s.text(4);
  a.ValidFrom = s.text(5);
  a.ValidThrough = s.text(6);
  a.Disabled = s.i64(7) != 0;
  a.UsagePeriod = s.i64(8);
  a.UsedBytes = s.i64(9);
  return a;
}

// Expects the order of ENVELOPE_COLUMNS.
EnvelopeRecord readEnvelope(const Stmt& s) {
  EnvelopeRecord e;
  e.TransferID = s.text(0);
  e.SenderAccount = s.i64(1);
  e.RecipientAccount = s.i64(2);
  e.RecipientKey = s.text(3);
  e.Type = s.text(4);
  e.Sender = s.text(5);
  e.Recipient = s.text(6);
  e.CreatedAt = s.text(7);
  e.ExpiresAt = s.text(8);
  e.ExpiresUnix = s.i64(9);
  e.AcceptedAt = s.text(10);
  e.FileCount = s.i64(11);
  e.SizeBytes = s.i64(12);
  e.HasMessage = s.i64(13) != 0;
  e.StoredBytes = s.i64(14);
  e.BlobKey = s.text(15);
  return e;
}

// Fills the row's own fields and leaves Files alone; loadStream adds those with a second query.
StreamRecord readStream(const Stmt& s) {
  StreamRecord r;
  r.RowID = s.i64(0);
  r.TransferID = s.text(1);
  r.SenderAccount = s.i64(2);
  r.RecipientAccount = s.i64(3);
  r.RecipientKey = s.text(4);
  r.Sender = s.text(5);
  r.CreatedAt = s.text(6);
  r.ExpiresAt = s.text(7);
  r.ExpiresUnix = s.i64(8);
  r.Manifest = s.text(9);
  r.FileCount = s.i64(10);
  r.OriginalBytes = s.i64(11);
  r.Complete = s.i64(12) != 0;
  r.StoredBytes = s.i64(13);
  return r;
}

// Gives an empty optional when the ID is unknown. It uses two SELECTs, so the caller must hold a
// transaction for the stream and its files to come from one state of the database.
Result<std::optional<StreamRecord>> loadStream(Connection& c, std::string_view transfer_id) {
  std::optional<StreamRecord> out;
  {
    PREPARE(s, c,
            "SELECT id, transfer_id, sender_account, recipient_account, recipient_key, sender, "
            "created_at, expires_at, expires_unix, manifest, file_count, original_bytes, complete, "
            "stored_bytes FROM streams WHERE transfer_id = ?1");
    s.bind(1, transfer_id);
    auto row = s.step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out = readStream(s);
  }
  PREPARE(f, c,
          "SELECT idx, file_id, original_size, chunk_size, chunk_count FROM stream_files "
          "WHERE stream = ?1 ORDER BY idx");
  f.bind(1, out->RowID);
  for (;;) {
    auto row = f.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // The columns are in the order of the record's fields, because this is positional
    // initialization. ORDER BY idx returns the files in index order, whatever order they were
    // inserted in.
    out->Files.push_back({f.i64(0), f.text(1), f.i64(2), f.i64(3), f.i64(4)});
  }
  return out;
}

// Adds `bytes` to the account's usage for the charge's period unless that
// would pass the limit. False when refused.
Result<bool> chargeUsage(Connection& c, const UsageCharge& charge, std::int64_t bytes) {
  // Check and update are one statement. A row still on another period counts as 0 used, so the
  // first charge of a new period starts afresh. With limit 1000 and 900 used in this period, a
  // charge of 100 gives 1000 and passes, while 101 matches no row and changes nothing. If the 900
  // belonged to an earlier period, 101 would pass and leave 101.
  PREPARE(s, c,
          "UPDATE accounts SET "
          "used_bytes = (CASE WHEN usage_period = ?1 THEN used_bytes ELSE 0 END) + ?2, "
          "usage_period = ?1 "
          "WHERE id = ?3 AND (CASE WHEN usage_period = ?1 THEN used_bytes ELSE 0 END) + ?2 <= ?4");
  s.bind(1, charge.Period).bind(2, bytes).bind(3, charge.AccountRowID).bind(4, charge.Limit);
  if (auto st = s.run(); !st) return fail(st.error());
  // One changed row means charged. An account ID that does not exist also changes no row and gives
  // false.
  return sqlite3_changes(c.db) == 1;
}

// Returns the stored figure without looking at its period, so it is meaningful right after
// chargeUsage has set the period. An unknown account gives 0.
Result<std::int64_t> usedBytes(Connection& c, std::int64_t account) {
  PREPARE(s, c, "SELECT used_bytes FROM accounts WHERE id = ?1");
  s.bind(1, account);
  auto row = s.step();
  if (!row) return fail(row.error());
  return *row ? s.i64(0) : 0;
}

// Needs a transaction around it. The blob keys are read before the rows vanish, and the child rows
// go before the stream, as the foreign keys demand. An unknown stream deletes nothing and gives an
// empty list. It writes no delivered_streams row; deleteStream does that itself.
Result<std::vector<std::string>> deleteStreamRows(Connection& c, std::int64_t stream_row) {
  std::vector<std::string> keys;
  {
    PREPARE(s, c, "SELECT blob_key FROM pieces WHERE stream = ?1");
    s.bind(1, stream_row);
    for (;;) {
      auto row = s.step();
      if (!row) return fail(row.error());
      if (!*row) break;
      keys.push_back(s.text(0));
    }
  }
  {
    PREPARE(s, c, "DELETE FROM pieces WHERE stream = ?1");
    if (auto st = s.bind(1, stream_row).run(); !st) return fail(st.error());
  }
  {
    PREPARE(s, c, "DELETE FROM stream_files WHERE stream = ?1");
    if (auto st = s.bind(1, stream_row).run(); !st) return fail(st.error());
  }
  PREPARE(s, c, "DELETE FROM streams WHERE id = ?1");
  if (auto st = s.bind(1, stream_row).run(); !st) return fail(st.error());
  return keys;
}

}  // namespace

// ---- pool

// Connections for concurrent requests, each used by one thread at a time.
struct SQLiteRecordStore::Pool {
  std::string path;
  std::mutex mu;
  // Signalled when a connection becomes idle or a slot is freed by a failed open.
  std::condition_variable cv;
  std::vector<std::unique_ptr<Connection>> idle;
  // Idle and leased connections together, plus those still being opened. It goes down only when an
  // open fails, since connections are kept until the pool goes.
  int open_count = 0;

  // A borrowed connection, returned to the pool on destruction.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    ~Lease() {
      // A moved-from lease holds no connection and must not release one. The pool has to outlive
      // its leases, as pool_ is a plain pointer.
      if (conn_) pool_->release(std::move(conn_));
    }
    Connection& operator*() const { return *conn_; }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  Result<Lease> acquire() {
    std::unique_lock lock(mu);
    // Waits without a time limit. A thread that holds a lease must not ask for another: if 16
    // threads did so at once, each would wait for the others forever.
    cv.wait(lock, [&] { return !idle.empty() || open_count < kMaxConnections; });
    // Idle connections are preferred and the latest returned is taken first, so a new one is
    // opened only when none is free.
    if (!idle.empty()) {
      auto conn = std::move(idle.back());
      idle.pop_back();
      return Lease(this, std::move(conn));
    }
    // The slot is claimed before the lock is dropped, otherwise several threads could pass the
    // check together and exceed the maximum. Opening then runs unlocked because it can wait on the
    // database, and other threads must still be able to release.
    ++open_count;
    lock.unlock();
    auto conn = openConnection(path);
    if (!conn) {
      // Gives the claimed slot back and wakes one waiter, which may now try to open a connection
      // itself. Without this, repeated failures would use up all the slots and leave later callers
      // waiting.
      lock.lock();
      --open_count;
      cv.notify_one();
      return fail(conn.error());
    }
    return Lease(this, std::move(*conn));
  }

  void release(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(conn));
    cv.notify_one();
  }
};

SQLiteRecordStore::SQLiteRecordStore(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

SQLiteRecordStore::~SQLiteRecordStore() = default;

// Opens the first connection at once, so a bad path or an unusable database fails here and not at
// the first request. That connection then stays in the pool. The lease is declared after the store
// and so ends before it on the error paths.
Result<std::unique_ptr<SQLiteRecordStore>> SQLiteRecordStore::open(const std::string& path) {
  auto pool = std::make_unique<Pool>();
  pool->path = path;
  std::unique_ptr<SQLiteRecordStore> store(new SQLiteRecordStore(std::move(pool)));
  auto lease = store->pool_->acquire();
  if (!lease) return fail(lease.error().wrap("open relay database " + path));
  Connection& c = **lease;
  // Tables and version number are written in one transaction, so a crash cannot leave one without
  // the other. Two processes opening the same new file are put in order by the write lock.
  auto migrated = c.transaction([&]() -> Result<bool> {
    PREPARE(v, c, "PRAGMA user_version");
    auto row = v.step();
    if (!row) return fail(row.error());
    std::int64_t version = *row ? v.i64(0) : 0;
    // Version 2 would be refused by this build, which knows 1. Versions 0 and 1 both go on to the
    // schema, where only missing tables and indexes are created.
    if (version > kSchemaVersion) {
      return failf("relay database {} has schema version {}, newer than this relay supports", path, version);
    }
    if (auto st = c.exec(kSchema); !st) return fail(st.error());
    if (auto st = c.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion).c_str()); !st) {
      return fail(st.error());
    }
    return true;
  });
  if (!migrated) return fail(migrated.error().wrap("open relay database " + path));
  return store;
}

// ---- accounts and names

Result<RecordStore::CreateOutcome> SQLiteRecordStore::createAccount(AccountRecord& account,
                                                                    NameRecord first_name) {
  // Creates the account and its first name together or not at all. The name's account is the new
  // row ID; first_name.AccountRowID is not read. A repeated account ID or credential hash breaks a
  // UNIQUE rule and comes back as an error, not as an outcome.
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  Connection& c = **lease;
  return c.transaction([&]() -> Result<CreateOutcome> {
    // Uniqueness is decided on nameKey's result, while the name as given is stored beside it.
    // kNameTaken returns before the first insert, so there is nothing to undo.
    std::string key = nameKey(first_name.Name);
    {
      PREPARE(s, c, "SELECT 1 FROM names WHERE name_key = ?1");
      auto row = s.bind(1, key).step();
      if (!row) return fail(row.error());
      if (*row) return CreateOutcome::kNameTaken;
    }
    {
      PREPARE(s, c,
              "INSERT INTO accounts(account_id, credential_hash, plan, created_at, valid_from, "
              "valid_through, disabled, usage_period, used_bytes) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
      s.bind(1, account.AccountID)
          .bind(2, account.CredentialHash)
          .bind(3, account.PlanKey)
          .bind(4, account.CreatedAt)
          .bind(5, account.ValidFrom)
          .bind(6, account.ValidThrough)
          .bind(7, account.Disabled)
          .bind(8, account.UsagePeriod)
          .bind(9, account.UsedBytes);
      if (auto st = s.run(); !st) return fail(st.error());
      // Must be read before the next insert on this connection. The names row below needs it, and
      // the caller gets it through `account`; it is meaningful only when the call returns
      // kCreated.
      account.RowID = sqlite3_last_insert_rowid(c.db);
    }
    PREPARE(s, c,
            "INSERT INTO names(name_key, name, account, public_key, key_id, created_at) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    s.bind(1, key)
        .bind(2, first_name.Name)
        .bind(3, account.RowID)
        .bind(4, first_name.PublicKey)
        .bind(5, first_name.KeyID)
        .bind(6, first_name.CreatedAt);
    if (auto st = s.run(); !st) return fail(st.error());
    return CreateOutcome::kCreated;
  });
}

// Looks up by the stored hash exactly as given and does no hashing itself. No match is an empty
// optional, not an error. Validity dates and the disabled flag are returned but not judged here.
Result<std::optional<AccountRecord>> SQLiteRecordStore::accountByCredential(std::string_view hash) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  PREPARE(s, **lease,
          "SELECT id, account_id, credential_hash, plan, created_at, valid_from, valid_through, disabled, "
          "usage_period, used_bytes FROM accounts WHERE credential_hash = ?1");
  auto row = s.bind(1, hash).step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<AccountRecord>();
  return std::optional<AccountRecord>(readAccount(s));
}

Result<std::optional<AccountRecord>> SQLiteRecordStore::accountByRowID(std::int64_t row_id) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  PREPARE(s, **lease,
          "SELECT id, account_id, credential_hash, plan, created_at, valid_from, valid_through, disabled, "
          "usage_period, used_bytes FROM accounts WHERE id = ?1");
  auto row = s.bind(1, row_id).step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<AccountRecord>();
  return std::optional<AccountRecord>(readAccount(s));
}

// Writes plan, validity and the disabled flag only. Usage is left out on purpose of safety for
// concurrent charges: a record read earlier cannot overwrite bytes charged since. An unknown row
// ID changes nothing and still succeeds.
Status SQLiteRecordStore::updateAccountTerms(const AccountRecord& account) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  PREPARE(s, **lease,
          "UPDATE accounts SET plan = ?1, valid_from = ?2, valid_through = ?3, disabled = ?4 WHERE id = ?5");
  s.bind(1, account.PlanKey)
      .bind(2, account.ValidFrom)
      .bind(3, account.ValidThrough)
      .bind(4, account.Disabled)
      .bind(5, account.RowID);
  return s.run();
}

// Sets period and figure outright, with no limit check and no regard for the old values, unlike
// chargeUsage. An unknown account is no error.
Status SQLiteRecordStore::setUsage(std::int64_t account_row, std::int64_t period, std::int64_t used_bytes) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  PREPARE(s, **lease, "UPDATE accounts SET usage_period = ?1, used_bytes = ?2 WHERE id = ?3");
  s.bind(1, period).bind(2, used_bytes).bind(3, account_row);
  return s.run();
}

// The name is looked up before the limit is checked, so repeating a registration at the limit
// still answers kAlreadyYours. That answer needs the same account and the same public key; the
// same account with another key gets kTaken, and the stored key stays as it is.
Result<RecordStore::RegisterOutcome> SQLiteRecordStore::registerName(const NameRecord& name,
                                                                     std::int64_t max_names) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  Connection& c = **lease;
  return c.transaction([&]() -> Result<RegisterOutcome> {
    std::string key = nameKey(name.Name);
    {
      PREPARE(s, c, "SELECT account, public_key FROM names WHERE name_key = ?1");
      auto row = s.bind(1, key).step();
      if (!row) return fail(row.error());
      if (*row) {
        if (s.i64(0) == name.AccountRowID && s.blob(1) == name.PublicKey) return RegisterOutcome::kAlreadyYours;
        return RegisterOutcome::kTaken;
      }
    }
    {
      PREPARE(s, c, "SELECT COUNT(*) FROM names WHERE account = ?1");
      auto row = s.bind(1, name.AccountRowID).step();
      if (!row) return fail(row.error());
      // With max_names 3, an account holding 2 names may add a third, and one holding 3 gets
      // kLimit.
      if (*row && s.i64(0) >= max_names) return RegisterOutcome::kLimit;
    }
    PREPARE(s, c,
            "INSERT INTO names(name_key, name, account, public_key, key_id, created_at) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    s.bind(1, key)
        .bind(2, name.Name)
        .bind(3, name.AccountRowID)
        .bind(4, name.PublicKey)
        .bind(5, name.KeyID)
        .bind(6, name.CreatedAt);
    if (auto st = s.run(); !st) return fail(st.error());
    return RegisterOutcome::kRegistered;
  });
}

// Takes the finished lookup key, not a name as typed: unlike registerName, it does not apply
// nameKey. The selected columns follow the field order of NameRecord.
Result<std::optional<NameRecord>> SQLiteRecordStore::findName(std::string_view name_key) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  PREPARE(s, **lease, "SELECT account, name, public_key, key_id, created_at FROM names WHERE name_key = ?1");
  auto row = s.bind(1, name_key).step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<NameRecord>();
  return std::optional<NameRecord>(NameRecord{s.i64(0), s.text(1), s.blob(2), s.text(3), s.text(4)});
}

// ---- envelope transfers

Result<RecordStore::InsertOutcome> SQLiteRecordStore::insertEnvelope(const EnvelopeRecord& e,
                                                                     const UsageCharge& charge,
                                                                     std::int64_t& used_after) {
  // Checks for the ID, charges, inserts and reads back the usage as one transaction. The duplicate
  // check comes first, so sending the same transfer again is not charged twice.
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  Connection& c = **lease;
  return c.transaction([&]() -> Result<InsertOutcome> {
    {
      PREPARE(s, c, "SELECT 1 FROM envelopes WHERE transfer_id = ?1");
      auto row = s.bind(1, e.TransferID).step();
      if (!row) return fail(row.error());
      if (*row) return InsertOutcome::kExists;
    }
    auto charged = chargeUsage(c, charge, charge.Bytes);
    if (!charged) return fail(charged.error());
    // A refused charge has changed no row, so committing this outcome is harmless. If the insert
    // below fails instead, the error rolls the charge back too.
    if (!*charged) return InsertOutcome::kOverLimit;
    {
      PREPARE(s, c,
              "INSERT INTO envelopes(transfer_id, sender_account, recipient_account, recipient_key, type, "
              "sender, recipient, created_at, expires_at, expires_unix, accepted_at, file_count, size_bytes, "
              "has_message, stored_bytes, blob_key) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
      s.bind(1, e.TransferID)
          .bind(2, e.SenderAccount)
          .bind(3, e.RecipientAccount)
          .bind(4, e.RecipientKey)
          .bind(5, e.Type)
          .bind(6, e.Sender)
          .bind(7, e.Recipient)
          .bind(8, e.CreatedAt)
          .bind(9, e.ExpiresAt)
          .bind(10, e.ExpiresUnix)
          .bind(11, e.AcceptedAt)
          .bind(12, e.FileCount)
          .bind(13, e.SizeBytes)
          .bind(14, e.HasMessage)
          .bind(15, e.StoredBytes)
          .bind(16, e.BlobKey);
      if (auto st = s.run(); !st) return fail(st.error());
    }
    auto used = usedBytes(c, charge.AccountRowID);
    if (!used) return fail(used.error());
    // Set on the kStored path only; with kExists or kOverLimit the caller's variable keeps its
    // earlier value.
    used_after = *used;
    return InsertOutcome::kStored;
  });
}

// A macro and not a constant, because it is pasted into the SQL literals at compile time, and
// prepare() needs literals. Its order must match readEnvelope.
#define ENVELOPE_COLUMNS                                                                              \
  "transfer_id, sender_account, recipient_account, recipient_key, type, sender, recipient, created_at, " \
  "expires_at, expires_unix, accepted_at, file_count, size_bytes, has_message, stored_bytes, blob_key"

Result<std::optional<EnvelopeRecord>> SQLiteRecordStore::findEnvelope(std::string_view transfer_id) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  PREPARE(s, **lease, "SELECT " ENVELOPE_COLUMNS " FROM envelopes WHERE transfer_id = ?1");
  auto row = s.bind(1, transfer_id).step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<EnvelopeRecord>();
  return std::optional<EnvelopeRecord>(readEnvelope(s));
}

// Leaves out envelopes that have expired but are not yet deleted: with expires_unix equal to
// now_unix, a row is hidden here and due in deleteExpired. The order by row ID lists earlier
// stored envelopes first.
Result<std::vector<EnvelopeRecord>> SQLiteRecordStore::listEnvelopes(std::string_view recipient_key,
                                                                     std::int64_t now_unix) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  PREPARE(s, **lease,
          "SELECT " ENVELOPE_COLUMNS " FROM envelopes WHERE recipient_key = ?1 AND expires_unix > ?2 ORDER BY id");
  s.bind(1, recipient_key).bind(2, now_unix);
  std::vector<EnvelopeRecord> out;
  for (;;) {
    auto row = s.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(readEnvelope(s));
  }
  return out;
}

// Reads the blob key before deleting the row that holds it. Of two concurrent deletes, one gets
// the key and the other an empty optional, since the second finds no row once it has the write
// lock.
Result<std::optional<std::string>> SQLiteRecordStore::deleteEnvelope(std::string_view transfer_id) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  Connection& c = **lease;
  return c.transaction([&]() -> Result<std::optional<std::string>> {
    std::string key;
    {
      PREPARE(s, c, "SELECT blob_key FROM envelopes WHERE transfer_id = ?1");
      auto row = s.bind(1, transfer_id).step();
      if (!row) return fail(row.error());
      if (!*row) return std::optional<std::string>();
      key = s.text(0);
    }
    PREPARE(s, c, "DELETE FROM envelopes WHERE transfer_id = ?1");
    if (auto st = s.bind(1, transfer_id).run(); !st) return fail(st.error());
    return std::optional<std::string>(key);
  });
}

// ---- streaming transfers

Result<RecordStore::StartOutcome> SQLiteRecordStore::startStream(StreamRecord& stream) {
  // Answers kExists for a known ID, kDelivered for one deleted by deleteStream and still
  // remembered, and otherwise inserts the stream with its files.
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  Connection& c = **lease;
  return c.transaction([&]() -> Result<StartOutcome> {
    auto existing = loadStream(c, stream.TransferID);
    if (!existing) return fail(existing.error());
    if (*existing) {
      // The caller's record is replaced by the stored one, files and row ID included, so that it
      // can go on with the existing stream. Whether the two agree is not compared here.
      stream = std::move(**existing);
      return StartOutcome::kExists;
    }
    {
      PREPARE(s, c, "SELECT 1 FROM delivered_streams WHERE transfer_id = ?1");
      auto row = s.bind(1, stream.TransferID).step();
      if (!row) return fail(row.error());
      if (*row) return StartOutcome::kDelivered;
    }
    {
      PREPARE(s, c,
              "INSERT INTO streams(transfer_id, sender_account, recipient_account, recipient_key, sender, "
              "created_at, expires_at, expires_unix, manifest, file_count, original_bytes, complete, stored_bytes) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0, 0)");
      s.bind(1, stream.TransferID)
          .bind(2, stream.SenderAccount)
          .bind(3, stream.RecipientAccount)
          .bind(4, stream.RecipientKey)
          .bind(5, stream.Sender)
          .bind(6, stream.CreatedAt)
          .bind(7, stream.ExpiresAt)
          .bind(8, stream.ExpiresUnix)
          .bind(9, stream.Manifest)
          .bind(10, stream.FileCount)
          .bind(11, stream.OriginalBytes);
      if (auto st = s.run(); !st) return fail(st.error());
      // The file rows below refer to this ID. The record is also brought in line with the zeros
      // just inserted, whatever the caller had put in those two fields.
      stream.RowID = sqlite3_last_insert_rowid(c.db);
      stream.Complete = false;
      stream.StoredBytes = 0;
    }
    for (const auto& f : stream.Files) {
      // Prepared inside the loop so that each round ends with a reset. The SQL is compiled once at
      // most, as later rounds take it from the cache.
      PREPARE(s, c,
              "INSERT INTO stream_files(stream, idx, file_id, original_size, chunk_size, chunk_count) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
      s.bind(1, stream.RowID)
          .bind(2, f.Index)
          .bind(3, f.FileID)
          .bind(4, f.OriginalSize)
          .bind(5, f.ChunkSize)
          .bind(6, f.ChunkCount);
      if (auto st = s.run(); !st) return fail(st.error());
    }
    return StartOutcome::kStarted;
  });
}

Result<std::optional<StreamRecord>> SQLiteRecordStore::findStream(std::string_view transfer_id) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  Connection& c = **lease;
  // One read transaction, so the stream and its files are one snapshot.
  if (auto st = c.exec("BEGIN"); !st) return fail(st.error());
  // The error is not returned at once: the transaction has to end first, or the connection would
  // go back to the pool with it still open.
  auto r = loadStream(c, transfer_id);
  (void)c.exec("COMMIT");
  return r;
}

// Records one piece, new or replacing an earlier one with the same file index and chunk number.
// The stream must exist and not be complete, because completeStream has already fixed its stored
// total.
Result<RecordStore::PiecePut> SQLiteRecordStore::putPiece(std::int64_t stream_row, const PieceRecord& piece,
                                                          const UsageCharge& charge) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  Connection& c = **lease;
  return c.transaction([&]() -> Result<PiecePut> {
    PiecePut out;
    {
      PREPARE(s, c, "SELECT complete FROM streams WHERE id = ?1");
      auto row = s.bind(1, stream_row).step();
      if (!row) return fail(row.error());
      if (!*row) {
        out.Outcome = PieceOutcome::kGone;
        return out;
      }
      if (s.i64(0) != 0) {
        out.Outcome = PieceOutcome::kComplete;
        return out;
      }
    }
    std::int64_t old_size = 0;
    {
      PREPARE(s, c, "SELECT blob_key, stored_size FROM pieces WHERE stream = ?1 AND file_idx = ?2 AND chunk = ?3");
      auto row = s.bind(1, stream_row).bind(2, piece.FileIndex).bind(3, piece.ChunkNumber).step();
      if (!row) return fail(row.error());
      if (*row) {
        out.ReplacedBlobKey = s.text(0);
        old_size = s.i64(1);
      }
    }
    // A replaced piece is charged only for the bytes it adds.
    auto charged = chargeUsage(c, charge, std::max<std::int64_t>(0, charge.Bytes - old_size));
    if (!charged) return fail(charged.error());
    if (!*charged) {
      out.Outcome = PieceOutcome::kOverLimit;
      // The old piece stays in place after a refusal and its blob is still in use, so the key must
      // not reach the caller as replaced. With kStored it names the blob that lost its row, or is
      // empty for a new piece.
      out.ReplacedBlobKey.clear();
      return out;
    }
    PREPARE(s, c,
            "INSERT OR REPLACE INTO pieces(stream, file_idx, chunk, compression, encryption, original_size, "
            "stored_size, nonce, blob_key) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    s.bind(1, stream_row)
        .bind(2, piece.FileIndex)
        .bind(3, piece.ChunkNumber)
        .bind(4, piece.Compression)
        .bind(5, piece.Encryption)
        .bind(6, piece.OriginalSize)
        .bind(7, piece.StoredSize)
        .bind(8, piece.Nonce)
        .bind(9, piece.BlobKey);
    if (auto st = s.run(); !st) return fail(st.error());
    out.Outcome = PieceOutcome::kStored;
    return out;
  });
}

// Gives the pieces present so far, sorted by file and then chunk, without nonces or blob keys. An
// unknown stream and one without pieces both give an empty list.
Result<std::vector<PieceSummary>> SQLiteRecordStore::listPieces(std::int64_t stream_row) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  PREPARE(s, **lease,
          "SELECT file_idx, chunk, stored_size FROM pieces WHERE stream = ?1 ORDER BY file_idx, chunk");
  s.bind(1, stream_row);
  std::vector<PieceSummary> out;
  for (;;) {
    auto row = s.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back({s.i64(0), s.i64(1), s.i64(2)});
  }
  return out;
}

Result<std::optional<PieceRecord>> SQLiteRecordStore::findPiece(std::int64_t stream_row, std::int64_t file_index,
                                                                std::int64_t chunk_number) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  PREPARE(s, **lease,
          "SELECT compression, encryption, original_size, stored_size, nonce, blob_key FROM pieces "
          "WHERE stream = ?1 AND file_idx = ?2 AND chunk = ?3");
  auto row = s.bind(1, stream_row).bind(2, file_index).bind(3, chunk_number).step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<PieceRecord>();
  PieceRecord p;
  // Both numbers come from the arguments, as the query matched on them and does not select them.
  p.FileIndex = file_index;
  p.ChunkNumber = chunk_number;
  p.Compression = s.text(0);
  p.Encryption = s.text(1);
  p.OriginalSize = s.i64(2);
  p.StoredSize = s.i64(3);
  p.Nonce = s.blob(4);
  p.BlobKey = s.text(5);
  return std::optional<PieceRecord>(std::move(p));
}

// Marks a stream complete once its files have all their pieces. The write lock taken at the start
// keeps putPiece from changing the pieces between the count and the update, and afterwards
// putPiece refuses with kComplete. Repeating the call is harmless and returns the total saved the
// first time.
Result<RecordStore::Completion> SQLiteRecordStore::completeStream(std::int64_t stream_row) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  Connection& c = **lease;
  return c.transaction([&]() -> Result<Completion> {
    Completion out;
    {
      PREPARE(s, c, "SELECT complete, stored_bytes FROM streams WHERE id = ?1");
      auto row = s.bind(1, stream_row).step();
      if (!row) return fail(row.error());
      if (!*row) {
        out.Outcome = CompleteOutcome::kGone;
        return out;
      }
      if (s.i64(0) != 0) {
        out.Outcome = CompleteOutcome::kAlreadyComplete;
        out.StoredBytes = s.i64(1);
        return out;
      }
    }
    {
      PREPARE(s, c,
              "SELECT f.file_id, f.chunk_count, "
              "(SELECT COUNT(*) FROM pieces p WHERE p.stream = f.stream AND p.file_idx = f.idx) "
              "FROM stream_files f WHERE f.stream = ?1 ORDER BY f.idx");
      s.bind(1, stream_row);
      for (;;) {
        auto row = s.step();
        if (!row) return fail(row.error());
        if (!*row) break;
        // Comparing counts is enough to find a gap, as the primary key allows one row per chunk
        // number. A file of 5 chunks with 3 rows gives MissingPieces 2. Only the first such file
        // in index order is reported, and nothing has been written yet.
        if (s.i64(2) < s.i64(1)) {
          out.Outcome = CompleteOutcome::kIncomplete;
          out.MissingFileID = s.text(0);
          out.MissingPieces = s.i64(1) - s.i64(2);
          return out;
        }
      }
    }
    {
      // SUM over no rows is NULL, so COALESCE turns it into 0 for a stream without pieces.
      PREPARE(s, c, "SELECT COALESCE(SUM(stored_size), 0) FROM pieces WHERE stream = ?1");
      auto row = s.bind(1, stream_row).step();
      if (!row) return fail(row.error());
      out.StoredBytes = *row ? s.i64(0) : 0;
    }
    PREPARE(s, c, "UPDATE streams SET complete = 1, stored_bytes = ?2 WHERE id = ?1");
    if (auto st = s.bind(1, stream_row).bind(2, out.StoredBytes).run(); !st) return fail(st.error());
    out.Outcome = CompleteOutcome::kCompleted;
    return out;
  });
}

// Lists only streams that completeStream has marked and that have not expired. The query puts a
// constant in the manifest's position so that readStream's column numbers still fit, and it does
// not load Files; findStream gives the full record.
Result<std::vector<StreamRecord>> SQLiteRecordStore::listCompleteStreams(std::string_view recipient_key,
                                                                         std::int64_t now_unix) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  PREPARE(s, **lease,
          "SELECT id, transfer_id, sender_account, recipient_account, recipient_key, sender, created_at, "
          "expires_at, expires_unix, '', file_count, original_bytes, complete, stored_bytes FROM streams "
          "WHERE recipient_key = ?1 AND complete = 1 AND expires_unix > ?2 ORDER BY id");
  s.bind(1, recipient_key).bind(2, now_unix);
  std::vector<StreamRecord> out;
  for (;;) {
    auto row = s.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(readStream(s));
  }
  return out;
}

Result<std::vector<std::string>> SQLiteRecordStore::deleteStream(std::int64_t stream_row) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  Connection& c = **lease;
  return c.transaction([&]() -> Result<std::vector<std::string>> {
    // Must run before the rows are deleted, because it copies the ID and expiry from the stream
    // itself. OR IGNORE keeps an entry that is already there. The stream need not be complete, and
    // for an unknown row ID the call does nothing and returns no keys.
    PREPARE(s, c,
            "INSERT OR IGNORE INTO delivered_streams(transfer_id, expires_unix) "
            "SELECT transfer_id, expires_unix FROM streams WHERE id = ?1");
    if (auto st = s.bind(1, stream_row).run(); !st) return fail(st.error());
    return deleteStreamRows(c, stream_row);
  });
}

// ---- housekeeping

Result<RecordStore::Expired> SQLiteRecordStore::deleteExpired(std::int64_t now_unix, int limit) {
  // Removes expired envelopes and streams in one transaction and returns their blob keys. The
  // limit applies to each kind separately: with 100, up to 200 transfers go in one call, and
  // BlobKeys can be longer still, since a stream has a key per piece. With a positive limit,
  // Deleted is 0 when nothing had expired.
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  Connection& c = **lease;
  return c.transaction([&]() -> Result<Expired> {
    Expired out;
    std::vector<std::pair<std::int64_t, std::string>> envelopes;
    {
      PREPARE(s, c, "SELECT id, blob_key FROM envelopes WHERE expires_unix <= ?1 LIMIT ?2");
      s.bind(1, now_unix).bind(2, limit);
      for (;;) {
        auto row = s.step();
        if (!row) return fail(row.error());
        if (!*row) break;
        envelopes.emplace_back(s.i64(0), s.text(1));
      }
    }
    // The rows are collected first and deleted afterwards, because deleting from a table while a
    // SELECT still walks it leaves open which rows that SELECT will see.
    for (const auto& [id, key] : envelopes) {
      PREPARE(s, c, "DELETE FROM envelopes WHERE id = ?1");
      if (auto st = s.bind(1, id).run(); !st) return fail(st.error());
      out.BlobKeys.push_back(key);
      ++out.Deleted;
    }
    std::vector<std::int64_t> streams;
    {
      PREPARE(s, c, "SELECT id FROM streams WHERE expires_unix <= ?1 LIMIT ?2");
      s.bind(1, now_unix).bind(2, limit);
      for (;;) {
        auto row = s.step();
        if (!row) return fail(row.error());
        if (!*row) break;
        streams.push_back(s.i64(0));
      }
    }
    for (std::int64_t id : streams) {
      // Calls the helper and not deleteStream, which would lease a second connection and wait for
      // the write lock held here. An expired stream therefore leaves no delivered_streams entry.
      auto keys = deleteStreamRows(c, id);
      if (!keys) return fail(keys.error());
      out.BlobKeys.insert(out.BlobKeys.end(), keys->begin(), keys->end());
      ++out.Deleted;
    }
    // Past its expiry a delivered ID cannot be started again anyway.
    PREPARE(s, c, "DELETE FROM delivered_streams WHERE expires_unix <= ?1");
    if (auto st = s.bind(1, now_unix).run(); !st) return fail(st.error());
    return out;
  });
}

// Looks in both tables that hold blob keys; the UNIQUE rule on blob_key gives each an index for
// it. The answer describes the moment of the query, and a row added later can make a false out of
// date.
Result<bool> SQLiteRecordStore::blobReferenced(std::string_view blob_key) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  PREPARE(s, **lease,
          "SELECT EXISTS(SELECT 1 FROM envelopes WHERE blob_key = ?1) OR "
          "EXISTS(SELECT 1 FROM pieces WHERE blob_key = ?1)");
  auto row = s.bind(1, blob_key).step();
  if (!row) return fail(row.error());
  return *row && s.i64(0) != 0;
}

}  // namespace vrel::relay
