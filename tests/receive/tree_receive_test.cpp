// Receiving a sent folder: a signed tree is made under a free folder name,
// every path is checked before anything is created, a link planted in the
// download directory never leads a write out of it, and without the tree's
// signature (or with a receiver that knows nothing of folders) the files
// arrive side by side as plain files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "crypto/sha256.h"
#include "receive/stream_receive.h"
#include "support/fake_stream.h"
#include "support/scripted_transport.h"
#include "support/test_support.h"
#include "support/vrel_home.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vrel::testing::FakeStream;
using vrel::testing::readWholeFile;
using vrel::testing::ScriptedTransport;

std::string sha256Hex(std::string_view s) {
  Digest256 d = sha256Of(s);
  return hexLower(d.data(), d.size());
}

// path, type, permission bits of everything under root, sorted.
std::vector<std::string> listing(const std::string& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    const char* type = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "link";
    out.push_back(
        fmt::format("{} {} {:o}", fs::relative(e.path(), root).string(), type, st.st_mode & 0777));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class TreeReceiveTest : public testing::VrelHomeTest {
 protected:
  void SetUp() override {
    VrelHomeTest::SetUp();
    downloads_ = dir_.path() + "/downloads";
    fs::create_directories(home_);
    writeConfig("http://127.0.0.1:1", downloads_);
    account_.AccountCredential = "credential-1";
    stream_.install(relay_);
  }

  // A file of the stream with its path in the tree; pieces of 4 bytes.
  void add(const std::string& path, const std::string& content, bool executable = false) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::size_t i = stream_.addFile(name.empty() ? "x" : name, content, 4, sha256Hex(content));
    stream_.meta.Files[i].Path = path;
    stream_.meta.Files[i].Executable = executable;
  }

  // The same sender (its key stays pinned) with a new list of files.
  // Each under a transfer ID of its own: one already received is not
  // received again.
  void reset() {
    stream_.meta.TransferID = "stream_" + std::string(21, 'A') + static_cast<char>('B' + resets_++);
    stream_.meta.WrappedTransferKey = *wrapTransferKey(stream_.key, stream_.alice.private_key,
                                                       stream_.bob.public_key, stream_.aad());
    stream_.meta.Files.clear();
    stream_.meta.Directories.clear();
    stream_.pieces.clear();
    stream_.rewrite = nullptr;
  }

  Status get() {
    const Relay client{relay_, account_.AccountCredential};
    std::FILE* err = std::tmpfile();
    ::testing::internal::CaptureStdout();
    CommandContext ctx(testing::userDirsOfProcess(), stdout, err);
    Status st =
        getStreamTransfer(ctx, client, stream_.meta.TransferID, account_, stream_.recipient());
    out_ = ::testing::internal::GetCapturedStdout();
    std::rewind(err);
    err_.clear();
    char buf[1024];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, err)) > 0;) err_.append(buf, n);
    std::fclose(err);
    return st;
  }

  bool touchedRelay(wire::Operation op) const {
    for (const auto& r : relay_.requests()) {
      if (r.op == op) return true;
    }
    return false;
  }

  std::string downloads_;
  ScriptedTransport relay_;
  FakeStream stream_;
  Account account_;
  std::string out_, err_;
  int resets_ = 0;
};

TEST_F(TreeReceiveTest, SignedTreeIsMadeUnderAFreeFolderWithItsModes) {
  add("photos/a/one.txt", "0123456789");
  add("photos/run.sh", "#!/bin/sh\n", true);
  add("photos/empty.txt", "");
  add("plain.txt", "beside");
  stream_.meta.Directories = {"photos/nothing/here", "other"};
  fs::create_directories(downloads_ + "/photos");
  ASSERT_TRUE(get()) << out_;
  EXPECT_EQ(err_, "");
  EXPECT_THAT(
      listing(downloads_),
      ElementsAre("other dir 700", "photos dir 755", "photos-1 dir 700", "photos-1/a dir 700",
                  "photos-1/a/one.txt file 600", "photos-1/empty.txt file 600",
                  "photos-1/nothing dir 700", "photos-1/nothing/here dir 700",
                  "photos-1/run.sh file 700", "plain.txt file 600"));
  EXPECT_EQ(readWholeFile(downloads_ + "/photos-1/a/one.txt"), "0123456789");
  EXPECT_THAT(out_, HasSubstr("  Receiving: photos/a/one.txt\n"));
  EXPECT_THAT(out_, HasSubstr("  " + downloads_ + "/photos-1/a/one.txt\n"));
  EXPECT_TRUE(touchedRelay(wire::Operation::AcknowledgeStreamTransfer));
}

