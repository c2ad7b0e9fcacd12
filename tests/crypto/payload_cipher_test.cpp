#include "crypto/payload_cipher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/compression.h"
#include "crypto/crypto_test_util.h"

namespace vrel {
namespace {

using testing::FailingRandom;
using testing::NoCipherFacility;
using ::testing::StartsWith;

const std::string kAAD = "1|00112233445566778899aabbccddeeff|alice|bob";
constexpr char kUnable[] = "unable to decrypt or authenticate Vrel payload";

Bytes Key(std::uint8_t fill = 7) { return Bytes(32, fill); }

Bytes Text(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>("payload text "[i % 13]);
  return out;
}

TEST(GenerateSymmetricKey, GivesFresh32ByteKeys) {
  auto a = generateSymmetricKey();
  auto b = generateSymmetricKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(EncryptData, EmptyPlaintextIsJustTheTag) {
  auto e = encryptData(Key(), Bytes{}, kAAD);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->method, "aes-256-gcm");
  EXPECT_EQ(e->nonce.size(), 12u);
  EXPECT_EQ(e->ciphertext.size(), 16u);
  auto d = decryptData(Key(), kAAD, e->method, e->nonce, e->ciphertext);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->empty());
}

TEST(EncryptData, EveryEncryptionHasItsOwnNonce) {
  Bytes plain = Text(100);
  auto a = encryptData(Key(), plain, kAAD);
  auto b = encryptData(Key(), plain, kAAD);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(a->ciphertext.size(), plain.size() + 16);
  for (const auto* e : {&*a, &*b}) {
    auto d = decryptData(Key(), kAAD, e->method, e->nonce, e->ciphertext);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, plain);
  }
}

TEST(EncryptData, RefusesKeysOfOtherLengths) {
  for (std::size_t n : {0u, 16u, 31u, 33u, 64u}) {
    auto e = encryptData(Bytes(n, 1), Text(10), kAAD);
    ASSERT_FALSE(e) << n;
    EXPECT_EQ(e.error().text(), "AES-256-GCM requires a 32-byte key");
  }
}

TEST(DecryptData, ChecksInTheDocumentedOrder) {
  auto e = encryptData(Key(), Text(40), kAAD);
  ASSERT_TRUE(e);
  Bytes truncated(e->ciphertext.begin(), e->ciphertext.begin() + 15);
  struct Case {
    const char* name;
    Bytes key;
    std::string method;
    Bytes nonce;
    Bytes ciphertext;
    std::string message;
  };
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
    auto d = decryptData(tc.key, kAAD, tc.method, tc.nonce, tc.ciphertext);
    ASSERT_FALSE(d) << tc.name;
    EXPECT_EQ(d.error().text(), tc.message) << tc.name;
  }
}

TEST(DecryptData, AssociatedDataMustMatchExactly) {
  auto e = encryptData(Key(), Text(40), kAAD);
  ASSERT_TRUE(e);
  std::vector<std::string> others = {"", kAAD + "x", kAAD.substr(0, kAAD.size() - 1)};
  for (std::size_t i = 0; i < kAAD.size(); ++i) {
    std::string changed = kAAD;
    changed[i] ^= 0x01;
    others.push_back(changed);
  }
  for (const auto& aad : others) {
    auto d = decryptData(Key(), aad, e->method, e->nonce, e->ciphertext);
    ASSERT_FALSE(d) << aad;
    EXPECT_EQ(d.error().text(), kUnable);
  }
}

