/*
 * Exercises sealing and opening of payload records with AES-256-GCM, from key generation to
 * refusal of altered input. Two helpers turn the calls that fill or overwrite a buffer into ones
 * that return a value, so a test can seal once and then try many openings of the same record.
 * Refusals are compared by error text, which fixes both the wording and the order of the checks.
 * Failures of the random source and of cipher set-up are forced by objects that act while in scope
 * and by a hook that fires once, so where these are created and destroyed decides which call
 * fails.
 */
#include "crypto/payload_cipher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/crypto_test_util.h"

namespace vrel {
namespace {

using testing::FailingRandom;
using testing::NoCipherFacility;
using ::testing::StartsWith;

// Sealing and opening must be given the same associated data. The fields have no meaning to these
// tests, only the 44 bytes matter.
const std::string kAAD = "1|00112233445566778899aabbccddeeff|alice|bob";
// One text covers a wrong key, altered data and input too short for a tag, so the caller is not
// told which of them it was.
constexpr char kUnable[] = "unable to decrypt or authenticate Vrel payload";

// Every byte is the fill value, so Key() and Key(8) are both of valid length but never equal.
Bytes Key(std::uint8_t fill = 7) { return Bytes(32, fill); }

// encryptData into a fresh record.
Result<EncryptedData> Encrypt(const Bytes& key, const Bytes& plain, std::string_view aad) {
  EncryptedData out;
  if (auto st = encryptData(key, plain.data(), plain.size(), aad, out); !st)
    return fail(st.error());
  return out;
}

// decryptData of a copy, opened in place.
Result<Bytes> Decrypt(const Bytes& key, std::string_view aad, std::string_view method,
                      const Bytes& nonce, Bytes sealed) {
  // `sealed` is a by-value parameter: decryptData overwrites this copy with the plaintext, and the
  // caller's record stays usable for the next attempt.
  if (auto st = decryptData(key, aad, method, nonce, sealed); !st) return fail(st.error());
  return sealed;
}

Bytes Text(std::size_t n) {
  Bytes out(n);
  // The literal has 13 characters including its last space, so i % 13 never reaches the
  // terminating zero; byte 13 is 'p' again. Text(0) gives an empty buffer.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>("payload text "[i % 13]);
  return out;
}

TEST(GenerateSymmetricKey, GivesFresh32ByteKeys) {
  auto a = generateSymmetricKey();
  auto b = generateSymmetricKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two random 32-byte keys are equal with a chance of 1 in 2^256, so equality here means the
  // source is not random.
  EXPECT_NE(*a, *b);
}

TEST(EncryptData, EmptyPlaintextIsJustTheTag) {
  auto e = Encrypt(Key(), Bytes{}, kAAD);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->method, "aes-256-gcm");
  EXPECT_EQ(e->nonce.size(), 12u);
  // GCM does not pad: the ciphertext is as long as the plaintext, here 0 bytes, followed by the
  // 16-byte tag.
  EXPECT_EQ(e->ciphertext.size(), 16u);
  auto d = Decrypt(Key(), kAAD, e->method, e->nonce, e->ciphertext);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->empty());
}

TEST(EncryptData, EveryEncryptionHasItsOwnNonce) {
  Bytes plain = Text(100);
  auto a = Encrypt(Key(), plain, kAAD);
  auto b = Encrypt(Key(), plain, kAAD);
  ASSERT_TRUE(a && b);
  // Key, plaintext and associated data are the same in both calls, so only the nonce can make the
  // results differ. A nonce repeated under one GCM key would expose relations between plaintexts
  // and weaken the tag.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(a->ciphertext.size(), plain.size() + 16);
  for (const auto* e : {&*a, &*b}) {
    auto d = Decrypt(Key(), kAAD, e->method, e->nonce, e->ciphertext);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, plain);
  }
}

TEST(EncryptData, RefusesKeysOfOtherLengths) {
  // 16 is a proper AES-128 key length and must still be refused; 31 and 33 sit on either side of
  // the one accepted length.
  for (std::size_t n : {0u, 16u, 31u, 33u, 64u}) {
    auto e = Encrypt(Bytes(n, 1), Text(10), kAAD);
    ASSERT_FALSE(e) << n;
    EXPECT_EQ(e.error().text(), "AES-256-GCM requires a 32-byte key");
  }
}

