// The resumable send state: how its file is named, and load/save/remove.
#include "send/stream_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/test_support.h"
#include "support/vrel_home.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vrel::testing::TempDir;
using vrel::testing::writeWholeFile;

// The two sources differ in size, 5 bytes in a_ and 6 in b_, and the tests change one property at
// a time to see which of them reach the name.
class StreamStateTest : public testing::VrelHomeTest {
 protected:
  void SetUp() override {
    VrelHomeTest::SetUp();
    a_ = dir_.file("a.txt");
    b_ = dir_.file("b.txt");
    writeWholeFile(a_, "alpha");
    writeWholeFile(b_, "bravo!");
  }

  // Gives the state path, or records a failure and returns an empty string. The message that calls
  // p.error() is built only when the check fails, so it is not evaluated on a good result. The
  // check is EXPECT because ASSERT needs a function that returns void.
  std::string name(const std::string& sender, const std::string& recipient,
                   const std::vector<std::string>& files) {
    auto p = streamSendStatePath(local(), sender, recipient, files);
    EXPECT_TRUE(p.has_value()) << p.error().text();
    return p ? *p : "";
  }

  // Sets the file's modification time to a fixed instant with nanoseconds.
  static void setMtime(const std::string& path, long sec, long nsec) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    // ASSERT leaves just this helper on failure: the failure is recorded, but the calling test
    // goes on with the old time.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::string a_, b_;
};

TEST_F(StreamStateTest, NameIsInTheDataDirectoryWithAFixedShape) {
  std::string p = name("alice", "bob", {a_});
  EXPECT_EQ(fs::path(p).parent_path().string(), home_);
  std::string file = fs::path(p).filename().string();
  // The length is 12 for "stream-send-", 16 hex digits and 4 for ".dat".
  EXPECT_EQ(file.size(), 32u);
  EXPECT_TRUE(std::regex_match(file, std::regex("stream-send-[0-9a-f]{16}\\.dat"))) << file;
}

TEST_F(StreamStateTest, NameIgnoresCaseAndSurroundingSpaceOfNames) {
  std::string base = name("alice", "bob", {a_, b_});
  EXPECT_EQ(name("ALICE", "bob", {a_, b_}), base);
  EXPECT_EQ(name(" Alice\t", " BOB \n", {a_, b_}), base);
  EXPECT_NE(name("alice", "bobby", {a_, b_}), base);
  EXPECT_NE(name("bob", "alice", {a_, b_}), base);
}

TEST_F(StreamStateTest, NameFollowsFileOrderSizeAndModificationTime) {
  // The time is fixed before the first name is taken, so later calls can return to exactly this
  // instant. b_ is left alone for the whole test.
  setMtime(a_, 1700000000, 5);
  std::string base = name("alice", "bob", {a_, b_});
  EXPECT_NE(name("alice", "bob", {b_, a_}), base) << "order";
  EXPECT_NE(name("alice", "bob", {a_}), base) << "fewer files";

  setMtime(a_, 1700000000, 6);
  EXPECT_NE(name("alice", "bob", {a_, b_}), base) << "one nanosecond later";
  setMtime(a_, 1700000000, 5);
  EXPECT_EQ(name("alice", "bob", {a_, b_}), base) << "the same time again";

  writeWholeFile(a_, "alpha+");
  // Rewriting the file moved its modification time, so it is set back; then the size, now 6 bytes
  // instead of 5, is what differs from the base.
  setMtime(a_, 1700000000, 5);
  EXPECT_NE(name("alice", "bob", {a_, b_}), base) << "size";
}

TEST_F(StreamStateTest, RelativeAndAbsolutePathsNameTheSameStateButLinksDoNot) {
  std::string base = name("alice", "bob", {a_});
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  fs::create_directories(dir_.file("sub"));
  ASSERT_EQ(chdir(dir_.file("sub").c_str()), 0);
  // Both spellings are resolved against sub, so the names must be taken before the working
  // directory is put back. name() does not abort the test on failure, so the chdir below is still
  // reached and later tests in the process keep their working directory.
  std::string relative = name("alice", "bob", {"../a.txt"});
  std::string dotted = name("alice", "bob", {"./.././a.txt"});
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_EQ(relative, base);
  EXPECT_EQ(dotted, base);

  // The path is not resolved through links: a link is another path.
  fs::create_symlink(a_, dir_.file("link.txt"));
  EXPECT_NE(name("alice", "bob", {dir_.file("link.txt")}), base);
}

TEST_F(StreamStateTest, NamingFailures) {
  auto missing = streamSendStatePath(local(), "alice", "bob", {dir_.file("gone.txt")});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(),
              HasSubstr("stat stream source \"" + dir_.file("gone.txt") + "\": "));
  EXPECT_TRUE(missing.error().isNotFound());

  // "real/../a.txt" cleans to a.txt beside the link, but through the link
  // it names other/a.txt: refused rather than describing the wrong file.
  fs::create_directories(dir_.file("other/real"));
  // Both readings of the path below lead to an existing 5-byte file, so the refusal cannot come
  // from a missing source.
  writeWholeFile(dir_.file("other/a.txt"), "other");
  fs::create_directory_symlink(dir_.file("other/real"), dir_.file("real"));
  auto tricky = streamSendStatePath(local(), "alice", "bob", {dir_.file("real/../a.txt")});
  ASSERT_FALSE(tricky);
  EXPECT_THAT(tricky.error().text(),
              HasSubstr("resolve stream source path \"" + dir_.file("real/../a.txt") + "\": "));

  // Where no link is involved, ".." is fine.
  fs::create_directories(dir_.file("plain"));
  EXPECT_EQ(name("alice", "bob", {dir_.file("plain/../a.txt")}), name("alice", "bob", {a_}));
}

