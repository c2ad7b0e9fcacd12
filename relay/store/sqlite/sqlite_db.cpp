/*
 * Wraps one SQLite connection and the prepared statements it keeps. Connection::open sets the
 * connection up, prepare compiles an SQL literal once and afterwards lends the same sqlite3_stmt
 * out as a Statement, and the Statement's destructor resets it for the next loan. Columns are read
 * after step() has returned true and before the next step. A Statement uses its Connection's
 * handles, so it must go first.
 */
#include "relay/store/sqlite/sqlite_db.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace vrel::relay::sqlite {

namespace {

constexpr int kBusyTimeoutMs = 30000;

// The handle is null when sqlite3_open_v2 could not even allocate it, and then there is no
// connection to ask for a message.
Error sqliteError(sqlite3* db, std::string_view what) {
  return Error(
      fmt::format("sqlite {}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

// ---- statements

Statement::~Statement() {
  if (stmt_ == nullptr) return;  // moved from
  // Without the reset, a SELECT left on a row would hold its read transaction open.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int i, std::int64_t v) {
  sqlite3_bind_int64(stmt_, i, v);
  return *this;
}

Statement& Statement::bind(int i, std::string_view v) {
  // An empty view may have no data pointer, which SQLite would store as NULL.
  sqlite3_bind_text(stmt_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int i, const Bytes& v) {
  if (v.empty()) {
    // An empty vector may have a null data(), which would bind NULL; this keeps it an empty BLOB.
    sqlite3_bind_zeroblob(stmt_, i, 0);
  } else {
    sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  return *this;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqliteError(db_, "step"));
}

Status Statement::run() {
  auto r = step();
  if (!r) return fail(r.error());
  return {};
}

std::int64_t Statement::i64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p == nullptr ? std::string()
                      : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Bytes Statement::bytes(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? Bytes() : Bytes(p, p + n);
}

// ---- connections

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  std::unique_ptr<Connection> conn(new Connection());
  int rc =
      sqlite3_open_v2(path.c_str(), &conn->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even on failure; conn owns it and closes it on return.
  if (rc != SQLITE_OK) return fail(sqliteError(conn->db_, "open " + path));
  sqlite3_busy_timeout(conn->db_, kBusyTimeoutMs);
  // WAL lets readers run beside the single writer; FULL syncs the log on
  // every commit, so an answered request survives power loss as well.
  if (auto st =
          conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
      !st) {
    return fail(st.error());
  }
  return conn;
}

Connection::~Connection() {
  // sqlite3_close refuses to close while statements remain, so they are finalized first.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Status Connection::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e(fmt::format("sqlite exec: {}", msg != nullptr ? msg : sqlite3_errmsg(db_)));
    sqlite3_free(msg);
    return fail(e);
  }
  return {};
}

Result<Statement> Connection::prepare(const char* sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      return fail(sqliteError(db_, "prepare"));
    }
    it = cache_.emplace(sql, stmt).first;
  }
  // Two live Statements from the same literal would share one cursor and its bindings, so the
  // first must be gone before the second is prepared.
  return Statement(db_, it->second);
}

std::int64_t Connection::lastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

}  // namespace vrel::relay::sqlite
