// What every BlobStore promises, on the files store and the memory store:
// keys are checked, a put is whole, a blob reads whole or after what a
// buffer holds, a missing blob is not found, a removed one is gone (twice
// is fine) and forEach lists what is held. The files store also clears a
// put that a crash cut short.
#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "relay/store/file_blob_store.h"
#include "relay/store/memory_blob_store.h"
#include "support/test_support.h"

namespace vrel::relay {
namespace {

using vrel::testing::TempDir;

namespace fs = std::filesystem;

struct BlobStoreCase {
  const char* Name;
  std::function<std::unique_ptr<BlobStore>(const TempDir&)> Open;
};

void PrintTo(const BlobStoreCase& c, std::ostream* os) { *os << c.Name; }

class BlobStoreTest : public ::testing::TestWithParam<BlobStoreCase> {
 protected:
  void SetUp() override {
    store_ = GetParam().Open(dir_);
    ASSERT_TRUE(store_);
  }

  TempDir dir_;
  std::unique_ptr<BlobStore> store_;
};

TEST_P(BlobStoreTest, PutsAreWholeAndKeysAreChecked) {
  auto key = newBlobKey();
  ASSERT_TRUE(key);
  EXPECT_TRUE(isBlobKey(*key));
  ASSERT_TRUE(store_->check());
  ASSERT_TRUE(store_->put(*key, std::string("\0piece\xff", 7)));
  EXPECT_EQ(store_->get(*key).value(), std::string("\0piece\xff", 7));
  std::string into = "head\n";
  ASSERT_TRUE(store_->getInto(*key, into));
  EXPECT_EQ(into, "head\n" + std::string("\0piece\xff", 7)) << "after what was there";
  int listed = 0;
  ASSERT_TRUE(store_->forEach([&](const std::string& k, std::int64_t written) {
    EXPECT_EQ(k, *key);
    EXPECT_GT(written, 0);
    ++listed;
  }));
  EXPECT_EQ(listed, 1);
  ASSERT_TRUE(store_->remove(*key));
  EXPECT_TRUE(store_->get(*key).error().isNotFound());
  into = "head\n";
  EXPECT_TRUE(store_->getInto(*key, into).error().isNotFound());
  EXPECT_EQ(into, "head\n");
  EXPECT_TRUE(store_->remove(*key));  // already gone is fine

  // A piece-sized blob, written and read in several blocks and a tail.
  std::string big(2 * 1024 * 1024 + 5, 'p');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  ASSERT_TRUE(store_->put(*key, big));
  into.clear();
  ASSERT_TRUE(store_->getInto(*key, into));
  EXPECT_EQ(into, big);
  ASSERT_TRUE(store_->remove(*key));

  for (const std::string& bad :
       std::vector<std::string>{"", "../../relay.db", "ABCDEF0123456789ABCDEF0123456789", "tmp",
                                std::string(32, 'g'), std::string(33, 'a')}) {
    EXPECT_FALSE(isBlobKey(bad)) << bad;
    EXPECT_FALSE(store_->put(bad, "x")) << bad;
    EXPECT_FALSE(store_->get(bad)) << bad;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, BlobStoreTest,
    ::testing::Values(BlobStoreCase{"Files",
                                    [](const TempDir& dir) -> std::unique_ptr<BlobStore> {
                                      auto s = FileBlobStore::open(dir.file("blobs"));
                                      if (!s) return nullptr;
                                      return std::move(*s);
                                    }},
                      BlobStoreCase{"Memory",
                                    [](const TempDir&) -> std::unique_ptr<BlobStore> {
                                      return std::make_unique<MemoryBlobStore>();
                                    }}),
    [](const ::testing::TestParamInfo<BlobStoreCase>& info) { return info.param.Name; });

TEST(FileBlobStoreTest, PutCutShortByACrashIsClearedOnOpen) {
  TempDir dir;
  ASSERT_TRUE(FileBlobStore::open(dir.file("blobs")));
  // A put cut short by a crash leaves only a temporary file, cleared on open.
  vrel::testing::writeWholeFile(dir.file("blobs/tmp/0123456789abcdef0123456789abcdef"), "half");
  auto reopened = FileBlobStore::open(dir.file("blobs"));
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(fs::is_empty(dir.file("blobs/tmp")));
  int listed = 0;
  ASSERT_TRUE((*reopened)->forEach([&](const std::string&, std::int64_t) { ++listed; }));
  EXPECT_EQ(listed, 0);
}

}  // namespace
}  // namespace vrel::relay
