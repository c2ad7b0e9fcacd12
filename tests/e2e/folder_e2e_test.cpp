// A folder sent with `vrel send -f DIR` and received with `vrel get`, with
// the real binaries on a real relay: the tree arrives byte for byte, with
// its empty folder and modes, and what cannot be sent is named.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 8 MiB, or 8388608 bytes. The test sends one file of exactly this size and one a single byte
// larger, and the larger one must go up as two pieces.
constexpr std::size_t kPiece = 8 * 1024 * 1024;

// One line per entry under root, sorted: path, type, permission bits and
// (for a file) size and content digest stand-in (the content itself is
// compared separately).
std::vector<std::string> listing(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // lstat does not follow links, so a symbolic link would be listed as "other" and not as the
    // file it points to.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    const std::string rel = fs::relative(e.path(), root).string();
    const char* type = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other";
    // The mask 07777 keeps the setuid, setgid and sticky bits too, so a stray one would show up in
    // the comparison.
    std::string line = fmt::format("{} {} {:o}", rel, type, st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) line += fmt::format(" {}", st.st_size);
    out.push_back(line);
  }
  // Directory iteration has no fixed order. Sorting whole lines puts "2024 dir 700" before
  // "2024/over.bin ..." because a space sorts below a slash.
  std::sort(out.begin(), out.end());
  return out;
}

class FolderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no transfer is tried
    // without both names.
    auto a = alice_.vrel({"init", "alice"});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    auto b = bob_.vrel({"init", "bob"});
    ASSERT_EQ(b.exit_code, 0) << b.err;
  }

  // Creates missing parent folders, writes the file, then sets the mode with chmod, which the
  // umask does not alter.
  void put(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    const std::string path = files_.path() + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    writeWholeFile(path, content);
    ::chmod(path.c_str(), mode);
  }

  // Must stay above the profiles: members are built in declaration order, and both profiles take
  // their address from relay_.url().
  RelayProcess relay_;
  Profile alice_{relay_.url()};
  Profile bob_{relay_.url()};
  TempDir files_;
};

TEST_F(FolderE2E, TreeRoundTripsWithItsEmptyFolderModesAndSizes) {
  const std::string exact = randomContent(kPiece, 1), over = randomContent(kPiece + 1, 2);
  put("photos/2024/summer/beach.jpg", "sand and sea");
  put("photos/2024/summer/exact.bin", exact);
  put("photos/2024/over.bin", over);
  put("photos/empty.txt", "");
  put("photos/tools/run.sh", "#!/bin/sh\necho hi\n", 0755);
  // No file lies under these two folders, so they can only arrive if folders are sent as entries
  // of their own.
  fs::create_directories(files_.path() + "/photos/nothing/here");
  // The link is expected to be named in a warning and left out, while the rest of the send still
  // succeeds with exit code 0.
  fs::create_symlink("/etc/passwd", files_.path() + "/photos/link");
  put("notes.txt", "plain file beside the folder");

  auto sent = alice_.vrel(
      {"send", "bob", "-f", files_.path() + "/photos/", "-f", files_.path() + "/notes.txt"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err << sent.out;
  EXPECT_THAT(sent.err, HasSubstr("warning: not sending \"photos/link\" (a symbolic link)\n"));
  // Six files are five under photos plus notes.txt; the link and the folders are not counted. As
  // one unbroken substring, this also fixes the order of the lines.
  EXPECT_THAT(sent.out, HasSubstr("Files:       6\n"
                                  "Sending:     photos/2024/over.bin\n"
                                  "  piece 1/2 uploaded\n"
                                  "  piece 2/2 uploaded\n"
                                  "Sending:     photos/2024/summer/beach.jpg\n"));
  EXPECT_THAT(sent.out, HasSubstr("Sending:     notes.txt\n"));
  const std::string id = transferID(sent.out);
  ASSERT_FALSE(id.empty()) << sent.out;

  // A folder of that name is there already: the tree gets a free name.
  fs::create_directories(bob_.downloads() + "/photos");
  auto got = bob_.vrel({"get", id});
  ASSERT_EQ(got.exit_code, 0) << got.err << got.out;
  EXPECT_EQ(got.err, "");
  EXPECT_THAT(got.out, HasSubstr("  " + bob_.downloads() + "/photos-1/tools/run.sh\n"));
  EXPECT_THAT(got.out, HasSubstr("  " + bob_.downloads() + "/notes.txt\n"));
  const std::string tree = bob_.downloads() + "/photos-1";
  // Only the owner's permissions survive: 0644 arrives as 600 and 0755 as 700. The script's 18
  // bytes are 10 for its first line and 8 for its second.
  EXPECT_EQ(listing(tree), (std::vector<std::string>{
                               "2024 dir 700",
                               "2024/over.bin file 600 8388609",
                               "2024/summer dir 700",
                               "2024/summer/beach.jpg file 600 12",
                               "2024/summer/exact.bin file 600 8388608",
                               "empty.txt file 600 0",
                               "nothing dir 700",
                               "nothing/here dir 700",
                               "tools dir 700",
                               "tools/run.sh file 700 18",
                           }));
  // listing() covers what is below the root but not the root itself, so its mode is checked here.
  EXPECT_EQ(modeOf(tree), 0700);
  EXPECT_EQ(readWholeFile(tree + "/2024/summer/exact.bin"), exact);
  EXPECT_EQ(readWholeFile(tree + "/2024/over.bin"), over);
  EXPECT_EQ(readWholeFile(tree + "/2024/summer/beach.jpg"), "sand and sea");
  EXPECT_EQ(readWholeFile(tree + "/tools/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(readWholeFile(bob_.downloads() + "/notes.txt"), "plain file beside the folder");
  // The folder that was there before must not have received any part of the tree.
  EXPECT_TRUE(fs::is_empty(bob_.downloads() + "/photos"));
  EXPECT_THAT(bob_.vrel({"get"}).out, HasSubstr("No waiting transfers."));
}

}  // namespace
}  // namespace vrel::testing
