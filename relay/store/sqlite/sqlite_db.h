// The SQLite layer under the relay's record store, knowing nothing of its
// tables: connections set up for durable concurrent use (write-ahead log,
// synchronous=FULL, a busy timeout so that a request waits for the single
// writer lock instead of failing), prepared statements cached per
// connection, parameter binding, BEGIN IMMEDIATE transactions that roll
// back on failure, one helper that maps result rows to records, and the
// bounded pool (relay/store/connection_pool.h) that lends each concurrent
// request its own connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "relay/store/connection_pool.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vrel::relay::sqlite {

// A cached prepared statement lent out by a Connection; reset and unbound
// when the wrapper goes, so that the next use starts clean.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int i, std::int64_t v);
  Statement& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Statement& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Statement& bind(int i, std::string_view v);
  Statement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, const Bytes& v);

  // Binds the values to ?1, ?2, ... in order.
  template <class... Params>
  Statement& bindAll(const Params&... params) {
    int i = 0;
    (bind(++i, params), ...);
    return *this;
  }

  // True when a row is available, false when the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows.
  Status run();

  std::int64_t i64(int col) const;
  std::string text(int col) const;
  Bytes bytes(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// One database connection, used by one thread at a time.
class Connection {
 public:
  // Opens or creates the database file with the relay's durability settings.
  static Result<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Status exec(const char* sql);

  // `sql` must be a string literal: its address is the cache key.
  Result<Statement> prepare(const char* sql);

  // Runs a statement that returns no rows with the values bound to ?1, ?2, ...
  template <class... Params>
  Status run(const char* sql, const Params&... params) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    return stmt->bindAll(params...).run();
  }

  // Every row of the query, each mapped to a record by read_row, which
  // reads the columns of the statement positioned on the row.
  template <class ReadRow, class... Params>
  auto queryRows(const char* sql, ReadRow&& read_row, const Params&... params)
      -> Result<std::vector<std::invoke_result_t<ReadRow&, const Statement&>>> {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bindAll(params...);
    std::vector<std::invoke_result_t<ReadRow&, const Statement&>> rows;
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) return rows;
      rows.push_back(read_row(std::as_const(*stmt)));
    }
  }

  // Runs f inside BEGIN IMMEDIATE ... COMMIT; rolls back when f fails.
  // Taking the writer lock up front means that what f checks cannot change
  // before it writes.
  template <class F>
  auto transaction(F&& f) -> decltype(f()) {
    if (auto st = exec("BEGIN IMMEDIATE"); !st) return fail(st.error());
    auto r = f();
    if (!r) {
      (void)exec("ROLLBACK");
      return r;
    }
    if (auto st = exec("COMMIT"); !st) {
      (void)exec("ROLLBACK");
      return fail(st.error());
    }
    return r;
  }

  // A SQLite connection stays usable: every transaction ends with it.
  bool reusable() const { return true; }

  // The row ID of this connection's last INSERT.
  std::int64_t lastInsertRowID() const;
  // Rows changed by this connection's last statement.
  int changes() const;

 private:
  Connection() = default;

  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;  // keyed by the SQL literal
};

// The pool of SQLite connections (see relay/store/connection_pool.h).
class ConnectionPool : public relay::ConnectionPool<Connection> {
 public:
  using relay::ConnectionPool<Connection>::ConnectionPool;
};

}  // namespace vrel::relay::sqlite