TEST_F(TreeReceiveTest, UnsafePathRefusesTheWholeTransferWithNothingWritten) {
  const std::string long_element(256, 'n');
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> directories;
    std::string shown;  // the path the refusal quotes
  } cases[] = {
      {{"photos//a.txt"}, {}, "\"photos//a.txt\""},
      {{"photos/"}, {}, "\"photos/\""},
      {{"photos/./a.txt"}, {}, "\"photos/./a.txt\""},
      {{"photos/../a.txt"}, {}, "\"photos/../a.txt\""},
      {{"../a.txt"}, {}, "\"../a.txt\""},
      {{"/etc/passwd"}, {}, "\"/etc/passwd\""},
      {{"photos\\..\\a.txt"}, {}, "\"photos\\\\..\\\\a.txt\""},
      {{std::string("photos/a\0b", 10)}, {}, "\"photos/a\\x00b\""},
      {{"photos/a\x1b[31m"}, {}, "\"photos/a\\x1b[31m\""},
      {{"photos/a\xc2\x85"}, {}, "\"photos/a\\u0085\""},
      {{"photos/" + long_element}, {}, "\"photos/" + long_element + "\""},
      {{"photos/ok.txt"}, {"photos/../../escape"}, "\"photos/../../escape\""},
      {{"photos/ok.txt"}, {"/tmp"}, "\"/tmp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    reset();
    for (const auto& f : c.files) add(f, "content");
    stream_.meta.Directories = c.directories;
    Status st = get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "transfer " + stream_.meta.TransferID + ": file name " + c.shown +
                                     " is not a safe relative path");
    EXPECT_FALSE(fs::exists(downloads_)) << "nothing is written, not even the folder";
    EXPECT_FALSE(touchedRelay(wire::Operation::GetStreamChunk));
    EXPECT_FALSE(touchedRelay(wire::Operation::AcknowledgeStreamTransfer));
  }
}

TEST_F(TreeReceiveTest, PathsThatCollideAreRefusedBeforeAnythingIsMade) {
  struct Case {
    std::vector<std::string> files;
    std::string error;
  } cases[] = {
      {{"photos/a.txt", "photos/a.txt"}, "file name \"photos/a.txt\" appears twice"},
      {{"photos/a", "photos/a/b.txt"}, "\"photos/a\" is both a file and a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    reset();
    for (const auto& f : c.files) add(f, "content");
    Status st = get();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(downloads_));
  }
}

// A link planted where the tree's folder would go, pointing out of the
// download directory (or nowhere), is passed over for a free name.
TEST_F(TreeReceiveTest, LinkPlantedInTheDownloadDirectoryLeadsNoWriteOutOfIt) {
  testing::TempDir outside;
  fs::create_directories(downloads_);
  fs::create_directory_symlink(outside.path(), downloads_ + "/photos");
  fs::create_symlink(outside.path() + "/missing", downloads_ + "/photos-1");
  add("photos/sub/a.txt", "0123456789");
  add("photos/b.txt", "abc");
  stream_.meta.Directories = {"photos/empty"};
  ASSERT_TRUE(get()) << out_;
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(readWholeFile(downloads_ + "/photos-2/sub/a.txt"), "0123456789");
  EXPECT_EQ(readWholeFile(downloads_ + "/photos-2/b.txt"), "abc");
  EXPECT_TRUE(fs::is_directory(downloads_ + "/photos-2/empty"));
}

// What a receiver that knows only the base members sees (a relay that
// keeps only those gives the same): plain files under free names, the
// manifest signature still matching. Paths without their signature are
// ignored the same way, with a warning.
TEST_F(TreeReceiveTest, WithoutTheTreeMembersOrTheirSignatureFilesArriveSideBySide) {
  struct Case {
    bool strip_paths;
    bool warns;
  } cases[] = {{true, false}, {false, true}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.strip_paths);
    fs::remove_all(downloads_);
    reset();
    add("photos/a/x.txt", "first x");
    add("photos/b/x.txt", "second x", true);
    add("photos/y.txt", "y");
    stream_.meta.Directories = {"photos/empty"};
    const bool strip = c.strip_paths;
    stream_.rewrite = [strip](StreamTransferGetResponse& m) {
      m.TreeSignature.clear();
      if (!strip) return;
      m.Directories.clear();
      for (auto& f : m.Files) {
        f.Path.clear();
        f.Executable = false;
      }
    };
    ASSERT_TRUE(get()) << out_;
    EXPECT_EQ(err_, c.warns ? "warning: transfer " + stream_.meta.TransferID +
                                  " names folders without signing them; its files are saved "
                                  "side by side\n"
                            : "");
    EXPECT_THAT(listing(downloads_),
                ElementsAre("x-1.txt file 600", "x.txt file 600", "y.txt file 600"));
    EXPECT_EQ(readWholeFile(downloads_ + "/x.txt"), "first x");
    EXPECT_EQ(readWholeFile(downloads_ + "/x-1.txt"), "second x");
  }
}

TEST_F(TreeReceiveTest, PathChangedAfterSigningIsRefused) {
  add("photos/a.txt", "abc");
  stream_.rewrite = [](StreamTransferGetResponse& m) { m.Files[0].Path = "photos/evil.txt"; };
  Status st = get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "streaming transfer " + stream_.meta.TransferID +
                                   ": its manifest does not match its signature");
  EXPECT_FALSE(fs::exists(downloads_));
}

}  // namespace
}  // namespace vrel
