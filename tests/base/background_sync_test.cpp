#include "base/background_sync.h"

#include <fcntl.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/test_support.h"

namespace vrel {
namespace {

// A flush's outcome comes back once, from the wait after its start; a wait
// with no flush started is a success. A failure names the file.
TEST(BackgroundSync, GivesEachFlushOutcomeOnce) {
  testing::TempDir dir;
  const std::string path = dir.file("partial");
  FileHandle f(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(f.valid());
  ASSERT_TRUE(writeAll(f.fd(), "data", 4, path));
  BackgroundSync good(f.fd(), path);
  EXPECT_TRUE(good.wait());
  good.start();
  EXPECT_TRUE(good.wait());

  BackgroundSync bad(-1, path);
  bad.start();
  auto refused = bad.wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sync " + path + ": " + std::strerror(EBADF));
  EXPECT_TRUE(bad.wait()) << "given once";
  bad.start();  // left running: the destructor waits for it
}

}  // namespace
}  // namespace vrel
