// The SQLite layer under the record store: binding, mapping rows through
// queryRows, and transactions that keep nothing of a failed body.
#include <gtest/gtest.h>

#include "relay/store/sqlite/sqlite_db.h"
#include "support/test_support.h"

namespace vrel::relay::sqlite {
namespace {

using vrel::testing::TempDir;

struct Row {
  std::int64_t ID = 0;
  std::string Name;
  Bytes Data;
};

Row readRow(const Statement& s) { return Row{s.i64(0), s.text(1), s.bytes(2)}; }

class RelaySQLiteDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(dir_.file("test.db"));
    ASSERT_TRUE(conn) << conn.error().text();
    conn_ = std::move(*conn);
    ASSERT_TRUE(conn_->exec(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, data BLOB NOT NULL)"));
  }

  Result<std::vector<Row>> all() {
    return conn_->queryRows("SELECT id, name, data FROM t ORDER BY id", readRow);
  }

  TempDir dir_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(RelaySQLiteDBTest, RowsComeBackAsBoundAndInOrder) {
  ASSERT_TRUE(conn_->run("INSERT INTO t(name, data) VALUES(?1, ?2)", "one", Bytes{1, 2}));
  EXPECT_EQ(conn_->lastInsertRowID(), 1);
  // Empty text and blobs stay empty rather than becoming NULL.
  ASSERT_TRUE(conn_->run("INSERT INTO t(name, data) VALUES(?1, ?2)", std::string(), Bytes{}));

  auto rows = all();
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Name, "one");
  EXPECT_EQ((*rows)[0].Data, (Bytes{1, 2}));
  EXPECT_EQ((*rows)[1].ID, 2);
  EXPECT_EQ((*rows)[1].Name, "");
  EXPECT_TRUE((*rows)[1].Data.empty());

  auto none =
      conn_->queryRows("SELECT id, name, data FROM t WHERE id > ?1", readRow, std::int64_t{5});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = conn_->queryRows("SELECT nothing FROM nowhere", readRow);
  EXPECT_FALSE(bad);
}

TEST_F(RelaySQLiteDBTest, FailedTransactionKeepsNothing) {
  auto failed = conn_->transaction([&]() -> Status {
    if (auto st = conn_->run("INSERT INTO t(name, data) VALUES(?1, ?2)", "kept?", Bytes{7}); !st)
      return st;
    return failf("the body gave up");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the body gave up");
  auto rows = all();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  auto done = conn_->transaction(
      [&] { return conn_->run("INSERT INTO t(name, data) VALUES(?1, ?2)", "kept", Bytes{8}); });
  ASSERT_TRUE(done) << done.error().text();
  rows = all();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Name, "kept");
}

}  // namespace
}  // namespace vrel::relay::sqlite
