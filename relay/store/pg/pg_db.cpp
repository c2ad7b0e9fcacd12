/*
 * Turns SQL calls into libpq calls and their results into values or errors. A query prepares its
 * SQL the first time this connection meets it and then executes it by name; a good result moves
 * into a Rows that frees it, a failed one becomes an Error and is cleared here. Statements also
 * set or clear the connection's SQLSTATE, which the transaction loop in the header reads to decide
 * on another attempt, so it has to be read before the next statement runs.
 */
#include "relay/store/pg/pg_db.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>

namespace vrel::relay::pg {

namespace {

// Type OIDs of the integer columns read by Rows::i64 (pg_type.h).
constexpr Oid kBoolOID = 16;
constexpr Oid kInt8OID = 20;
constexpr Oid kInt2OID = 21;
constexpr Oid kInt4OID = 23;

// The smallint bytes FF FE first give 0xFFFE; the top bit is set, so the upper 48 bits are filled
// with ones and the result is -2. Eight bytes skip the fill, since a shift by 64 is undefined.
std::int64_t bigEndian(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  // Sign-extend values narrower than 64 bits.
  if (n < 8 && n > 0 && (static_cast<unsigned char>(p[0]) & 0x80) != 0)
    v |= ~std::uint64_t{0} << (8 * n);
  return static_cast<std::int64_t>(v);
}

// libpq messages end with a newline; errors here are one line each.
std::string trimmed(const char* msg) {
  std::string s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// ---- parameters

void Params::addText(std::string text) {
  text_.push_back(std::move(text));
  // Taken after the move into the deque: a short string keeps its characters inside the object, so
  // a pointer into the argument would dangle.
  values_.push_back(text_.back().c_str());
  // libpq ignores the length of a text value and reads up to its terminating zero; the entry keeps
  // the arrays aligned by index.
  lengths_.push_back(0);
  formats_.push_back(0);
}

void Params::add(std::string_view v) { addText(std::string(v)); }

void Params::add(Binary v) {
  // A zero-length binary value still needs a non-null pointer (null is SQL NULL).
  values_.push_back(v.Data.empty() ? "" : v.Data.data());
  lengths_.push_back(static_cast<int>(v.Data.size()));
  formats_.push_back(1);
}

// ---- results

Rows::~Rows() {
  if (result_ != nullptr) PQclear(result_);
}

int Rows::size() const { return PQntuples(result_); }

std::int64_t Rows::affected() const {
  const char* n = PQcmdTuples(result_);
  return n == nullptr || *n == '\0' ? 0 : std::atoll(n);
}

bool Rows::null(int row, int col) const { return PQgetisnull(result_, row, col) != 0; }

// NULL reads as 0, so a caller that must tell them apart asks null() first. A numeric column, such
// as an uncast SUM of bigint, ends in the abort.
std::int64_t Rows::i64(int row, int col) const {
  if (null(row, col)) return 0;
  Oid type = PQftype(result_, col);
  const char* p = PQgetvalue(result_, row, col);
  int n = PQgetlength(result_, row, col);
  if (type == kBoolOID) return n == 1 && p[0] != 0 ? 1 : 0;
  if ((type == kInt8OID && n == 8) || (type == kInt4OID && n == 4) ||
      (type == kInt2OID && n == 2)) {
    return bigEndian(p, n);
  }
  // Every integer column the stores read is one of the above; anything
  // else is a bug in the SQL, caught by the tests.
  std::abort();
}

// Points into the result, so it is valid only while this Rows lives.
std::string_view Rows::view(int row, int col) const {
  return std::string_view(PQgetvalue(result_, row, col),
                          static_cast<std::size_t>(PQgetlength(result_, row, col)));
}

Bytes Rows::bytes(int row, int col) const {
  std::string_view v = view(row, col);
  return Bytes(reinterpret_cast<const std::uint8_t*>(v.data()),
               reinterpret_cast<const std::uint8_t*>(v.data()) + v.size());
}

// ---- connections

Result<std::unique_ptr<Connection>> Connection::open(const std::string& url) {
  // Owned from the start, because libpq wants PQfinish even for a connection that failed.
  std::unique_ptr<Connection> c(new Connection());
  c->conn_ = PQconnectdb(url.c_str());
  if (c->conn_ == nullptr) return failf("connect to PostgreSQL: out of memory");
  if (PQstatus(c->conn_) != CONNECTION_OK) {
    // libpq's message names host and database but never the password.
    return failf("connect to PostgreSQL: {}", trimmed(PQerrorMessage(c->conn_)));
  }
  // Notices (such as "relation already exists, skipping") are not for the log.
  PQsetNoticeProcessor(
      c->conn_, [](void*, const char*) {}, nullptr);
  return c;
}

Connection::~Connection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

// Copies what it needs out of `result`, which the caller clears afterwards. Without a result there
// is no SQLSTATE, so the failure does not count as retryable.
Error Connection::failure(std::string_view what, PGresult* result) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  sqlstate_ = state != nullptr ? state : "";
  std::string msg =
      trimmed(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
  if (msg.empty()) msg = trimmed(PQerrorMessage(conn_));
  return Error(fmt::format("postgresql {}: {}{}", what, msg,
                           sqlstate_.empty() ? "" : " (SQLSTATE " + sqlstate_ + ")"));
}

Status Connection::exec(const char* sql) {
  PGresult* r = PQexec(conn_, sql);
  // A null result reports PGRES_FATAL_ERROR, so running out of memory takes the failure path too.
  ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    Error e = failure("exec", r);
    PQclear(r);
    return fail(std::move(e));
  }
  PQclear(r);
  sqlstate_.clear();
  return {};
}

Result<Rows> Connection::queryParams(const char* sql, const Params& params) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    // Names run s0, s1, ...; a failed prepare enters nothing in the map, so its name is free for
    // the next attempt.
    std::string name = fmt::format("s{}", prepared_.size());
    PGresult* r = PQprepare(conn_, name.c_str(), sql, params.count(), nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      Error e = failure("prepare", r);
      PQclear(r);
      return fail(e.wrap(fmt::format("prepare \"{}\"", std::string_view(sql).substr(0, 60))));
    }
    PQclear(r);
    it = prepared_.emplace(sql, std::move(name)).first;
  }
  PGresult* r = PQexecPrepared(conn_, it->second.c_str(), params.count(), params.values(),
                               params.lengths(), params.formats(), /*resultFormat=*/1);
  ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    Error e = failure("query", r);
    PQclear(r);
    return fail(std::move(e));
  }
  sqlstate_.clear();
  return Rows(r);
}

bool Connection::reusable() const {
  return !discarded_ && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

void Connection::backOff(int attempt) {
  // Randomised and growing, so that transactions that collided do not
  // collide again in step.
  thread_local std::minstd_rand rng{std::random_device{}()};
  // Attempt 1 sleeps 1 to 4 ms and attempt 5 1 to 64 ms; from attempt 6 the 128 is capped at 100.
  int ceiling_ms = std::min(2 << std::min(attempt, 6), 100);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(1 + rng() % static_cast<unsigned>(ceiling_ms)));
}

bool isPostgresURL(std::string_view url) {
  return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

}  // namespace vrel::relay::pg
