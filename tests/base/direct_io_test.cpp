#include "base/direct_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/test_support.h"

namespace vrel {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size, int seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(i * 31 + i / 4093 + seed);
  return out;
}

// Pieces of every shape end up in the file in order: block-aligned ones
// larger than the staging buffer, ones with a tail, and, once the end is
// off a block boundary, the rest the usual way.
TEST(DirectAppender, AppendsPiecesOfEveryShapeInOrder) {
  testing::TempDir dir;
  const std::string path = dir.file("partial");
  FileHandle f(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(f.valid());
  DirectAppender appender(f.fd(), path);
  std::string want;
  std::int64_t end = 0;
  for (std::size_t size : {DirectAppender::kStagingBytes + 3 * DirectAppender::kBlock,
                           std::size_t{2 * DirectAppender::kBlock}, std::size_t{5000},
                           std::size_t{3 * DirectAppender::kBlock}, std::size_t{7}}) {
    const auto piece = pattern(size, static_cast<int>(end));
    ASSERT_TRUE(appender.append(piece, end)) << size;
    want.append(piece.begin(), piece.end());
    end += static_cast<std::int64_t>(size);
  }
  ASSERT_TRUE(f.Close(path));
  EXPECT_EQ(testing::readWholeFile(path), want);
}

// Where direct I/O is refused (here a socket), everything is written the
// usual way.
TEST(DirectAppender, WritesAsUsualWhereDirectIOIsRefused) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FileHandle writer(fds[0]), reader(fds[1]);
  DirectAppender appender(writer.fd(), "socket");
  const auto piece = pattern(2 * DirectAppender::kBlock, 1);
  ASSERT_TRUE(appender.append(piece, 0));
  std::vector<std::uint8_t> got(piece.size());
  std::size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = ::read(reader.fd(), got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, piece);
}

// A file read past the page cache comes after what the buffer held, whole,
// whatever its length; where direct I/O is refused (here procfs), it is read
// as usual.
TEST(AppendFileDirect, ReadsWholeFilesAfterWhatTheBufferHolds) {
  testing::TempDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{7}, DirectAppender::kBlock,
                           2 * DirectAppender::kStagingBytes + 5}) {
    const auto content = pattern(size, static_cast<int>(size));
    const std::string path = dir.file("blob" + std::to_string(size));
    testing::writeWholeFile(path, std::string(content.begin(), content.end()));
    std::string out = "head\n";
    ASSERT_TRUE(appendFileDirect(path, out)) << size;
    EXPECT_EQ(out, "head\n" + std::string(content.begin(), content.end())) << size;
  }
  std::string version;
  ASSERT_TRUE(appendFileDirect("/proc/version", version));
  EXPECT_EQ(version, testing::readWholeFile("/proc/version"));
  std::string untouched = "x";
  EXPECT_TRUE(appendFileDirect(dir.file("missing"), untouched).error().isNotFound());
  EXPECT_EQ(untouched, "x");
}

}  // namespace
}  // namespace vrel
