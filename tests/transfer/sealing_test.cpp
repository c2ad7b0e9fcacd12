#include "transfer/sealing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/compression.h"
#include "crypto/payload_cipher.h"

namespace vrel {
namespace {

using ::testing::StartsWith;

const std::string kAAD = "1|00112233445566778899aabbccddeeff|alice|bob";
constexpr char kUnable[] = "unable to decrypt or authenticate Vrel payload";

Bytes Key(std::uint8_t fill = 7) { return Bytes(32, fill); }

Bytes Text(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>("payload text "[i % 13]);
  return out;
}

// Text made incompressible by mixing in fresh random key bytes.
Bytes Random(std::size_t n) {
  Bytes out = Text(n);
  auto r = generateSymmetricKey().value();
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(out[i] ^ r[i % 32] ^ i * 31);
  return out;
}

// A sealed payload as a record keeps it, from a one-off sealer.
SealedPayload Seal(const Bytes& payload, const std::string& aad = kAAD, const Bytes& key = Key()) {
  PayloadSealer sealer;
  auto sealed = sealer.seal(payload, key, aad);
  EXPECT_TRUE(sealed) << sealed.error().error.text();
  return sealed ? ownedPayload(*sealed) : SealedPayload{};
}

// Opens a copy of `payload` (opening uses the ciphertext up) with a
// one-off opener.
Result<Bytes> Open(SealedPayload payload, const std::string& aad = kAAD, const Bytes& key = Key()) {
  PayloadOpener opener;
  auto opened = opener.open(payload, key, aad);
  if (!opened) return fail(opened.error());
  return Bytes(opened->begin(), opened->end());
}

TEST(PayloadSealer, SizesAroundTheCompressionBoundary) {
  // Around the first output buffer of inflation (64 KiB) and beyond;
  // incompressible lengths stay "none", repetitive ones shrink.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 20u, 21u, 22u, 65535u, 65536u, 65537u, 1u << 20}) {
    for (bool random : {false, true}) {
      SCOPED_TRACE(::testing::Message() << n << (random ? " random" : " text"));
      const Bytes payload = random ? Random(n) : Text(n);
      SealedPayload p = Seal(payload);
      EXPECT_EQ(p.Encryption, "aes-256-gcm");
      EXPECT_EQ(p.Nonce.size(), 12u);
      EXPECT_EQ(p.OriginalSize, static_cast<std::int64_t>(n));
      EXPECT_EQ(p.StoredSize, static_cast<std::int64_t>(p.CipherText.size()));
      if (p.Compression == "none") {
        EXPECT_EQ(p.StoredSize, static_cast<std::int64_t>(n + 16));
      } else {
        EXPECT_EQ(p.Compression, "gzip");
        EXPECT_LT(p.StoredSize, static_cast<std::int64_t>(n + 16));
      }
      auto back = Open(p);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, payload);
    }
  }
}

// Pieces are sealed where they were read, with the gzip attempt in the
// memory of the body they are then encoded into; what comes out opens to
// the same bytes as a sealing into the sealer's own memory, in place or
// not.
TEST(PayloadSealer, SealsInPlaceLikeIntoItsOwnMemory) {
  PayloadSealer sealer;
  for (std::size_t n : {0u, 17u, 65537u, 1u << 20}) {
    for (bool random : {false, true}) {
      SCOPED_TRACE(::testing::Message() << n << (random ? " random" : " text"));
      const Bytes payload = random ? Random(n) : Text(n);
      Bytes buffer = payload;
      buffer.resize(n + kGCMTagSize);
      Bytes scratch(n);
      auto sealed = sealer.sealInPlace(buffer, n, scratch, Key(), kAAD);
      ASSERT_TRUE(sealed) << sealed.error().error.text();
      EXPECT_EQ(sealed->CipherText.data(), buffer.data());
      EXPECT_EQ(sealed->Compression, Seal(payload).Compression);
      SealedPayload owned = ownedPayload(*sealed);
      EXPECT_EQ(Open(owned), payload);
      PayloadOpener opener;
      Bytes in_place(owned.CipherText);
      auto opened = opener.open(owned, in_place, Key(), kAAD);
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_EQ(Bytes(opened->begin(), opened->end()), payload);
      Bytes moved(owned.CipherText);
      EXPECT_FALSE(opener.open(owned, moved, Key(), "another place"));
    }
  }
  Bytes no_room(100);
  Bytes scratch(100);
  auto refused = sealer.sealInPlace(no_room, 100, scratch, Key(), kAAD);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, SealStep::kEncrypt);
}

TEST(PayloadSealer, EverySealHasItsOwnNonce) {
  PayloadSealer sealer;
  const Bytes plain = Text(100);
  auto a = sealer.seal(plain, Key(), kAAD);
  ASSERT_TRUE(a);
  const SealedPayload first = ownedPayload(*a);
  auto b = sealer.seal(plain, Key(), kAAD);
  ASSERT_TRUE(b);
  EXPECT_FALSE(std::ranges::equal(first.Nonce, b->Nonce));
  EXPECT_FALSE(std::ranges::equal(first.CipherText, b->CipherText));
}