TEST(DecryptData, EveryFlippedBitIsRefused) {
  auto e = encryptData(Key(), Text(24), kAAD);
  ASSERT_TRUE(e);
  auto expect_refused = [&](const Bytes& nonce, const Bytes& ct, std::size_t bit) {
    auto d = decryptData(Key(), kAAD, "aes-256-gcm", nonce, ct);
    ASSERT_FALSE(d) << "bit " << bit;
    EXPECT_EQ(d.error().text(), kUnable);
  };
  for (std::size_t bit = 0; bit < e->nonce.size() * 8; ++bit) {
    Bytes nonce = e->nonce;
    nonce[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    expect_refused(nonce, e->ciphertext, bit);
  }
  // Ciphertext body and tag alike.
  for (std::size_t bit = 0; bit < e->ciphertext.size() * 8; ++bit) {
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
  auto e = encryptData(Key(), Text(10), kAAD);
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().text(), StartsWith("generate encryption nonce: "));
}

TEST(PayloadCipher, CipherFacilityFailuresAreNamed) {
  auto sealed = encryptData(Key(), Text(10), kAAD);
  ASSERT_TRUE(sealed);
  {
    // A real OpenSSL failure: no AES implementation can be fetched.
    NoCipherFacility broken;
    auto e = encryptData(Key(), Text(10), kAAD);
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().text(), StartsWith("create AES cipher: "));
    auto d = decryptData(Key(), kAAD, "aes-256-gcm", sealed->nonce, sealed->ciphertext);
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().text(), StartsWith("create AES cipher: "));
  }
  struct Case {
    GCMStep step;
    const char* prefix;
  };
  const Case cases[] = {{GCMStep::kCipher, "create AES cipher: "},
                        {GCMStep::kGCM, "create AES-GCM cipher: "}};
  for (const auto& tc : cases) {
    failNextCipherSetupForTesting(tc.step);
    auto e = encryptData(Key(), Text(10), kAAD);
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().text(), StartsWith(tc.prefix));

    failNextCipherSetupForTesting(tc.step);
    auto d = decryptData(Key(), kAAD, "aes-256-gcm", sealed->nonce, sealed->ciphertext);
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().text(), StartsWith(tc.prefix));

    // Set-up comes before the nonce: it is reported even when the nonce
    // is bad too, or the random source fails too.
    failNextCipherSetupForTesting(tc.step);
    d = decryptData(Key(), kAAD, "aes-256-gcm", Bytes(13, 0), sealed->ciphertext);
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().text(), StartsWith(tc.prefix));

    FailingRandom no_random;
    failNextCipherSetupForTesting(tc.step);
    e = encryptData(Key(), Text(10), kAAD);
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().text(), StartsWith(tc.prefix));
  }
  // The seam fires once.
  EXPECT_TRUE(encryptData(Key(), Text(10), kAAD));
}

struct Stored {
  std::string compression;
  std::int64_t original_size;
  EncryptedData sealed;
};

Stored Prepare(const Bytes& payload, const std::string& aad = kAAD) {
  auto c = compressData(payload);
  EXPECT_TRUE(c);
  auto e = encryptData(Key(), c->data, aad);
  EXPECT_TRUE(e);
  return {c->method, c->original_size, *e};
}

Result<Bytes> Restore(const Stored& s, std::int64_t original_size, const std::string& aad = kAAD,
                      const Bytes& key = Key()) {
  return restorePayload(key, s.compression, original_size, aad, s.sealed.method, s.sealed.nonce,
                        s.sealed.ciphertext);
}

TEST(RestorePayload, RoundTripsAcrossSizes) {
  // Around the first output buffer of inflation (64 KiB) and beyond.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 65535u, 65536u, 65537u, 1u << 20}) {
    for (bool random : {false, true}) {
      Bytes payload = Text(n);
      if (random) {
        auto r = generateSymmetricKey();
        for (std::size_t i = 0; i < n; ++i) payload[i] ^= (*r)[i % 32];
      }
      Stored s = Prepare(payload);
      auto back = Restore(s, s.original_size);
      ASSERT_TRUE(back) << n << ": " << back.error().text();
      EXPECT_EQ(*back, payload) << n;
    }
  }
}

