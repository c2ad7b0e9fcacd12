// A PostgreSQL database of its own for one test, on the private cluster the
// test command starts (tests/relay/pg_cluster.sh, URL in VREL_TEST_PG_URL),
// dropped when the test ends. Without a cluster the database is empty-URL
// and says why, so that the test can skip.
#pragma once

#include <libpq-fe.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "relay/relay_test_util.h"

namespace vrel::testing {

class PgTestDatabase {
 public:
  // `wanted` false: no database (the test runs on another backend).
  explicit PgTestDatabase(bool wanted = true) {
    if (!wanted) return;
    const char* cluster = std::getenv("VREL_TEST_PG_URL");
    if (cluster == nullptr || *cluster == '\0') {
      problem_ =
          "PostgreSQL tests need VREL_TEST_PG_URL; run them through ctest, which starts a private "
          "cluster "
          "with tests/relay/pg_cluster.sh";
      return;
    }
    admin_url_ = cluster;
    Bytes id = randomData(8);
    name_ = "vrel_test_" + hexLower(id.data(), id.size());
    if (!execOn(admin_url_, "CREATE DATABASE " + name_)) return;
    // postgresql:///postgres?host=... -> postgresql:///<name>?host=...
    auto query = admin_url_.find('?');
    auto slash = admin_url_.rfind('/', query);
    url_ = admin_url_.substr(0, slash + 1) + name_ + admin_url_.substr(query);
  }
  ~PgTestDatabase() {
    // FORCE ends the sessions of relays that are still running.
    if (!url_.empty()) execOn(admin_url_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  const std::string& url() const { return url_; }  // empty when unavailable
  const std::string& problem() const { return problem_; }

  // Runs SQL on the test's database.
  bool exec(const std::string& sql) { return execOn(url_, sql); }

 private:
  bool execOn(const std::string& url, const std::string& sql) {
    PGconn* c = PQconnectdb(url.c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (!ok) {
      problem_ = "PostgreSQL is not available: " + std::string(PQerrorMessage(c));
    } else {
      PGresult* r = PQexec(c, sql.c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
      if (!ok) problem_ = sql + ": " + PQresultErrorMessage(r);
      PQclear(r);
    }
    PQfinish(c);
    return ok;
  }

  std::string admin_url_;
  std::string name_;
  std::string url_;
  std::string problem_;
};

}  // namespace vrel::testing
