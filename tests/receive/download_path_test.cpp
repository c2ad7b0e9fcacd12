#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "receive/download_path.h"
#include "support/test_support.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;
using vrel::testing::TempDir;
using vrel::testing::writeWholeFile;

TEST(ReduceFileName, KeepsOnlyTheLastElement) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"/etc/passwd", "passwd"},
      {"C:\\Windows\\x.dll", "x.dll"},
      {"c:x.dll", "x.dll"},
      {"dir\\sub/mixed.txt", "mixed.txt"},
      {"trailing/", "trailing"},
      {"trailing\\\\//", "trailing"},
      {"\\\\server\\share\\doc.txt", "doc.txt"},
      {"//server/share/doc.txt", "doc.txt"},
      {"\\\\?\\C:\\x.txt", "x.txt"},
      {"..", ".."},  // kept; uniqueDownloadPath never returns the parent
      {"a/..", ".."},
      {".hidden", ".hidden"},
      {"name with spaces ünïcode.txt", "name with spaces ünïcode.txt"},
      {"1:2", "1:2"},  // only a letter makes a drive
      // Nothing usable left.
      {"", std::nullopt},
      {"/", std::nullopt},
      {"\\/\\//", std::nullopt},
      {".", std::nullopt},
      {"dir/.", std::nullopt},
      {"C:", std::nullopt},
      {"C:\\", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"\\\\server\\share\\", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(reduceFileName(in), want) << ::testing::PrintToString(in);
  }
}

TEST(UniqueDownloadPath, NumbersCollisionsBeforeTheExtension) {
  struct Case {
    std::string name;
    std::vector<std::string> existing;
    std::string want;
  };
  const Case cases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf"}, "report-1.pdf"},
      {"report.pdf", {"report.pdf", "report-1.pdf"}, "report-2.pdf"},
      {"report.pdf", {"report.pdf", "report-2.pdf"}, "report-1.pdf"},  // first gap
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar-1.gz"},
      {"README", {"README"}, "README-1"},
      {".profile", {".profile"}, "-1.profile"},
      {"trailing.", {"trailing."}, "trailing-1."},
      {"..", {}, ".-1."},  // the parent always exists
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& e : c.existing) writeWholeFile(dir.file(e), "old");
    auto got = uniqueDownloadPath(dir.path(), c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, dir.file(c.want)) << c.name;
  }
}

// A numbered name fits the file system's 255-byte limit wherever the name
// did: the stem gives way first, then the extension, never mid-character.
TEST(UniqueDownloadPath, NumberedNamesFitTheNameLimit) {
  // Pieces joined in order: n copies of a character, or a text.
  const auto name = [](std::initializer_list<std::pair<std::size_t, std::string_view>> parts) {
    std::string out;
    for (const auto& [n, text] : parts) {
      for (std::size_t i = 0; i < n; ++i) out.append(text);
    }
    return out;
  };
  const std::string_view e_acute = "\xc3\xa9";  // two bytes
  const struct {
    std::string name;
    std::string numbered;
  } cases[] = {
      {name({{240, "s"}, {1, ".txt"}}), name({{240, "s"}, {1, "-1.txt"}})},
      {name({{246, "s"}, {1, ".txt"}}), name({{246, "s"}, {1, "-1.txt"}})},
      {name({{250, "s"}, {1, ".txt"}}), name({{249, "s"}, {1, "-1.txt"}})},
      {name({{251, "s"}, {1, ".txt"}}), name({{249, "s"}, {1, "-1.txt"}})},
      {name({{255, "s"}}), name({{253, "s"}, {1, "-1"}})},
      {name({{254, "s"}, {1, "."}}), name({{252, "s"}, {1, "-1."}})},
      {name({{126, "x"}, {1, e_acute}, {1, ".txt"}}),
       name({{126, "x"}, {1, e_acute}, {1, "-1.txt"}})},
      // The cut would halve a character: the whole character goes.
      {name({{248, "s"}, {1, e_acute}, {1, ".txt"}}), name({{248, "s"}, {1, "-1.txt"}})},
      {name({{1, "."}, {254, "e"}}), name({{1, "-1."}, {252, "e"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    TempDir dir;
    writeWholeFile(dir.file(c.name), "taken");
    auto got = uniqueDownloadPath(dir.path(), c.name);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, dir.file(c.numbered));
    EXPECT_LE(c.numbered.size(), 255u);
    writeWholeFile(*got, "can be created");
  }
}

TEST(UniqueDownloadPath, AnyEntryCountsAsTaken) {
  TempDir dir;
  fs::create_directory(dir.file("d.txt"));
  fs::create_symlink(dir.file("missing-target"), dir.file("link.txt"));  // dangling
  EXPECT_EQ(uniqueDownloadPath(dir.path(), "d.txt").value(), dir.file("d-1.txt"));
  EXPECT_EQ(uniqueDownloadPath(dir.path(), "link.txt").value(), dir.file("link-1.txt"));
}

TEST(UniqueDownloadPath, TrailingSeparatorOnTheDirectory) {
  TempDir dir;
  EXPECT_EQ(uniqueDownloadPath(dir.path() + "/", "a.txt").value(), dir.file("a.txt"));
}

TEST(UniqueDownloadPath, StatusFailureIsReturned) {
  TempDir dir;
  writeWholeFile(dir.file("plain"), "");
  // A regular file where a directory should be: ENOTDIR, not "does not exist".
  auto got = uniqueDownloadPath(dir.file("plain"), "a.txt");
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().isNotFound());
}

TEST(UniqueDownloadPath, GivesUpAfter99999Numbers) {
  TempDir dir;
  auto touch = [&](const std::string& name) {
    int fd = ::open(dir.file(name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  };
  touch("r.pdf");
  for (int n = 1; n <= 99998; ++n) touch("r-" + std::to_string(n) + ".pdf");
  EXPECT_EQ(uniqueDownloadPath(dir.path(), "r.pdf").value(), dir.file("r-99999.pdf"));
  touch("r-99999.pdf");
  auto got = uniqueDownloadPath(dir.path(), "r.pdf");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "unable to generate unique download filename");
}

}  // namespace
}  // namespace vrel
