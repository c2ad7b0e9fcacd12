/*
 * Pins which fields enter the signed manifests of envelopes, streams and folder trees, and what
 * checking a tag reports. Fixed inputs and a fixed key give known tags; after that, each test
 * changes one thing in a new copy of the input and compares the manifest with the unchanged one.
 * The tags depend on every covered field of the shared inputs, so an edit to those inputs means
 * the expected tags have to be computed again.
 */
#include "transfer/manifest_signature.h"

#include <functional>

#include <gtest/gtest.h>

#include "crypto/crypto_test_util.h"

// GCC 12 reports short literal assignments to std::string inside these
// tables as overlapping copies (GCC bug 105329, a false positive).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace vrel {
namespace {

using testing::Hex;
using testing::ToHex;

// Key bytes 00..1f.
Bytes TestKey() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

SealedPayload Payload(const char* compression, std::int64_t original, std::int64_t stored,
                      Bytes nonce) {
  // The ciphertext is filler of the stated stored length. Nothing here decrypts it, so the sizes
  // only have to agree with each other, as in 5 bytes and a 16-byte tag making 21.
  return {compression, "aes-256-gcm", original, stored, std::move(nonce), Bytes(stored, 0xee)};
}

// A mixed envelope, so that the manifest has both a message and a file to cover. The times are
// constants, which keeps the result the same on every run. The signature and wrapped key stay
// unset, as neither is part of the manifest.
TransferEnvelope TestEnvelope() {
  TransferEnvelope e;
  e.Version = "1";
  e.TransferID = "0123456789abcdef0123456789abcdef";
  e.Type = "mixed";
  e.Sender = "alice";
  e.Recipient = "bob";
  e.CreatedAt = "2026-01-01T00:00:00Z";
  e.ExpiresAt = "2026-01-16T00:00:00Z";
  e.SenderKeyID = "sk";
  e.RecipientKeyID = "rk";
  e.Message = Payload("gzip", 5, 21, Hex("000102030405060708090a0b"));
  e.Files.push_back({"a.txt", Payload("none", 3, 19, Bytes(12, 0x0c))});
  return e;
}

// The sizes fit together: 10 bytes in chunks of 4 make 3 chunks, of 4, 4 and 2 bytes. No path or
// directory is set, so this request counts as having no tree.
StreamStartRequest TestStart() {
  StreamStartRequest s;
  s.Version = "1";
  s.TransferID = "stream_AAAAAAAAAAAAAAAAAAAAAA";
  s.Sender = "alice";
  s.Recipient = "bob";
  s.CreatedAt = "2026-01-01T00:00:00Z";
  s.ExpiresAt = "2026-01-16T00:00:00Z";
  s.SenderKeyID = "sk";
  s.RecipientKeyID = "rk";
  s.Files.push_back({"stream_AAAAAAAAAAAAAAAAAAAAAA-file-001", "a.txt", 10, 4, 3,
                     "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882", "",
                     false});
  return s;
}

// The tags pin the encoding. They were computed independently with Python's
// hmac, hashlib and struct from the item order in docs/design.md.
TEST(ManifestSignature, KnownAnswers) {
  // A test that signs and checks with the same code would still pass if the item order changed on
  // both sides. The fixed tag fails instead, and so shows a change that would break agreement with
  // signatures made earlier.
  EXPECT_EQ(ToHex(signManifest(envelopeManifest(TestEnvelope()), TestKey()).value()),
            "2c5974fd56d56c8eafdf156c1d769490ed4cca3c0087840b9c2c6285ced0d204");
  EXPECT_EQ(ToHex(signManifest(streamManifest(TestStart()), TestKey()).value()),
            "a727a2694d71214783f12cf66a253cdb2cbb04ea6b5e48917bf39fd52d7993fd");
}

TEST(ManifestSignature, CheckOutcomes) {
  const std::string manifest = envelopeManifest(TestEnvelope());
  const Bytes tag = signManifest(manifest, TestKey()).value();
  EXPECT_EQ(checkManifest(manifest, tag, TestKey()).value(), ManifestCheck::kMatches);
  // An empty tag has an outcome of its own, so a caller can tell a manifest that was never signed
  // from one whose tag is wrong.
  EXPECT_EQ(checkManifest(manifest, {}, TestKey()).value(), ManifestCheck::kUnsigned);
  Bytes other_key = TestKey();
  // Flips the lowest bit of the last key byte, 1f to 1e; the smallest change to the key has to be
  // noticed.
  other_key[31] ^= 1;
  EXPECT_EQ(checkManifest(manifest, tag, other_key).value(), ManifestCheck::kMismatch);
  // 31 of the 32 bytes, all correct. A shortened tag is a mismatch: it is neither accepted as a
  // prefix nor taken for unsigned.
  Bytes short_tag(tag.begin(), tag.end() - 1);
  EXPECT_EQ(checkManifest(manifest, short_tag, TestKey()).value(), ManifestCheck::kMismatch);
  // An envelope's tag never passes for a stream's under the same key.
  EXPECT_EQ(checkManifest(streamManifest(TestStart()), tag, TestKey()).value(),
            ManifestCheck::kMismatch);
}

struct EnvelopeChange {
  const char* what;
  std::function<void(TransferEnvelope&)> change;
  // True if the change has to alter the manifest, false if the manifest has to stay the same. Both
  // are checked, so a field that newly enters the manifest fails as well as one that drops out.
  bool covered;
};

TEST(ManifestSignature, EnvelopeCoversWhatTheCiphertextsDoNot) {
  const EnvelopeChange changes[] = {
      {"version", [](auto& e) { e.Version = "2"; }, true},
      {"transfer ID", [](auto& e) { e.TransferID[0] = 'f'; }, true},
      {"type", [](auto& e) { e.Type = "file"; }, true},
      {"sender", [](auto& e) { e.Sender = "alicf"; }, true},
      {"recipient", [](auto& e) { e.Recipient = "bobby"; }, true},
      {"a byte moved between names",
       [](auto& e) {
         // Both pairs join to "alicebob", so an encoding that merely strings the names together
         // would give the same manifest. The boundary between the items has to be encoded too.
         e.Sender = "alic";
         e.Recipient = "ebob";
       },
       true},
      {"sender key ID", [](auto& e) { e.SenderKeyID.clear(); }, true},
      {"recipient key ID", [](auto& e) { e.RecipientKeyID = "rK"; }, true},
      {"message removed", [](auto& e) { e.Message.reset(); }, true},
      {"message compression", [](auto& e) { e.Message->Compression = "none"; }, true},
      {"message encryption", [](auto& e) { e.Message->Encryption = "aes-128-gcm"; }, true},
      {"message original size", [](auto& e) { e.Message->OriginalSize = 6; }, true},
      {"message stored size", [](auto& e) { e.Message->StoredSize = 22; }, true},
      {"message nonce", [](auto& e) { e.Message->Nonce[11] ^= 1; }, true},
      {"message moved into a file",
       [](auto& e) {
         // The payload is copied into the file list before the message is reset; the other way
         // round there would be nothing left to copy. The payload is unchanged, so only its role
         // as message or file can make the manifest differ.
         e.Files.insert(e.Files.begin(), TransferFile{"", *e.Message});
         e.Message.reset();
       },
       true},
      {"file name", [](auto& e) { e.Files[0].FileName = "a.txt.desktop"; }, true},
      {"file compression", [](auto& e) { e.Files[0].Payload.Compression = "gzip"; }, true},
      {"file original size", [](auto& e) { e.Files[0].Payload.OriginalSize = 4; }, true},
      {"file nonce", [](auto& e) { e.Files[0].Payload.Nonce.pop_back(); }, true},
      {"file added", [](auto& e) { e.Files.push_back(e.Files[0]); }, true},
      {"file dropped", [](auto& e) { e.Files.clear(); }, true},
      // Bound by the ciphertexts themselves, or rewritable in form.
      {"created at", [](auto& e) { e.CreatedAt = "2026-01-01T00:00:00+00:00"; }, false},
      {"expires at", [](auto& e) { e.ExpiresAt = "2026-02-01T00:00:00Z"; }, false},
      {"message ciphertext", [](auto& e) { e.Message->CipherText[0] ^= 1; }, false},
      {"file ciphertext", [](auto& e) { e.Files[0].Payload.CipherText.clear(); }, false},
      {"wrapped key",
       [](auto& e) {
         e.WrappedTransferKey = WrappedKey{"m", {1}, {2}};
       },
       false},
      {"signature",
       [](auto& e) {
         e.Signature = {1, 2, 3};
       },
       false},
  };
  const std::string base = envelopeManifest(TestEnvelope());
  for (const auto& c : changes) {
    // Each change starts from a new envelope, so a difference can be traced to that change alone.
    TransferEnvelope e = TestEnvelope();
    c.change(e);
    EXPECT_EQ(envelopeManifest(e) != base, c.covered) << c.what;
  }
}

TEST(ManifestSignature, StreamCoversItsFileList) {
  // These have no names, so a failure reports the position in this list, counted from 0.
  const std::function<void(StreamStartRequest&)> covered[] = {
      [](auto& s) { s.TransferID.back() = 'B'; },
      [](auto& s) { s.Sender = "alicf"; },
      [](auto& s) { s.Recipient = "bobby"; },
      [](auto& s) { s.SenderKeyID.clear(); },
      [](auto& s) { s.RecipientKeyID = "rK"; },
      [](auto& s) { s.Files.clear(); },
      [](auto& s) { s.Files.push_back(s.Files[0]); },
      [](auto& s) { s.Files[0].FileID.back() = '2'; },
      [](auto& s) { s.Files[0].FileName = ".bashrc"; },
      [](auto& s) { s.Files[0].OriginalSize = 11; },
      [](auto& s) { s.Files[0].ChunkSize = 5; },
      [](auto& s) { s.Files[0].ChunkCount = 2; },
      [](auto& s) { s.Files[0].SHA256[0] = '0'; },
  };
  const std::string base = streamManifest(TestStart());
  for (std::size_t i = 0; i < std::size(covered); ++i) {
    StreamStartRequest s = TestStart();
    covered[i](s);
    EXPECT_NE(streamManifest(s), base) << "change " << i;
  }
  // Times and the version stay out; the metadata a receiver gets encodes
  // the same as the start request the sender signed.
  StreamStartRequest s = TestStart();
  s.CreatedAt = s.ExpiresAt = "";
  s.Version = "2";
  EXPECT_EQ(streamManifest(s), base);
  // Filled field by field from the request, with the times left unset. A receiver has this type
  // and not the request, so both overloads of streamManifest have to give identical bytes or the
  // sender's tag would not verify.
  StreamTransferGetResponse m;
  m.TransferID = s.TransferID;
  m.Version = s.Version;
  m.Sender = s.Sender;
  m.Recipient = s.Recipient;
  m.SenderKeyID = s.SenderKeyID;
  m.RecipientKeyID = s.RecipientKeyID;
  m.Files = s.Files;
  EXPECT_EQ(streamManifest(m), base);
}

// Differs from the plain request only in the path, the executable flag and the directory list, the
// parts a tree adds. The file name stays as it was, which lets the test below expect an equal
// stream manifest.
StreamStartRequest TestTree() {
  StreamStartRequest s = TestStart();
  s.Files[0].Path = "photos/a.txt";
  s.Files[0].Executable = true;
  s.Directories = {"photos/empty"};
  return s;
}

// The tree's tag covers the stream manifest whole, then every path; the
// stream manifest itself does not change, so a receiver that knows nothing
// of folders still verifies the first tag. Computed independently like the
// known answers above.
TEST(ManifestSignature, TreeTagBesideAnUnchangedStreamTag) {
  const StreamStartRequest tree = TestTree();
  EXPECT_TRUE(hasTree(tree));
  EXPECT_FALSE(hasTree(TestStart()));
  EXPECT_EQ(streamManifest(tree), streamManifest(TestStart()));
  EXPECT_EQ(ToHex(signManifest(streamTreeManifest(tree), TestKey()).value()),
            "bf2141649e0cda9b3400bd66efb49f27f2045eee97d36172b9da63c7f1600504");
  // The first five changes touch what the tree adds. The last three touch fields of the plain
  // stream manifest, which shows that it is contained in the tree's. Clearing the path leaves the
  // directory and the flag in place, so the path has to count by itself.
  const std::function<void(StreamStartRequest&)> covered[] = {
      [](auto& s) { s.Files[0].Path = "photos/b.txt"; },
      [](auto& s) { s.Files[0].Path.clear(); },
      [](auto& s) { s.Files[0].Executable = false; },
      [](auto& s) { s.Directories.clear(); },
      [](auto& s) { s.Directories.push_back("photos/more"); },
      [](auto& s) { s.Files[0].FileName = "b.txt"; },
      [](auto& s) { s.Files[0].SHA256[0] = '0'; },
      [](auto& s) { s.Sender = "alicf"; },
  };
  const std::string base = streamTreeManifest(tree);
  for (std::size_t i = 0; i < std::size(covered); ++i) {
    StreamStartRequest s = TestTree();
    covered[i](s);
    EXPECT_NE(streamTreeManifest(s), base) << "change " << i;
  }
  // A tree's tag never passes for the stream's.
  const Bytes tag = signManifest(base, TestKey()).value();
  EXPECT_EQ(checkManifest(streamManifest(tree), tag, TestKey()).value(), ManifestCheck::kMismatch);
}

}  // namespace
}  // namespace vrel