TEST(RestorePayload, AuthenticatesBeforeDecompressing) {
  Stored gz = Prepare(Text(5000));
  ASSERT_EQ(gz.compression, "gzip");
  Stored plain = Prepare(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
  ASSERT_EQ(plain.compression, "none");
  struct Case {
    const char* name;
    const Stored& stored;
    std::int64_t original_size;
    std::string message;
    std::string aad = kAAD;
  };
  const Case cases[] = {
      // A wrong size too, but authentication decides first.
      {"other transfer", gz, 1, kUnable, kAAD + "x"},
      {"gzip one byte too long", gz, 5001,
       "decompressed size mismatch: expected 5001 bytes, received 5000 bytes"},
      {"gzip one byte too short", gz, 4999,
       "decompressed size mismatch: expected 4999 bytes, received 5000 bytes"},
      {"plain wrong size", plain, 17,
       "uncompressed size mismatch: expected 17 bytes, received 18 bytes"},
      {"negative size", gz, -1, "invalid original size -1"},
      {"negative size, plain", plain, -1, "invalid original size -1"},
  };
  for (const auto& tc : cases) {
    auto r = Restore(tc.stored, tc.original_size, tc.aad);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().text(), tc.message) << tc.name;
  }
  auto bad_method = restorePayload(Key(), "GZIP", 5000, kAAD, gz.sealed.method, gz.sealed.nonce,
                                   gz.sealed.ciphertext);
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error().text(), "unsupported compression method \"GZIP\"");
  auto wrong_key = Restore(gz, 5000, kAAD, Key(9));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().text(), kUnable);
}

// The streaming loops keep one buffer across pieces: whatever a buffer held
// before (larger, smaller, the other method) must not show in the result.
TEST(PayloadIntoKeptBuffers, RoundTripAcrossSizesAndMethods) {
  EncryptedData sealed;
  Bytes restored;
  const std::size_t sizes[] = {1u << 20, 17, 70000, 0, 1u << 20, 5000};
  for (std::size_t n : sizes) {
    for (bool random : {true, false}) {
      Bytes payload = Text(n);
      if (random) {
        auto r = generateSymmetricKey();
        for (std::size_t i = 0; i < n; ++i) payload[i] ^= (*r)[i % 32];
      }
      auto c = compressData(payload);
      ASSERT_TRUE(c);
      ASSERT_TRUE(encryptDataInto(Key(), c->data.data(), c->data.size(), kAAD, sealed));
      ASSERT_EQ(sealed.ciphertext.size(), c->data.size() + 16) << n;
      auto opened = decryptData(Key(), kAAD, sealed.method, sealed.nonce, sealed.ciphertext);
      ASSERT_TRUE(opened) << n;
      EXPECT_EQ(*opened, c->data) << n;

      Bytes in_place = sealed.ciphertext;
      auto st = restorePayloadInto(Key(), c->method, c->original_size, kAAD, sealed.method,
                                   sealed.nonce, in_place, restored);
      ASSERT_TRUE(st) << n << ": " << st.error().text();
      EXPECT_EQ(restored, payload) << n << (random ? " random" : " text");
    }
  }
}

TEST(PayloadIntoKeptBuffers, FailsAsRestorePayloadAndKeepsNothingUnauthenticated) {
  Stored gz = Prepare(Text(5000));
  Stored plain = Prepare(Bytes(18, 5));
  ASSERT_EQ(gz.compression, "gzip");
  ASSERT_EQ(plain.compression, "none");
  struct Case {
    const char* name;
    const Stored& stored;
    std::string compression;
    std::int64_t original_size;
    std::string aad = kAAD;
    Bytes key = Key();
  };
  const Case cases[] = {
      {"other transfer", gz, "gzip", 5000, kAAD + "x"},
      {"wrong key", gz, "gzip", 5000, kAAD, Key(9)},
      {"gzip wrong size", gz, "gzip", 5001},
      {"plain wrong size", plain, "none", 17},
      {"negative size", gz, "gzip", -1},
      {"unknown method", gz, "GZIP", 5000},
  };
  for (const auto& tc : cases) {
    const auto& e = tc.stored.sealed;
    auto want = restorePayload(tc.key, tc.compression, tc.original_size, tc.aad, e.method, e.nonce,
                               e.ciphertext);
    ASSERT_FALSE(want) << tc.name;
    Bytes in_place = e.ciphertext;
    Bytes restored = Text(100);
    auto got = restorePayloadInto(tc.key, tc.compression, tc.original_size, tc.aad, e.method,
                                  e.nonce, in_place, restored);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().text(), want.error().text()) << tc.name;
    if (want.error().text() == kUnable) {
      EXPECT_TRUE(in_place.empty()) << tc.name;
    }
  }
}

}  // namespace
}  // namespace vrel
