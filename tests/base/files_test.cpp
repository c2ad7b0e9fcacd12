// Opening folders beneath an open directory: made when asked, and never
// through a link, with openat2 and with the walk used where the kernel
// lacks it.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;

class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { pretendNoOpenat2ForTesting(GetParam()); }
  void TearDown() override { pretendNoOpenat2ForTesting(false); }
};

TEST_P(BeneathTest, MakesNestedFoldersAndNeverFollowsALink) {
  testing::TempDir root, outside;
  FileHandle dir(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());

  auto made = openDirectoryBeneath(dir.fd(), "a/b/c", true);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(fs::is_directory(root.file("a/b/c")));
  EXPECT_EQ(testing::modeOf(root.file("a/b")) & 0700, 0700);
  // A file made through the handle lands in that folder.
  FileHandle f(::openat(made->fd(), "x", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(f.valid());
  EXPECT_TRUE(fs::exists(root.file("a/b/c/x")));
  EXPECT_TRUE(openDirectoryBeneath(dir.fd(), "a/b", false));
  EXPECT_TRUE(openDirectoryBeneath(dir.fd(), "", false));

  fs::create_directory_symlink(outside.path(), root.file("a/link"));
  for (const char* rel : {"a/link", "a/link/new", "a/link/new/deeper"}) {
    SCOPED_TRACE(rel);
    auto through = openDirectoryBeneath(dir.fd(), rel, true);
    EXPECT_FALSE(through);
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
  // The two temporary folders are siblings: ".." would lead into outside.
  const std::string sibling = "../" + fs::path(outside.path()).filename().string();
  for (const std::string& rel :
       {sibling + "/x", "a/" + sibling + "/x", std::string("a/./b"), std::string("a//b")}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(openDirectoryBeneath(dir.fd(), rel, true));
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(openDirectoryBeneath(dir.fd(), "missing", false));
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, BeneathTest, ::testing::Bool());

// A flush of a written file succeeds; one that fails names the file.
TEST(SyncFile, FlushesAndReportsAFailureByPath) {
  testing::TempDir dir;
  const std::string path = dir.file("piece");
  FileHandle f(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(f.valid());
  ASSERT_TRUE(writeAll(f.fd(), "data", 4, path));
  EXPECT_TRUE(syncFile(f.fd(), path));
  auto refused = syncFile(-1, path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sync " + path + ": " + std::strerror(EBADF));
}

}  // namespace
}  // namespace vrel