TEST(DecryptData, ChecksInTheDocumentedOrder) {
  auto e = Encrypt(Key(), Text(40), kAAD);
  ASSERT_TRUE(e);
  // 15 bytes is one less than the tag, so there is not even a complete tag to check.
  Bytes truncated(e->ciphertext.begin(), e->ciphertext.begin() + 15);
  struct Case {
    const char* name;
    Bytes key;
    std::string method;
    Bytes nonce;
    Bytes ciphertext;
    std::string message;
  };
  // Rows with two faults pin the order. A 16-byte key with a bad method reports the key, and an
  // empty method with a 16-byte nonce reports the method; so the key is checked first, then the
  // method, then the nonce, and authentication comes last. The rows copy from `e`, so it must have
  // been checked before this point.
  const Case cases[] = {
      {"short key before bad method", Bytes(16, 1), "AES-256-GCM", e->nonce, e->ciphertext,
       "AES-256-GCM requires a 32-byte key"},
      {"long key", Bytes(33, 1), "aes-256-gcm", e->nonce, e->ciphertext,
       "AES-256-GCM requires a 32-byte key"},
      {"method in capitals", Key(), "AES-256-GCM", e->nonce, e->ciphertext,
       "unsupported Vrel encryption method \"AES-256-GCM\""},
      {"empty method before bad nonce", Key(), "", Bytes(16, 0), e->ciphertext,
       "unsupported Vrel encryption method \"\""},
      {"16-byte nonce", Key(), "aes-256-gcm", Bytes(16, 0), e->ciphertext,
       "invalid AES-GCM nonce size"},
      {"11-byte nonce", Key(), "aes-256-gcm", Bytes(11, 0), e->ciphertext,
       "invalid AES-GCM nonce size"},
      {"empty nonce", Key(), "aes-256-gcm", Bytes{}, e->ciphertext, "invalid AES-GCM nonce size"},
      {"wrong key", Key(8), "aes-256-gcm", e->nonce, e->ciphertext, kUnable},
      {"shorter than the tag", Key(), "aes-256-gcm", e->nonce, truncated, kUnable},
      {"empty ciphertext", Key(), "aes-256-gcm", e->nonce, Bytes{}, kUnable},
  };
  for (const auto& tc : cases) {
    auto d = Decrypt(tc.key, kAAD, tc.method, tc.nonce, tc.ciphertext);
    ASSERT_FALSE(d) << tc.name;
    EXPECT_EQ(d.error().text(), tc.message) << tc.name;
  }
}

TEST(DecryptData, AssociatedDataMustMatchExactly) {
  auto e = Encrypt(Key(), Text(40), kAAD);
  ASSERT_TRUE(e);
  // One empty, one longer and one shorter string, then one variant for each of the 44 positions:
  // 47 refusals in all.
  std::vector<std::string> others = {"", kAAD + "x", kAAD.substr(0, kAAD.size() - 1)};
  for (std::size_t i = 0; i < kAAD.size(); ++i) {
    std::string changed = kAAD;
    // XOR with 1 changes any byte, for example 'a' (0x61) to 0x60, so no variant can equal the
    // original.
    changed[i] ^= 0x01;
    others.push_back(changed);
  }
  for (const auto& aad : others) {
    auto d = Decrypt(Key(), aad, e->method, e->nonce, e->ciphertext);
    ASSERT_FALSE(d) << aad;
    EXPECT_EQ(d.error().text(), kUnable);
  }
}

TEST(DecryptData, EveryFlippedBitIsRefused) {
  auto e = Encrypt(Key(), Text(24), kAAD);
  ASSERT_TRUE(e);
  // ASSERT macros return from the enclosing function, which must return void. Here that is the
  // lambda, so a failure ends one bit's check and the loops carry on.
  auto expect_refused = [&](const Bytes& nonce, const Bytes& ct, std::size_t bit) {
    auto d = Decrypt(Key(), kAAD, "aes-256-gcm", nonce, ct);
    ASSERT_FALSE(d) << "bit " << bit;
    EXPECT_EQ(d.error().text(), kUnable);
  };
  for (std::size_t bit = 0; bit < e->nonce.size() * 8; ++bit) {
    Bytes nonce = e->nonce;
    // bit / 8 picks the byte and bit % 8 the bit in it: bit 10 flips mask 4 in byte 1. The 12-byte
    // nonce gives 96 cases.
    nonce[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    expect_refused(nonce, e->ciphertext, bit);
  }
  // Ciphertext body and tag alike.
  for (std::size_t bit = 0; bit < e->ciphertext.size() * 8; ++bit) {
    // A fresh copy each round keeps exactly one bit wrong. 24 bytes of text and 16 of tag give 320
    // cases, with the tag starting at bit 192.
    Bytes ct = e->ciphertext;
    ct[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    expect_refused(e->nonce, ct, bit);
  }
}

TEST(PayloadCipher, RandomSourceFailuresAreNamed) {
  FailingRandom broken;
  auto key = generateSymmetricKey();
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().text(), StartsWith("generate symmetric encryption key: "));
  // The key is a fixed one, so the nonce is the only random value this call needs.
  auto e = Encrypt(Key(), Text(10), kAAD);
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().text(), StartsWith("generate encryption nonce: "));
}

