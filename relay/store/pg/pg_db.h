// The PostgreSQL layer under the relay's PostgreSQL stores, knowing nothing
// of their tables: libpq connections, statements prepared once per
// connection and always run with parameters (SQL text never carries a
// value), results read in binary, transactions that roll back on failure
// and run again on a serialization failure or deadlock (SQLSTATE 40001,
// 40P01), session advisory locks, and the bounded pool
// (relay/store/connection_pool.h) that lends each concurrent request its
// own connection.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "relay/store/connection_pool.h"

struct pg_conn;
struct pg_result;

namespace vrel::relay::pg {

// Bytes sent as a binary (bytea) parameter without a copy.
struct Binary {
  std::string_view Data;
};

// Parameter values in libpq's form; numbers and text go as text, bytes as
// binary. Holds the text of numbers; binary values point into the caller's
// memory, which must outlive the call.
class Params {
 public:
  void add(std::int64_t v) { addText(std::to_string(v)); }
  void add(int v) { add(static_cast<std::int64_t>(v)); }
  void add(bool v) { addText(v ? "t" : "f"); }
  void add(std::string_view v);
  void add(const std::string& v) { add(std::string_view(v)); }
  void add(const char* v) { add(std::string_view(v)); }
  void add(const Bytes& v) {
    add(Binary{std::string_view(reinterpret_cast<const char*>(v.data()), v.size())});
  }
  void add(Binary v);

  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  void addText(std::string text);
  std::deque<std::string> text_;  // stable addresses
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

class Row;

// The rows of one statement, in binary format.
class Rows {
 public:
  explicit Rows(pg_result* result) : result_(result) {}
  Rows(Rows&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  Rows& operator=(Rows&&) = delete;
  ~Rows();

  int size() const;
  bool empty() const { return size() == 0; }
  // Rows inserted, updated or deleted by the statement.
  std::int64_t affected() const;

  bool null(int row, int col) const;
  // A smallint, integer, bigint or boolean column.
  std::int64_t i64(int row, int col) const;
  bool boolean(int row, int col) const { return i64(row, col) != 0; }
  std::string_view view(int row, int col) const;
  std::string text(int row, int col) const { return std::string(view(row, col)); }
  Bytes bytes(int row, int col) const;

  // One row, read by column (the accessor relay/store/record_rows.h reads).
  Row row(int i) const;

 private:
  pg_result* result_;
};

class Row {
 public:
  Row(const Rows& rows, int i) : rows_(rows), i_(i) {}
  bool null(int col) const { return rows_.null(i_, col); }
  std::int64_t i64(int col) const { return rows_.i64(i_, col); }
  std::string text(int col) const { return rows_.text(i_, col); }
  Bytes bytes(int col) const { return rows_.bytes(i_, col); }

 private:
  const Rows& rows_;
  int i_;
};

inline Row Rows::row(int i) const { return Row(*this, i); }

// One connection, used by one thread at a time.
class Connection {
 public:
  // `url` is a libpq connection URI or keyword string. It is never put into
  // an error message, since it may carry a password.
  static Result<std::unique_ptr<Connection>> open(const std::string& url);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL without parameters (may hold several statements).
  Status exec(const char* sql);

  // Runs `sql` with the values bound to $1, $2, ... `sql` must be a string
  // literal: its address keys the per-connection prepared statement.
  template <class... Ps>
  Result<Rows> query(const char* sql, const Ps&... params) {
    Params p;
    (p.add(params), ...);
    return queryParams(sql, p);
  }
  template <class... Ps>
  Status run(const char* sql, const Ps&... params) {
    auto r = query(sql, params...);
    if (!r) return fail(r.error());
    return {};
  }
  Result<Rows> queryParams(const char* sql, const Params& params);

  // Inside a transaction body: end the transaction with ROLLBACK although
  // the body succeeded (its answer is "refused", and nothing may stay).
  void rollbackOnly() { rollback_only_ = true; }

  // Runs f inside BEGIN ... COMMIT (READ COMMITTED; bodies take the row
  // locks they need). Rolls back when f fails, and runs f again from the
  // start when the database reports a serialization failure or deadlock.
  template <class F>
  auto transaction(F&& f) -> decltype(f()) {
    for (int attempt = 1;; ++attempt) {
      rollback_only_ = false;
      if (auto st = exec("BEGIN"); !st) return fail(st.error());
      auto r = f();
      if (r && !rollback_only_) {
        auto st = exec("COMMIT");
        if (st) return r;
        if (!retryable() || attempt >= kMaxAttempts) return fail(st.error());
      } else {
        bool again = !r && retryable() && attempt < kMaxAttempts;
        (void)exec("ROLLBACK");
        if (!again) return r;
      }
      backOff(attempt);
    }
  }

  // SQLSTATE of the last failed statement ("" when it succeeded).
  const std::string& lastSQLState() const { return sqlstate_; }
  // True when the last failure may succeed if the transaction runs again.
  bool retryable() const { return sqlstate_ == "40001" || sqlstate_ == "40P01"; }
  // False once the connection is lost, left inside a transaction or discarded.
  bool reusable() const;
  // Closes the connection when it goes back to the pool (and with it any
  // session state, such as advisory locks).
  void discard() { discarded_ = true; }

  static constexpr int kMaxAttempts = 20;

 private:
  Connection() = default;
  Error failure(std::string_view what, pg_result* result);
  static void backOff(int attempt);

  pg_conn* conn_ = nullptr;
  std::unordered_map<const char*, std::string> prepared_;  // SQL literal -> statement name
  std::string sqlstate_;
  bool rollback_only_ = false;
  bool discarded_ = false;
};

// The pool of PostgreSQL connections (see relay/store/connection_pool.h).
class ConnectionPool : public relay::ConnectionPool<Connection> {
 public:
  using relay::ConnectionPool<Connection>::ConnectionPool;

  // Runs f() while holding the session advisory lock `key`, unless another
  // session holds it: then gives false without running f.
  template <class F>
  Result<bool> ifLockFree(std::int64_t key, F&& f) {
    auto lease = acquire();
    if (!lease) return fail(lease.error());
    auto got = (*lease)->query("SELECT pg_try_advisory_lock($1::bigint)", key);
    if (!got) return fail(got.error());
    if (!got->boolean(0, 0)) return false;
    auto st = f();
    // A lock that cannot be released goes with the connection.
    if (!(*lease)->run("SELECT pg_advisory_unlock($1::bigint)", key)) (*lease)->discard();
    if (!st) return fail(st.error());
    return true;
  }
};

// True for the URLs that select PostgreSQL (postgresql:// or postgres://).
bool isPostgresURL(std::string_view url);

}  // namespace vrel::relay::pg
