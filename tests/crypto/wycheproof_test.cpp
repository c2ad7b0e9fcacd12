// Project Wycheproof vectors run through our own entry points.
//
// Source: https://github.com/google/wycheproof, testvectors/x25519_test.json
// and testvectors/aes_gcm_test.json (Apache License 2.0, copied with its
// LICENSE into tests/testdata/wycheproof/).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "crypto/aes_gcm.h"
#include "crypto/crypto_test_util.h"
#include "crypto/identity_keys.h"
#include "crypto/payload_cipher.h"
#include "support/test_support.h"

namespace vrel {
namespace {

using testing::Hex;
using ::testing::StartsWith;

// Only the members these tests read.
struct XDHTest {
  std::int64_t tcId = 0;
  std::string comment;
  std::vector<std::string> flags;
  std::string publicKey;
  std::string privateKey;
  std::string shared;
  std::string result;

  template <class V>
  void Describe(V& v) {
    v("tcId", tcId);
    v("comment", comment);
    v("flags", flags);
    // `public` and `private` are C++ keywords, so these fields cannot carry their JSON names.
    v("public", publicKey);
    v("private", privateKey);
    v("shared", shared);
    v("result", result);
  }
};

struct XDHGroup {
  std::string curve;
  std::vector<XDHTest> tests;

  template <class V>
  void Describe(V& v) {
    v("curve", curve);
    v("tests", tests);
  }
};

struct AEADTest {
  std::int64_t tcId = 0;
  std::string key, iv, aad, msg, ct, tag, result;

  template <class V>
  void Describe(V& v) {
    v("tcId", tcId);
    v("key", key);
    v("iv", iv);
    v("aad", aad);
    v("msg", msg);
    v("ct", ct);
    v("tag", tag);
    v("result", result);
  }
};

struct AEADGroup {
  std::int64_t ivSize = 0, keySize = 0, tagSize = 0;
  std::vector<AEADTest> tests;

  template <class V>
  void Describe(V& v) {
    v("ivSize", ivSize);
    v("keySize", keySize);
    v("tagSize", tagSize);
    v("tests", tests);
  }
};

// The two vector files share this outer shape and differ only in the type of their groups.
template <class Group>
struct VectorFile {
  std::string algorithm;
  std::int64_t numberOfTests = 0;
  std::vector<Group> testGroups;

  template <class V>
  void Describe(V& v) {
    v("algorithm", algorithm);
    v("numberOfTests", numberOfTests);
    v("testGroups", testGroups);
  }
};

// A function that returns a value cannot use ASSERT, so a file that fails to decode is only
// recorded here. The caller's check of `algorithm` then stops the test if that member was not
// filled.
template <class Group>
VectorFile<Group> Load(const std::string& name) {
  VectorFile<Group> file;
  std::string text = testing::readWholeFile(std::string(VREL_TEST_DATA) + "/wycheproof/" + name);
  auto st = decodeJSON(text, file);
  EXPECT_TRUE(st) << st.error().text();
  return file;
}

// An empty value also counts as all zero, since the loop finds nothing to object to.
bool AllZero(const Bytes& b) {
  for (auto c : b) {
    if (c != 0) return false;
  }
  return true;
}

TEST(Wycheproof, X25519ThroughDeriveSharedSecret) {
  auto file = Load<XDHGroup>("x25519_test.json");
  ASSERT_EQ(file.algorithm, "XDH");
  int run = 0, refused = 0;
  for (const auto& group : file.testGroups) {
    ASSERT_EQ(group.curve, "curve25519");
    for (const auto& t : group.tests) {
      SCOPED_TRACE(fmt::format("tcId {} {}", t.tcId, t.comment));
      // Counted before the branch, so refused vectors are part of the total.
      ++run;
      const Bytes want = Hex(t.shared);
      auto got = deriveSharedSecret(Hex(t.privateKey), Hex(t.publicKey));
      if (AllZero(want)) {
        // Low-order public keys: the agreement must be refused.
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().text(), StartsWith("derive identity shared secret: "));
        ++refused;
        continue;
      }
      // "valid" must match; "acceptable" (twist points, non-canonical
      // encodings) is the RFC 7748 answer too, which we also give.
      ASSERT_TRUE(got) << t.result << ": " << got.error().text();
      EXPECT_EQ(*got, want) << t.result;
    }
  }
  // The file's own count shows that no test was lost in decoding, and the fixed figures show that
  // the vectors themselves have not changed. With 31 refusals, 487 of the 518 secrets are compared
  // byte for byte.
  EXPECT_EQ(run, file.numberOfTests);
  EXPECT_EQ(run, 518);
  EXPECT_EQ(refused, 31);
}

TEST(Wycheproof, AESGCMThroughSealOpenAndDecryptData) {
  auto file = Load<AEADGroup>("aes_gcm_test.json");
  ASSERT_EQ(file.algorithm, "AES-GCM");
  int valid = 0, invalid = 0;
  for (const auto& group : file.testGroups) {
    // These sizes are in bits: a 12-byte nonce, a 32-byte key and a 16-byte tag. decryptData
    // refuses other key and nonce lengths, and gcmOpen takes the nonce as a bare pointer with no
    // length, so other groups must not get past this line.
    if (group.ivSize != 96 || group.keySize != 256 || group.tagSize != 128) continue;
    for (const auto& t : group.tests) {
      SCOPED_TRACE(fmt::format("tcId {}", t.tcId));
      const Bytes key = Hex(t.key), iv = Hex(t.iv), msg = Hex(t.msg);
      const Bytes aad_bytes = Hex(t.aad);
      // Built from a range rather than a C string, so zero bytes inside the associated data are
      // kept.
      const std::string aad(aad_bytes.begin(), aad_bytes.end());
      Bytes sealed = Hex(t.ct);
      const Bytes tag = Hex(t.tag);
      // The vectors hold ciphertext and tag apart, while both opening functions expect the tag
      // straight after the ciphertext.
      sealed.insert(sealed.end(), tag.begin(), tag.end());

      // The plaintext is as long as the ciphertext without its tag. The tag was just appended, so
      // the subtraction has something to take away even when the message is empty.
      Bytes opened_bytes(sealed.size() - kGCMTagSize);
      auto opened = gcmOpen(key, iv.data(), sealed.data(), sealed.size(), aad, opened_bytes.data());
      Bytes decrypted = sealed;  // opened in place
      auto st = decryptData(key, aad, "aes-256-gcm", iv, decrypted);
      if (t.result == "valid") {
        ++valid;
        Bytes s(msg.size() + kGCMTagSize);
        // GCM gives the same output for the same key, nonce, data and message, so sealing again
        // must reproduce the vector's bytes and tag exactly.
        ASSERT_TRUE(gcmSeal(key, iv.data(), msg.data(), msg.size(), aad, s.data()));
        EXPECT_EQ(s, sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened_bytes, msg);
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(decrypted, msg);
      } else {
        ASSERT_EQ(t.result, "invalid");
        ++invalid;
        ASSERT_FALSE(opened);
        // The step tells a failed authentication from a failed cipher set-up (kCipher or kGCM),
        // which would otherwise pass for a correct refusal.
        EXPECT_EQ(opened.error().step, GCMStep::kSeal);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "unable to decrypt or authenticate Vrel payload");
        EXPECT_TRUE(decrypted.empty());
      }
    }
  }
  // Without these lower bounds a filter that matched no group would let the test pass with nothing
  // run.
  EXPECT_GT(valid, 30);
  EXPECT_GT(invalid, 20);
}

}  // namespace
}  // namespace vrel
