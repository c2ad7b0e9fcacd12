// The SQLite record store's schema over time: a database written by the
// relay at schema version 1 (testdata/relay/relay-v1.db: one Free account
// with an unfinished stream of two files, one piece stored) is brought to
// version 2 on open, keeps its records, and its streams count as making
// progress from the upgrade on.
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "relay/store/sqlite/sqlite_db.h"
#include "relay/store/sqlite/sqlite_record_store.h"
#include "support/test_support.h"

namespace vrel::relay {
namespace {

namespace fs = std::filesystem;
using vrel::testing::TempDir;

constexpr char kStreamID[] = "stream_AAAAAAAAAAAAAAAAAAAAAA";

std::int64_t userVersion(const std::string& path) {
  auto c = sqlite::Connection::open(path);
  if (!c) return -1;
  auto v =
      (*c)->queryRows("PRAGMA user_version", [](const sqlite::Statement& s) { return s.i64(0); });
  return v && v->size() == 1 ? v->front() : -1;
}

TEST(SQLiteRecordStoreTest, Version1DatabaseIsUpgradedAndKeepsItsRecords) {
  TempDir dir;
  const std::string path = dir.file("relay.db");
  fs::copy_file(fs::path(VREL_TEST_DATA) / "relay" / "relay-v1.db", path);
  ASSERT_EQ(userVersion(path), 1);
  const auto before = static_cast<std::int64_t>(std::time(nullptr));

  for (int open = 0; open < 2; ++open) {  // the second open finds version 2
    auto store = SQLiteRecordStore::open(path);
    ASSERT_TRUE(store) << store.error().text();
    auto name = (*store)->findName("oldrelay");
    ASSERT_TRUE(name && *name);
    auto stream = (*store)->findStream(kStreamID);
    ASSERT_TRUE(stream && *stream);
    EXPECT_FALSE((*stream)->Complete);
    EXPECT_EQ((*stream)->Files.size(), 2u);
    EXPECT_EQ((*store)->listPieces((*stream)->RowID)->size(), 1u);
  }
  EXPECT_EQ(userVersion(path), 2);

  auto store = SQLiteRecordStore::open(path);
  ASSERT_TRUE(store);
  // Nothing has expired (now 0); the old stream's progress is the upgrade.
  auto swept = (*store)->deleteExpired(0, before - 60, 10);
  ASSERT_TRUE(swept) << swept.error().text();
  EXPECT_EQ(swept->Deleted, 0);
  swept = (*store)->deleteExpired(0, static_cast<std::int64_t>(std::time(nullptr)) + 60, 10);
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->Deleted, 1);
  EXPECT_EQ(swept->BlobKeys.size(), 1u);
  EXPECT_FALSE(*(*store)->findStream(kStreamID));
}

TEST(SQLiteRecordStoreTest, NewerSchemaIsRefused) {
  TempDir dir;
  const std::string path = dir.file("relay.db");
  {
    auto c = sqlite::Connection::open(path);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->exec("PRAGMA user_version = 99"));
  }
  auto store = SQLiteRecordStore::open(path);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().text().find("schema version 99"), std::string::npos);
}

}  // namespace
}  // namespace vrel::relay