// A complete record with edge values: an empty file with zero chunks, and a modification time of
// -5, five nanoseconds before the epoch. An encoder that drops zeros or stores the time unsigned
// would show up in the tests that use it.
StreamSendState sampleState() {
  StreamSendState s;
  s.TransferID = "stream_0123456789abcdefghijkl";
  s.Version = "1";
  s.Sender = "alice";
  s.Recipient = "Bob";
  s.CreatedAt = "2025-03-01T12:00:00Z";
  s.ExpiresAt = "2025-03-08T12:00:00Z";
  s.TransferKey = Bytes(32, 7);
  s.WrappedTransferKey = {"x25519-aes-256-gcm", Bytes(12, 1), Bytes(48, 2)};
  s.SenderKeyID = "AAAAAAAAAAAAAAAA";
  s.RecipientKeyID = "BBBBBBBBBBBBBBBB";
  StreamSendFileState f;
  f.Path = "/data/a.txt";
  f.FileID = s.TransferID + "-file-001";
  f.FileName = "a.txt";
  f.OriginalSize = 0;
  f.ModifiedUnixNano = -5;
  f.ChunkSize = 8388608;
  f.ChunkCount = 0;
  f.SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  s.Files.push_back(f);
  return s;
}

TEST_F(StreamStateTest, JSONMembersInOrderAllWritten) {
  std::string json = encodeJSON(sampleState());
  std::vector<std::string> keys = {
      "transfer_id",   "version",          "sender",        "recipient",
      "created_at",    "expires_at",       "transfer_key",  "wrapped_transfer_key",
      "sender_key_id", "recipient_key_id", "files",         "path",
      "file_id",       "file_name",        "original_size", "modified_unix_nano",
      "chunk_size",    "chunk_count",      "sha256"};
  // Each search starts at the previous key, so a key that appears only earlier in the text is not
  // found and the order is proved. The quotes and colon in the pattern make "sender" skip
  // "sender_key_id" and "transfer_key" skip "wrapped_transfer_key".
  std::size_t at = 0;
  for (const auto& k : keys) {
    std::size_t found = json.find("\"" + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k << " in " << json;
    at = found;
  }
  EXPECT_THAT(json, HasSubstr("\"original_size\":0,\"modified_unix_nano\":-5,"));
  EXPECT_THAT(json, HasSubstr("\"chunk_count\":0,"));
}

TEST_F(StreamStateTest, SaveLoadRemove) {
  std::string path = name("alice", "bob", {a_});
  // No file yet is a success with found false and an empty state, so a caller can tell a fresh
  // start from a failed read.
  auto absent = loadStreamSendState(local(), path);
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_FALSE(absent->found);
  EXPECT_TRUE(absent->state.TransferID.empty());

  StreamSendState s = sampleState();
  // The record names /data/a.txt while the path was derived from a_: saving and loading use the
  // path they are given and do not match it against the content.
  ASSERT_TRUE(saveStreamSendState(local(), path, s));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Encrypted: neither the key nor the names appear in the file.
  std::string raw = vrel::testing::readWholeFile(path);
  EXPECT_EQ(raw.find("alice"), std::string::npos);
  EXPECT_EQ(raw.find("stream_0123"), std::string::npos);

  auto loaded = loadStreamSendState(local(), path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->found);
  EXPECT_EQ(encodeJSON(loaded->state), encodeJSON(s));

  // Saving again replaces the content.
  s.Recipient = "carol";
  ASSERT_TRUE(saveStreamSendState(local(), path, s));
  EXPECT_EQ(loadStreamSendState(local(), path)->state.Recipient, "carol");

  EXPECT_TRUE(removeStreamSendState(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(removeStreamSendState(path)) << "removing twice succeeds";
  EXPECT_FALSE(loadStreamSendState(local(), path)->found);
}

TEST_F(StreamStateTest, DamagedStateIsAnErrorAndStays) {
  std::string path = name("alice", "bob", {a_});
  fs::create_directories(home_);
  writeWholeFile(path, "this is not an encrypted record");
  auto loaded = loadStreamSendState(local(), path);
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().text(), HasSubstr("parse encrypted file: "));
  // A record that cannot be parsed is reported and left in place, unlike a missing one, which
  // loads as not found.
  EXPECT_TRUE(fs::exists(path));
}

// Whole days between the two saved times, with the rest dropped: 30 days and 5 seconds give 30. An
// equal or earlier expiry, an empty time or text that is not a time gives no value.
TEST(StateTTLDays, FromTheSavedTimes) {
  const struct {
    const char* created;
    const char* expires;
    std::optional<int> days;
  } cases[] = {
      {"2025-03-01T12:00:00Z", "2025-03-21T12:00:00Z", 20},
      {"2025-03-01T12:00:00Z", "2025-03-02T12:00:00Z", 1},
      {"2025-03-01T12:00:00Z", "2025-03-31T12:00:05Z", 30},  // seconds do not make a day
      {"2025-03-01T12:00:00Z", "2025-03-01T12:00:00Z", std::nullopt},
      {"2025-03-21T12:00:00Z", "2025-03-01T12:00:00Z", std::nullopt},
      {"", "2025-03-21T12:00:00Z", std::nullopt},
      {"2025-03-01T12:00:00Z", "soon", std::nullopt},
  };
  for (const auto& c : cases) {
    StreamSendState state;
    state.CreatedAt = c.created;
    state.ExpiresAt = c.expires;
    EXPECT_EQ(stateTTLDays(state), c.days) << c.created << " " << c.expires;
  }
}

}  // namespace
}  // namespace vrel
