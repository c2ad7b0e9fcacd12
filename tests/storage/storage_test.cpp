/*
 * Checks how records are encrypted to disk under a key file kept in the home directory, and which
 * error each kind of damage gives. Most tests write a record through the storage functions, change
 * the record or key file directly, then read back through the same functions. A state object keeps
 * the key it has read, so a test that changes the key file calls newRun() before it expects the
 * change to show. Error texts are compared literally, so rewording one in the storage code means
 * changing it here too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "support/vrel_home.h"
#include "storage/local_state.h"
#include "storage/storage.h"

namespace vrel {
namespace {

using testing::EnvGuard;
using testing::modeOf;
using testing::readWholeFile;
using testing::writeWholeFile;

// A record with a string, an integer and raw bytes, so one round trip covers all three kinds of
// member. Describe gives the JSON member names, and the defaulted comparison lets a test check the
// whole record at once.
struct Sample {
  std::string Name;
  std::int64_t Count = 0;
  Bytes Secret;

  template <class V>
  void Describe(V& v) {
    v("name", Name);
    v("count", Count);
    v("secret", Secret);
  }
  bool operator==(const Sample&) const = default;
};

class RecordStoreTest : public testing::VrelHomeTest {
 protected:
  std::string record() const { return homeFile("sample.dat"); }
  Sample sample() const { return {"vexlo", 42, {1, 2, 3, 250}}; }

  // Parses the wrapper without decrypting it, so it works whatever key is on disk. It uses EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  EncryptedBlob readBlob() const {
    EncryptedBlob blob;
    EXPECT_TRUE(decodeJSON(readWholeFile(record()), blob));
    return blob;
  }
  void writeBlob(const EncryptedBlob& blob) const { writeWholeFile(record(), encodeJSON(blob)); }
  // Folds the outcome of a read into one string, so success and each failure can be checked with
  // the same comparison.
  std::string readError() {
    Sample s;
    auto st = readEncryptedJSON(local(), record(), s);
    return st ? "ok" : st.error().text();
  }
};

TEST_F(RecordStoreTest, FirstWriteCreatesDirectoryKeyAndRecord) {
  ASSERT_TRUE(writeEncryptedJSON(local(), record(), sample()));
  EXPECT_EQ(modeOf(home_), 0700);
  EXPECT_EQ(modeOf(homeFile(".local-key")), 0600);
  // The key file holds the 32 raw key bytes, with no encoding or trailing newline.
  EXPECT_EQ(readWholeFile(homeFile(".local-key")).size(), 32u);
  EXPECT_EQ(modeOf(record()), 0600);
  // Nothing but the record and the key: no temporary left behind.
  EXPECT_EQ(::access((record() + ".tmp").c_str(), F_OK), -1);

  Sample back;
  ASSERT_TRUE(readEncryptedJSON(local(), record(), back));
  EXPECT_EQ(back, sample());
}

TEST_F(RecordStoreTest, FileIsCompactWrapper) {
  ASSERT_TRUE(writeEncryptedJSON(local(), record(), sample()));
  std::string text = readWholeFile(record());
  EXPECT_TRUE(text.starts_with("{\"nonce\":\"")) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  EncryptedBlob blob = readBlob();
  // 12 nonce bytes make exactly 16 base64 characters (12 / 3 * 4), so there is no padding.
  EXPECT_EQ(blob.Nonce.size(), 16u);
  Bytes nonce, sealed;
  ASSERT_TRUE(decodeBase64(blob.Nonce, nonce));
  ASSERT_TRUE(decodeBase64(blob.CipherText, sealed));
  EXPECT_EQ(nonce.size(), 12u);
  // The cipher text is as long as the record's JSON plus a 16-byte authentication tag; the nonce
  // is stored apart and adds nothing here.
  EXPECT_EQ(sealed.size(), encodeJSON(sample()).size() + 16);
  // Encoding the parsed blob again gives the same text, so the file holds nothing beyond the
  // blob's own members.
  EXPECT_EQ(text, encodeJSON(blob));
}

TEST_F(RecordStoreTest, EveryWriteUsesFreshNonce) {
  ASSERT_TRUE(writeEncryptedJSON(local(), record(), sample()));
  std::string first = readWholeFile(record());
  std::string key = readWholeFile(homeFile(".local-key"));
  ASSERT_TRUE(writeEncryptedJSON(local(), record(), sample()));
  std::string second = readWholeFile(record());
  // Record and key are the same in both writes, so a reused nonce would show up here as two
  // identical files.
  EXPECT_NE(first, second);
  EXPECT_EQ(readWholeFile(homeFile(".local-key")), key);  // never rotated
  Sample back;
  ASSERT_TRUE(readEncryptedJSON(local(), record(), back));
  EXPECT_EQ(back, sample());
  // The first file still decrypts after the second write because it carries its own nonce and the
  // key has not changed.
  writeWholeFile(record(), first);
  ASSERT_TRUE(readEncryptedJSON(local(), record(), back));
  EXPECT_EQ(back, sample());
}

TEST_F(RecordStoreTest, MissingRecordIsNotFoundAndCreatesNoKey) {
  Sample s;
  auto st = readEncryptedJSON(local(), record(), s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isNotFound()) << st.error().text();
  // modeOf gives -1 for a path that does not exist. A read therefore has to find the record before
  // it asks for the key, or it would leave a new directory and key behind.
  EXPECT_EQ(modeOf(homeFile(".local-key")), -1);
  EXPECT_EQ(modeOf(home_), -1);
}

TEST_F(RecordStoreTest, BadKeyLengthsFailReadsAndWrites) {
  ASSERT_TRUE(writeEncryptedJSON(local(), record(), sample()));
  std::string good = readBlob().CipherText;
  // Only 32 bytes are accepted: the lengths cover empty, far too short, one under, one over and
  // double.
  for (std::size_t n : {0u, 1u, 31u, 33u, 64u}) {
    writeWholeFile(homeFile(".local-key"), std::string(n, 'k'));
    newRun();
    EXPECT_EQ(readError(), "invalid local Vrel encryption key") << n;
    // A new run before each step makes that step load the bad key itself instead of relying on
    // what an earlier one did.
    newRun();
    auto st = writeEncryptedJSON(local(), record(), sample());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "invalid local Vrel encryption key") << n;
    EXPECT_EQ(readBlob().CipherText, good) << "a failed write must leave the record alone";
    newRun();
    auto key = local().localKey();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), "invalid local Vrel encryption key");
  }
}

TEST_F(RecordStoreTest, TamperTable) {
  ASSERT_TRUE(writeEncryptedJSON(local(), record(), sample()));
  const EncryptedBlob good = readBlob();
  Bytes nonce, sealed;
  ASSERT_TRUE(decodeBase64(good.Nonce, nonce));
  ASSERT_TRUE(decodeBase64(good.CipherText, sealed));
  // Rebuilds a wrapper that is well formed in itself, so the only thing wrong with it is the bytes
  // passed in.
  auto with = [&](Bytes n, Bytes c) { return EncryptedBlob{encodeBase64(n), encodeBase64(c)}; };
  auto flipped = [&](std::size_t i) {
    Bytes c = sealed;
    // Flipping a single bit is enough: the tag covers the whole cipher text, so index 0 and the
    // last tag byte must both fail.
    c[i] ^= 0x01;
    return with(nonce, c);
  };
  Bytes n11(nonce.begin(), nonce.end() - 1), n13 = nonce;
  n13.push_back(0);
  Bytes other_nonce = nonce;
  other_nonce[0] ^= 0x80;

  // The cases follow the stages of a read: parse the JSON, decode the base64, check the nonce
  // length, decrypt. A case must pass the earlier stages to reach its own, which is why the one
  // with bad cipher text carries the good nonce. "{}" parses, leaves the nonce empty and so fails
  // on its length.
  const struct {
    const char* name;
    std::string text;
    const char* want;  // exact text, or prefix when it ends in ": "
  } cases[] = {
      {"untouched", encodeJSON(good), "ok"},
      {"nonce 11 bytes", encodeJSON(with(n11, sealed)), "invalid encrypted file nonce"},
      {"nonce 13 bytes", encodeJSON(with(n13, sealed)), "invalid encrypted file nonce"},
      {"nonce empty", encodeJSON(with({}, sealed)), "invalid encrypted file nonce"},
      {"members missing", "{}", "invalid encrypted file nonce"},
      {"first ciphertext byte", encodeJSON(flipped(0)), "unable to decrypt local Vrel data"},
      {"last tag byte", encodeJSON(flipped(sealed.size() - 1)),
       "unable to decrypt local Vrel data"},
      {"other nonce", encodeJSON(with(other_nonce, sealed)), "unable to decrypt local Vrel data"},
      {"truncated", encodeJSON(with(nonce, Bytes(sealed.begin(), sealed.end() - 1))),
       "unable to decrypt local Vrel data"},
      {"shorter than a tag", encodeJSON(with(nonce, Bytes(5, 1))),
       "unable to decrypt local Vrel data"},
      {"not JSON", "hello", "parse encrypted file: "},
      {"empty file", "", "parse encrypted file: "},
      {"wrong member type", R"({"nonce":5,"cipher_text":"AA=="})", "parse encrypted file: "},
      {"nonce not base64", R"({"nonce":"!!!!","cipher_text":"AA=="})", "decode encryption nonce: "},
      {"ciphertext not base64", "{\"nonce\":\"" + good.Nonce + "\",\"cipher_text\":\"A\"}",
       "decode encrypted data: "},
  };
  for (const auto& c : cases) {
    writeWholeFile(record(), c.text);
    std::string got = readError();
    std::string want = c.want;
    // What follows such a prefix is detail from the parser or decoder, so only the prefix is fixed
    // here.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, want) << c.name;
    }
    EXPECT_EQ(readWholeFile(record()), c.text) << "reading never changes the file";
  }
}

TEST_F(RecordStoreTest, DecryptedTextMustBeTheRecord) {
  // Valid JSON and properly encrypted, but an array where the record needs an object: decryption
  // succeeds and the failure comes from the later parse, with its own prefix.
  ASSERT_TRUE(writeEncryptedBytes(local(), record(), "[1,2]"));
  auto text = readEncryptedBytes(local(), record());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[1,2]");
  EXPECT_TRUE(readError().starts_with("parse decrypted data: ")) << readError();

  // Unknown members are ignored, missing ones stay empty.
  ASSERT_TRUE(writeEncryptedBytes(local(), record(), R"({"name":"n","extra":true})"));
  Sample s;
  s.Count = 7;
  ASSERT_TRUE(readEncryptedJSON(local(), record(), s));
  EXPECT_EQ(s.Name, "n");
}

TEST_F(RecordStoreTest, LostKeyMakesOldRecordsUnreadable) {
  ASSERT_TRUE(writeEncryptedJSON(local(), record(), sample()));
  ASSERT_EQ(::unlink(homeFile(".local-key").c_str()), 0);
  newRun();
  EXPECT_EQ(readError(), "unable to decrypt local Vrel data");
  // The failed read made this key itself: the record existed, so the read went on to load a key
  // and found none.
  EXPECT_EQ(readWholeFile(homeFile(".local-key")).size(), 32u);  // a new key was made
}

TEST_F(RecordStoreTest, KeyIsCreatedOnceUnderConcurrency) {
  constexpr int kThreads = 8;
  // As many processes at once, each with its own state.
  std::vector<Result<Bytes>> keys(kThreads, Bytes{});
  std::vector<std::thread> threads;
  const UserDirs dirs = testing::userDirsOfProcess();
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while threads run; keys and dirs are
    // references and outlive the joins below.
    threads.emplace_back([&keys, &dirs, i] {
      LocalState local(dirs);
      auto key = local.localKey();
      // Each thread writes only its own element, so no lock is needed. The key bytes are copied
      // out because local ends with the lambda.
      keys[static_cast<std::size_t>(i)] =
          key ? Result<Bytes>(**key) : Result<Bytes>(fail(key.error()));
    });
  }
  for (auto& t : threads) t.join();
  std::string on_disk = readWholeFile(homeFile(".local-key"));
  // Threads that lose the race must return the winner's key; one that kept its own would write
  // records nobody else could read.
  for (const auto& k : keys) {
    ASSERT_TRUE(k) << k.error().text();
    EXPECT_EQ(std::string(k->begin(), k->end()), on_disk);
  }
}

TEST_F(RecordStoreTest, DirectoryAndWriteFailures) {
  writeWholeFile(dir_.file("plain"), "x");
  // With the key already made, the failures below come from the record's path and not from
  // creating the key.
  ASSERT_TRUE(local().localKey());

  // "plain" is a regular file, so no directory can be made beneath it.
  auto st = writeEncryptedJSON(local(), dir_.file("plain/sub/rec.dat"), sample());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("create storage directory: ")) << st.error().text();

  // A directory in the record's place cannot be replaced by a file.
  ASSERT_EQ(::mkdir(record().c_str(), 0700), 0);
  st = writeEncryptedJSON(local(), record(), sample());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("write encrypted file: ")) << st.error().text();

  // The record may live in a directory that does not exist yet.
  ASSERT_TRUE(writeEncryptedJSON(local(), homeFile("deeper/still/rec.dat"), sample()));
  EXPECT_EQ(modeOf(homeFile("deeper")), 0700);
  EXPECT_EQ(modeOf(homeFile("deeper/still/rec.dat")), 0600);
}

TEST_F(RecordStoreTest, KeyCreationFailures) {
  // The directory looks absent but cannot be created: a dangling link.
  ASSERT_EQ(::symlink("nowhere", dir_.file("dangling").c_str()), 0);
  EnvGuard::set("VREL_HOME", dir_.file("dangling"));
  auto key = local().localKey();
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().text().starts_with("create Vrel private data directory: "))
      << key.error().text();

  // A dangling link where the key belongs: the key cannot be saved, and that
  // must not look like a missing record to callers.
  EnvGuard::set("VREL_HOME", home_);
  newRun();
  // With the home directory in place, creation gets past the step that failed above and reaches
  // the key file.
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  ASSERT_EQ(::symlink("nowhere", homeFile(".local-key").c_str()), 0);
  key = local().localKey();
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().text().starts_with("save local encryption key: ")) << key.error().text();
  EXPECT_FALSE(key.error().isNotFound());

  // Other read failures are passed on unchanged.
  writeWholeFile(dir_.file("plain"), "x");
  // The home is now a regular file, so opening a key below it fails with ENOTDIR, which is not the
  // same as a missing key.
  EnvGuard::set("VREL_HOME", dir_.file("plain"));
  newRun();
  key = local().localKey();
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().text().starts_with("open ")) << key.error().text();
}

TEST_F(RecordStoreTest, KeyIsReadOncePerRun) {
  ASSERT_TRUE(writeEncryptedJSON(local(), record(), sample()));
  // Another key on disk now: this run keeps the one it read.
  writeWholeFile(homeFile(".local-key"), std::string(kLocalKeySize, 'k'));
  EXPECT_EQ(readError(), "ok");
  newRun();
  // The replacement key has the right length, so it passes the length check and fails only at
  // decryption.
  EXPECT_EQ(readError(), "unable to decrypt local Vrel data");
}

TEST_F(RecordStoreTest, RemoveAndExists) {
  EXPECT_TRUE(removeLocalFile(record()));  // missing is fine
  // Comparing with false needs both a successful call and the answer no; EXPECT_FALSE on the
  // result, as used further down, checks instead that there was no answer.
  EXPECT_EQ(fileExists(record()), false);
  ASSERT_TRUE(writeEncryptedJSON(local(), record(), sample()));
  EXPECT_EQ(fileExists(record()), true);
  EXPECT_EQ(fileExists(home_), true);  // a directory counts
  ASSERT_TRUE(removeLocalFile(record()));
  EXPECT_EQ(fileExists(record()), false);

  writeWholeFile(dir_.file("plain"), "x");
  auto e = fileExists(dir_.file("plain/below"));
  EXPECT_FALSE(e) << "ENOTDIR cannot be answered with yes or no";
  EXPECT_FALSE(removeLocalFile(home_)) << "a directory is not removed";
}

}  // namespace
}  // namespace vrel