TEST(PayloadSealer, NamesTheStepThatFailed) {
  PayloadSealer sealer;
  auto short_key = sealer.seal(Text(10), Bytes(16, 1), kAAD);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().step, SealStep::kEncrypt);
  EXPECT_EQ(short_key.error().error.text(), "AES-256-GCM requires a 32-byte key");

  failNextGzipStepForTesting(GzipStep::kCreate);
  auto no_gzip = sealer.seal(Text(5000), Key(), kAAD);
  ASSERT_FALSE(no_gzip);
  EXPECT_EQ(no_gzip.error().step, SealStep::kCompress);
  EXPECT_THAT(no_gzip.error().error.text(), StartsWith("create gzip compressor: "));
  // The sealer works on after a failure.
  auto sealed = sealer.seal(Text(5000), Key(), kAAD);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Open(ownedPayload(*sealed)).value(), Text(5000));
}

TEST(PayloadOpener, AuthenticatesBeforeDecompressing) {
  SealedPayload gz = Seal(Text(5000));
  ASSERT_EQ(gz.Compression, "gzip");
  SealedPayload plain = Seal(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
  ASSERT_EQ(plain.Compression, "none");
  struct Case {
    const char* name;
    const SealedPayload& sealed;
    std::int64_t original_size;
    std::string message;
    std::string aad = kAAD;
    std::string compression = "";  // empty: as sealed
    Bytes key = Key();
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
      {"unknown method", gz, 5000, "unsupported compression method \"GZIP\"", kAAD, "GZIP"},
      {"wrong key", gz, 5000, kUnable, kAAD, "", Key(9)},
  };
  // One opener for the whole table, as a receiving loop keeps one: a
  // failure leaves it usable, and no unauthenticated byte is handed on.
  PayloadOpener opener;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SealedPayload p = tc.sealed;
    p.OriginalSize = tc.original_size;
    if (!tc.compression.empty()) p.Compression = tc.compression;
    auto r = opener.open(p, tc.key, tc.aad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tc.message);
    if (tc.message == kUnable) {
      EXPECT_TRUE(p.CipherText.empty());
    }
    SealedPayload good = gz;
    auto back = opener.open(good, Key(), kAAD);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(Bytes(back->begin(), back->end()), Text(5000));
  }
}

TEST(PayloadOpener, ReportsRecordDamage) {
  SealedPayload p = Seal(Text(4000), "ctx");
  ASSERT_EQ(p.Compression, "gzip");
  struct Case {
    const char* name;
    void (*damage)(SealedPayload&);
    const char* message;
  };
  const Case cases[] = {
      {"size one too big", [](SealedPayload& t) { t.OriginalSize += 1; },
       "decompressed size mismatch: expected 4001 bytes, received 4000 bytes"},
      {"compression label", [](SealedPayload& t) { t.Compression = "none"; },
       nullptr},  // authenticates, then the "none" size check fails
      {"encryption label", [](SealedPayload& t) { t.Encryption = "aes-128-gcm"; },
       "unsupported Vrel encryption method \"aes-128-gcm\""},
      {"nonce length", [](SealedPayload& t) { t.Nonce.pop_back(); }, "invalid AES-GCM nonce size"},
      {"cipher text bit", [](SealedPayload& t) { t.CipherText[3] ^= 0x10; }, kUnable},
      {"tag bit", [](SealedPayload& t) { t.CipherText.back() ^= 0x80; }, kUnable},
      {"nonce bit", [](SealedPayload& t) { t.Nonce[0] ^= 0x01; }, kUnable},
  };
  for (const auto& tc : cases) {
    SealedPayload damaged = p;
    tc.damage(damaged);
    auto r = Open(damaged, "ctx");
    ASSERT_FALSE(r) << tc.name;
    if (tc.message) {
      EXPECT_EQ(r.error().text(), tc.message) << tc.name;
    } else {
      EXPECT_THAT(r.error().text(), StartsWith("uncompressed size mismatch: ")) << tc.name;
    }
  }
  // The stored size plays no part.
  SealedPayload stored_size = p;
  stored_size.StoredSize = 1;
  EXPECT_TRUE(Open(stored_size, "ctx"));
}

// The streaming loops keep one sealer and one opener across pieces:
// whatever their buffers held before (larger, smaller, the other method)
// must not show in the result.
TEST(KeptSealerAndOpener, RoundTripAcrossSizesAndMethods) {
  PayloadSealer sealer;
  PayloadOpener opener;
  const std::size_t sizes[] = {1u << 20, 17, 70000, 0, 1u << 20, 5000};
  for (std::size_t n : sizes) {
    for (bool random : {true, false}) {
      SCOPED_TRACE(::testing::Message() << n << (random ? " random" : " text"));
      const Bytes payload = random ? Random(n) : Text(n);
      auto sealed = sealer.seal(payload, Key(), kAAD);
      ASSERT_TRUE(sealed) << sealed.error().error.text();
      ASSERT_EQ(sealed->StoredSize, static_cast<std::int64_t>(sealed->CipherText.size()));
      if (sealed->Compression == "none") {
        ASSERT_EQ(sealed->CipherText.size(), n + 16);
      }
      SealedPayload p = ownedPayload(*sealed);
      // The ciphertext opens to the stored bytes: the payload itself, or
      // a gzip member.
      Bytes stored = p.CipherText;
      ASSERT_TRUE(decryptData(Key(), kAAD, p.Encryption, p.Nonce, stored));
      if (p.Compression == "none") {
        EXPECT_EQ(stored, payload);
      } else {
        ASSERT_GE(stored.size(), 2u);
        EXPECT_EQ(stored[0], 0x1f);
        EXPECT_EQ(stored[1], 0x8b);
      }
      auto back = opener.open(p, Key(), kAAD);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(Bytes(back->begin(), back->end()), payload);
    }
  }
}

}  // namespace
}  // namespace vrel