TEST(PayloadCipher, CipherFacilityFailuresAreNamed) {
  // Sealed while the ciphers still work, so the openings below have a good record and can fail
  // only for the forced reason.
  auto sealed = Encrypt(Key(), Text(10), kAAD);
  ASSERT_TRUE(sealed);
  {
    // A real OpenSSL failure: no AES implementation can be fetched.
    NoCipherFacility broken;
    auto e = Encrypt(Key(), Text(10), kAAD);
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().text(), StartsWith("create AES cipher: "));
    auto d = Decrypt(Key(), kAAD, "aes-256-gcm", sealed->nonce, sealed->ciphertext);
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().text(), StartsWith("create AES cipher: "));
  }
  // `broken` is out of scope by now, so the failures below come from the hook alone.
  struct Case {
    GCMStep step;
    const char* prefix;
  };
  const Case cases[] = {{GCMStep::kCipher, "create AES cipher: "},
                        {GCMStep::kGCM, "create AES-GCM cipher: "}};
  for (const auto& tc : cases) {
    failNextCipherSetupForTesting(tc.step);
    auto e = Encrypt(Key(), Text(10), kAAD);
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().text(), StartsWith(tc.prefix));

    // Armed again because the encryption above has used up the hook.
    failNextCipherSetupForTesting(tc.step);
    auto d = Decrypt(Key(), kAAD, "aes-256-gcm", sealed->nonce, sealed->ciphertext);
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().text(), StartsWith(tc.prefix));

    // Set-up comes before the nonce: it is reported even when the nonce
    // is bad too, or the random source fails too.
    failNextCipherSetupForTesting(tc.step);
    d = Decrypt(Key(), kAAD, "aes-256-gcm", Bytes(13, 0), sealed->ciphertext);
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().text(), StartsWith(tc.prefix));

    // Declared inside the loop so that it is gone before the encryption after the loop, which
    // needs working randomness.
    FailingRandom no_random;
    failNextCipherSetupForTesting(tc.step);
    e = Encrypt(Key(), Text(10), kAAD);
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().text(), StartsWith(tc.prefix));
  }
  // The seam fires once.
  EXPECT_TRUE(Encrypt(Key(), Text(10), kAAD));
}

// The sealer keeps one record across payloads: whatever its buffer held
// before (larger or smaller) must not show, and a failed opening hands on
// no unauthenticated bytes.
TEST(PayloadCipher, KeptBuffersAcrossSizes) {
  EncryptedData sealed;
  // The sizes shrink and grow by turns, with an empty payload between large ones, so leftover
  // length or content from an earlier round would show.
  for (std::size_t n : {1u << 20, 17u, 70000u, 0u, 1u << 20, 5000u}) {
    Bytes plain = Text(n);
    ASSERT_TRUE(encryptData(Key(), plain.data(), plain.size(), kAAD, sealed));
    ASSERT_EQ(sealed.ciphertext.size(), n + 16) << n;
    // Both openings work on copies, because decryptData overwrites its buffer and `sealed` is
    // needed for the second opening and the next round.
    Bytes in_place = sealed.ciphertext;
    ASSERT_TRUE(decryptData(Key(), kAAD, sealed.method, sealed.nonce, in_place)) << n;
    EXPECT_EQ(in_place, plain) << n;
    Bytes refused = sealed.ciphertext;
    ASSERT_FALSE(decryptData(Key(9), kAAD, sealed.method, sealed.nonce, refused)) << n;
    EXPECT_TRUE(refused.empty()) << n;
  }
}

}  // namespace
}  // namespace vrel
