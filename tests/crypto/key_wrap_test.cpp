/*
 * Pins down how a transfer key is wrapped for a recipient: X25519 agreement, a SHA-256 derivation
 * over a label, the shared secret and the associated data, then AES-256-GCM under a random nonce.
 * A fixed vector and a second construction from bare OpenSSL calls both have to match, so a change
 * made on the wrapping and unwrapping sides alike is still noticed. Other tests cover the identity
 * keys that feed the agreement, the order in which bad arguments are reported, and the refusal of
 * any altered input. Failures of the random source and of cipher set-up are forced through test
 * hooks that must be set before the call they affect.
 */
#include "crypto/key_wrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>

#include "crypto/crypto_test_util.h"
#include "crypto/identity_keys.h"
#include "crypto/payload_cipher.h"
#include "crypto/sha256.h"

namespace vrel {
namespace {

using testing::FailingRandom;
using testing::Hex;
using ::testing::StartsWith;
using testing::ToHex;

// A fixed wrap, computed once outside this code base (Python's
// `cryptography`: X25519, SHA-256, AESGCM) and re-derived step by step with
// OpenSSL below. Any change to the construction breaks it.
const Bytes kSenderPrivate =
    Hex("101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f");
const Bytes kSenderPublic = Hex("d89e3bad79437dbed9f843418304f460ff05c7fe81fe4a9577a804cb9367ff66");
const Bytes kRecipientPrivate =
    Hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
const Bytes kRecipientPublic =
    Hex("605a725d2a4adfeeb1a29e17edd621c1b7593ee8cdbc44ac6c4ab6e2f805d23c");
// Both sides reach this value: the sender's private key with the recipient's public key, or the
// recipient's private key with the sender's public key.
const Bytes kSharedSecret = Hex("ac394b12138725047ac00ceeeecfadb9cd96d9b6316e2e936a6c49783a7f479b");
// These bytes are used twice in a wrap, once in deriving the wrapping key and once as the data
// that GCM authenticates.
const std::string kAAD = "1|00112233445566778899aabbccddeeff|alice|bob";
const Bytes kWrappingKey = Hex("c7b7928d55038cb389806447bf20d781b568f2fc0fac74db32246d6d2254e745");
const Bytes kTransferKey = Hex("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
const Bytes kNonce = Hex("000102030405060708090a0b");
// 48 bytes: the 32 encrypted key bytes followed by the 16-byte GCM tag.
const Bytes kCipherText =
    Hex("2f13451fe9e8dea31be1c52cb6325276f44faf53c2f506c02eedc3eec50dc7b2"
        "e843e54450835d1c605aa82a4aed1300");
// The same construction over the 16 bytes 00..0f instead of a 32-byte key.
const Bytes kCipherText16 = Hex("6f53055fa9a89ee35ba1856cf6721236560d4e1cd957baef2b11d92bed41ade8");

// Returns a new copy on each call, so a test can flip bits in it without spoiling the vector for
// the others.
WrappedKey Fixed() { return WrappedKey{"x25519-aes-256-gcm", kNonce, kCipherText}; }

// The construction written out with OpenSSL calls only, none of ours.
Bytes IndependentWrap(const Bytes& own_private, const Bytes& peer_public, const std::string& aad,
                      const Bytes& nonce, const Bytes& key) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own_private.data(), 32);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  // X25519 yields 32 bytes, and len tells OpenSSL how much room there is.
  Bytes secret(32);
  std::size_t len = 32;
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, pub), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, secret.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);

  // The hash input is the label, the 32 secret bytes and the associated data, joined in this order
  // without separators or lengths. Only the last part varies in length, so the join stays
  // unambiguous.
  std::string kdf_input = "Vrel-KeyWrap-v1";
  kdf_input.append(secret.begin(), secret.end());
  kdf_input += aad;
  Bytes wrapping(32);
  unsigned int dlen = 0;
  EVP_Digest(kdf_input.data(), kdf_input.size(), wrapping.data(), &dlen, EVP_sha256(), nullptr);

  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Room for the encrypted key, which is as long as the key itself, and the 16-byte tag behind it.
  Bytes out(key.size() + 16);
  int n = 0;
  // No nonce length is set, so GCM's default of 12 bytes applies and the nonce passed in must have
  // that size.
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, wrapping.data(), nonce.data());
  // A null output pointer marks these bytes as associated data: they enter the tag but produce no
  // cipher text. This has to happen before the key is encrypted.
  EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                    static_cast<int>(aad.size()));
  EVP_EncryptUpdate(c, out.data(), &n, key.data(), static_cast<int>(key.size()));
  EVP_EncryptFinal_ex(c, out.data() + n, &n);
  // The tag exists only once EncryptFinal has run, so it is fetched last and stored directly after
  // the cipher text.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + key.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(KeyWrapVector, IndependentConstructionGivesTheFixedBytes) {
  EXPECT_EQ(ToHex(IndependentWrap(kSenderPrivate, kRecipientPublic, kAAD, kNonce, kTransferKey)),
            ToHex(kCipherText));
  // The 16-byte variant is checked here because the unwrap test relies on it as an authentic wrap
  // of a value with the wrong size.
  EXPECT_EQ(ToHex(IndependentWrap(kSenderPrivate, kRecipientPublic, kAAD, kNonce,
                                  Hex("000102030405060708090a0b0c0d0e0f"))),
            ToHex(kCipherText16));
}

TEST(KeyWrapVector, OurStepsGiveTheFixedIntermediates) {
  // Checking the intermediate values separately shows which step has changed when the final bytes
  // no longer match: the agreement or the derivation.
  auto s1 = deriveSharedSecret(kSenderPrivate, kRecipientPublic);
  auto s2 = deriveSharedSecret(kRecipientPrivate, kSenderPublic);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(ToHex(*s1), ToHex(kSharedSecret));
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(ToHex(deriveWrappingKey(kSharedSecret, kAAD)), ToHex(kWrappingKey));
}

TEST(KeyWrapVector, UnwrapOpensTheFixedWrap) {
  // The recipient uses its own private key and the sender's public key, the mirror image of the
  // pair used for wrapping, with the same associated data.
  auto key = unwrapTransferKey(Fixed(), kRecipientPrivate, kSenderPublic, kAAD);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(ToHex(*key), ToHex(kTransferKey));
}

TEST(IdentityKeys, GeneratedPairsAgree) {
  auto a = generateIdentityKeyPair();
  auto b = generateIdentityKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key.size(), 32u);
  EXPECT_EQ(a->private_key.size(), 32u);
  // The ID can be computed again from the public key alone, so anyone holding that key arrives at
  // the same one.
  EXPECT_EQ(a->key_id, identityKeyID(a->public_key));
  EXPECT_NE(a->private_key, b->private_key);
  auto ab = deriveSharedSecret(a->private_key, b->public_key);
  auto ba = deriveSharedSecret(b->private_key, a->public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
}

TEST(IdentityKeys, PrivateKeysAreStoredUnclamped) {
  // Clamping clears the low three bits of the first byte; raw random keys
  // keep them in seven cases out of eight.
  bool any_low_bits = false;
  // One key with any of these bits set settles the question, so the loop stops there. If keys are
  // stored raw, the chance that all 16 have them clear is one in 8^16, or 2^48, so the test does
  // not fail by bad luck in practice.
  for (int i = 0; i < 16 && !any_low_bits; ++i) {
    auto k = generateIdentityKeyPair();
    ASSERT_TRUE(k);
    any_low_bits = (k->private_key[0] & 7) != 0;
  }
  EXPECT_TRUE(any_low_bits);
}

TEST(IdentityKeys, KeyIDIsSixteenURLSafeCharacters) {
  EXPECT_EQ(identityKeyID(kSenderPublic), "GutExPD1wgwE4-X9");
  // The fixed ID above guards the exact derivation; the 50 random keys guard the length and the
  // alphabet, in which each of the 16 characters stands for 6 bits.
  for (int i = 0; i < 50; ++i) {
    auto k = generateIdentityKeyPair();
    ASSERT_TRUE(k);
    ASSERT_EQ(k->key_id.size(), 16u);
    EXPECT_EQ(k->key_id.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << k->key_id;
  }
}

TEST(IdentityKeys, GenerationNamesARandomSourceFailure) {
  // With no reads allowed, the first request for random bytes fails. The object restores OpenSSL's
  // own source when the test ends, so later tests are not affected.
  FailingRandom broken;
  auto k = generateIdentityKeyPair();
  ASSERT_FALSE(k);
  EXPECT_THAT(k.error().text(), StartsWith("generate X25519 identity key: "));
}

TEST(DeriveSharedSecret, ParsesPrivateKeyFirst) {
  const Bytes good = kSenderPrivate;
  const Bytes peer = kRecipientPublic;
  struct Case {
    const char* name;
    Bytes priv, pub;
    const char* message;
    // True compares the whole text. False checks only the prefix and then requires that some cause
    // follows it, whose wording is left open.
    bool exact;
  };
  // Two rows have both keys bad and expect the complaint about the private one, which fixes the
  // order. The last two rows hold public keys of the right length, so parsing accepts them and the
  // failure comes from the agreement itself.
  const Case cases[] = {
      {"empty private", {}, peer, "identity private key is empty", true},
      {"empty both", {}, {}, "identity private key is empty", true},
      {"31-byte private", Bytes(31, 1), peer, "parse identity private key: ", false},
      {"33-byte private, bad public", Bytes(33, 1), Bytes(3, 1),
       "parse identity private key: ", false},
      {"empty public", good, {}, "identity public key is empty", true},
      {"31-byte public", good, Bytes(31, 1), "parse identity public key: ", false},
      {"64-byte public", good, Bytes(64, 1), "parse identity public key: ", false},
      {"zero public", good, Bytes(32, 0), "derive identity shared secret: ", false},
      // u = 1 has order 1 (RFC 7748 low-order points).
      {"u=1 public", good, Hex("0100000000000000000000000000000000000000000000000000000000000000"),
       "derive identity shared secret: ", false},
  };
  for (const auto& tc : cases) {
    auto r = deriveSharedSecret(tc.priv, tc.pub);
    ASSERT_FALSE(r) << tc.name;
    if (tc.exact) {
      EXPECT_EQ(r.error().text(), tc.message) << tc.name;
    } else {
      EXPECT_THAT(r.error().text(), StartsWith(tc.message)) << tc.name;
      EXPECT_GT(r.error().text().size(), std::string_view(tc.message).size()) << tc.name;
    }
  }
  // A low-order point parses; only the agreement refuses it.
  EXPECT_TRUE(parseIdentityPublicKey(Bytes(32, 0)));
  EXPECT_TRUE(parseIdentityPrivateKey(good));
  EXPECT_TRUE(parseIdentityPublicKey(peer));
}

TEST(DeriveWrappingKey, BindsTheAssociatedData) {
  Bytes empty = deriveWrappingKey(kSharedSecret, "");
  EXPECT_EQ(empty.size(), 32u);
  EXPECT_NE(empty, deriveWrappingKey(kSharedSecret, kAAD));
  // A single zero byte must not count as empty data. The explicit length is needed here, because a
  // view made from the bare literal would end at that byte and be empty.
  EXPECT_NE(empty, deriveWrappingKey(kSharedSecret, std::string_view("\0", 1)));
  // With empty associated data the input is just the label and the secret, so a plain SHA-256 over
  // the two must give the same key. An added separator or length field would break this.
  std::string label_input = "Vrel-KeyWrap-v1";
  label_input.append(kSharedSecret.begin(), kSharedSecret.end());
  Digest256 d = sha256Of(label_input);
  EXPECT_EQ(empty, Bytes(d.begin(), d.end()));
}

TEST(WrapTransferKey, RoundTripsWithFreshNonces) {
  // Two wraps of the same key for the same pair differ only through their random nonces, so both
  // nonce and cipher text have to differ.
  auto w1 = wrapTransferKey(kTransferKey, kSenderPrivate, kRecipientPublic, kAAD);
  auto w2 = wrapTransferKey(kTransferKey, kSenderPrivate, kRecipientPublic, kAAD);
  ASSERT_TRUE(w1 && w2) << (w1 ? "" : w1.error().text());
  EXPECT_EQ(w1->Method, "x25519-aes-256-gcm");
  EXPECT_EQ(w1->Nonce.size(), 12u);
  // 32 key bytes plus the 16-byte tag.
  EXPECT_EQ(w1->CipherText.size(), 48u);
  EXPECT_NE(w1->Nonce, w2->Nonce);
  EXPECT_NE(w1->CipherText, w2->CipherText);
  // Each wrap must open again and also equal the independent construction when that is given the
  // same nonce. The round trip alone would not notice a mistake shared by wrapping and unwrapping.
  for (const auto* w : {&*w1, &*w2}) {
    auto k = unwrapTransferKey(*w, kRecipientPrivate, kSenderPublic, kAAD);
    ASSERT_TRUE(k) << k.error().text();
    EXPECT_EQ(*k, kTransferKey);
    // Our wrap matches the independent construction under its nonce.
    EXPECT_EQ(w->CipherText,
              IndependentWrap(kSenderPrivate, kRecipientPublic, kAAD, w->Nonce, kTransferKey));
  }
}

TEST(WrapTransferKey, EmptyAssociatedDataIsItsOwnContext) {
  auto w = wrapTransferKey(kTransferKey, kSenderPrivate, kRecipientPublic, "");
  ASSERT_TRUE(w);
  auto k = unwrapTransferKey(*w, kRecipientPrivate, kSenderPublic, "");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, kTransferKey);
  // Opening with one zero byte in place of the empty data must fail, so the two count as different
  // contexts here too.
  auto other = unwrapTransferKey(*w, kRecipientPrivate, kSenderPublic, std::string_view("\0", 1));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "unable to unwrap transfer key");
}

TEST(WrapTransferKey, ChecksInTheDocumentedOrder) {
  struct Case {
    const char* name;
    Bytes key, priv, pub;
    const char* message;
  };
  // The order shown is the length of the transfer key, then the private key, then the public key,
  // then the agreement. The first row has all three arguments wrong and still reports the length.
  const Case cases[] = {
      {"31-byte key, keys invalid too", Bytes(31, 1), {}, {}, "transfer key must be 32 bytes"},
      {"33-byte key", Bytes(33, 1), kSenderPrivate, kRecipientPublic,
       "transfer key must be 32 bytes"},
      {"empty key", {}, kSenderPrivate, kRecipientPublic, "transfer key must be 32 bytes"},
      {"bad private", kTransferKey, Bytes(5, 1), kRecipientPublic, "parse identity private key: "},
      {"empty public", kTransferKey, kSenderPrivate, {}, "identity public key is empty"},
      {"low-order public", kTransferKey, kSenderPrivate, Bytes(32, 0),
       "derive identity shared secret: "},
  };
  for (const auto& tc : cases) {
    auto w = wrapTransferKey(tc.key, tc.priv, tc.pub, kAAD);
    ASSERT_FALSE(w) << tc.name;
    EXPECT_THAT(w.error().text(), StartsWith(tc.message)) << tc.name;
  }
}

TEST(UnwrapTransferKey, ChecksInTheDocumentedOrder) {
  auto with = [](std::string method, Bytes nonce, Bytes ct) {
    return WrappedKey{std::move(method), std::move(nonce), std::move(ct)};
  };
  struct Case {
    const char* name;
    WrappedKey wrapped;
    Bytes priv, pub;
    std::string message;
  };
  // The method is checked before the keys, and the keys before the nonce, which two rows with a
  // double fault show. A wrong key or a shortened cipher text gives one common message, so the
  // caller cannot tell which it was. In the last row the tag is valid and only the length of the
  // opened value, 16 instead of 32, is refused.
  const Case cases[] = {
      {"method in capitals, keys invalid",
       with("X25519-AES-256-GCM", kNonce, kCipherText),
       {},
       {},
       "unsupported key-wrap method \"X25519-AES-256-GCM\""},
      {"empty method", with("", kNonce, kCipherText), kRecipientPrivate, kSenderPublic,
       "unsupported key-wrap method \"\""},
      {"payload method", with("aes-256-gcm", kNonce, kCipherText), kRecipientPrivate, kSenderPublic,
       "unsupported key-wrap method \"aes-256-gcm\""},
      {"bad private before bad nonce", with("x25519-aes-256-gcm", Bytes(11, 0), kCipherText),
       Bytes(31, 0), kSenderPublic,
       "parse identity private key: x25519: invalid private key size 31, want 32"},
      {"11-byte nonce", with("x25519-aes-256-gcm", Bytes(11, 0), kCipherText), kRecipientPrivate,
       kSenderPublic, "invalid wrapped-key nonce size"},
      {"13-byte nonce", with("x25519-aes-256-gcm", Bytes(13, 0), kCipherText), kRecipientPrivate,
       kSenderPublic, "invalid wrapped-key nonce size"},
      {"no nonce", with("x25519-aes-256-gcm", {}, kCipherText), kRecipientPrivate, kSenderPublic,
       "invalid wrapped-key nonce size"},
      {"other recipient key", Fixed(), kSenderPrivate, kSenderPublic,
       "unable to unwrap transfer key"},
      {"other sender key", Fixed(), kRecipientPrivate, kRecipientPublic,
       "unable to unwrap transfer key"},
      {"cipher text cut",
       with("x25519-aes-256-gcm", kNonce, Bytes(kCipherText.begin(), kCipherText.begin() + 40)),
       kRecipientPrivate, kSenderPublic, "unable to unwrap transfer key"},
      {"no cipher text", with("x25519-aes-256-gcm", kNonce, {}), kRecipientPrivate, kSenderPublic,
       "unable to unwrap transfer key"},
      {"a 16-byte value, authentic", with("x25519-aes-256-gcm", kNonce, kCipherText16),
       kRecipientPrivate, kSenderPublic, "invalid unwrapped transfer key size"},
  };
  for (const auto& tc : cases) {
    auto k = unwrapTransferKey(tc.wrapped, tc.priv, tc.pub, kAAD);
    ASSERT_FALSE(k) << tc.name;
    EXPECT_EQ(k.error().text(), tc.message) << tc.name;
  }
  // Kept apart from the table, which compares whole messages, because only the prefix is fixed
  // here. The all-zero key parses and fails in the agreement, before the cipher text is opened.
  auto zero_peer = unwrapTransferKey(Fixed(), kRecipientPrivate, Bytes(32, 0), kAAD);
  ASSERT_FALSE(zero_peer);
  EXPECT_THAT(zero_peer.error().text(), StartsWith("derive identity shared secret: "));
}

TEST(UnwrapTransferKey, RefusesEveryOtherContext) {
  // These contexts are near misses: nothing at all, one character more, one less, another first
  // field, and the two names swapped. Since the data enters both the derived key and the tag, each
  // of them must fail.
  std::vector<std::string> others = {"", kAAD + "|", "1|00112233445566778899aabbccddeeff|alice|bo",
                                     "2|00112233445566778899aabbccddeeff|alice|bob",
                                     "1|00112233445566778899aabbccddeeff|bob|alice"};
  for (const auto& aad : others) {
    auto k = unwrapTransferKey(Fixed(), kRecipientPrivate, kSenderPublic, aad);
    ASSERT_FALSE(k) << aad;
    EXPECT_EQ(k.error().text(), "unable to unwrap transfer key");
  }
}

TEST(UnwrapTransferKey, EveryFlippedBitIsRefused) {
  // An ASSERT inside this lambda leaves only the lambda, so the loops go on and report each bit
  // that was wrongly accepted.
  auto refused = [](const WrappedKey& w, std::size_t bit) {
    auto k = unwrapTransferKey(w, kRecipientPrivate, kSenderPublic, kAAD);
    ASSERT_FALSE(k) << "bit " << bit;
    EXPECT_EQ(k.error().text(), "unable to unwrap transfer key");
  };
  // 96 bits are the 12 nonce bytes. Bit 13, for example, falls in byte 13 / 8 = 1 with the mask 1
  // << 5, which is 0x20.
  for (std::size_t bit = 0; bit < 96; ++bit) {
    WrappedKey w = Fixed();
    w.Nonce[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    refused(w, bit);
  }
  // The 48 bytes include the tag, so a flip there is covered as well as one in the encrypted key.
  for (std::size_t bit = 0; bit < 48 * 8; ++bit) {
    WrappedKey w = Fixed();
    w.CipherText[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    refused(w, bit);
  }
}

TEST(KeyWrap, FacilityFailuresAreNamed) {
  {
    // The inner scope ends the broken random source before the loop, whose first calls need a
    // working one.
    FailingRandom broken;
    auto w = wrapTransferKey(kTransferKey, kSenderPrivate, kRecipientPublic, kAAD);
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error().text(), StartsWith("generate key-wrap nonce: "));
  }
  struct Case {
    GCMStep step;
    const char* prefix;
  };
  const Case cases[] = {{GCMStep::kCipher, "create key-wrap cipher: "},
                        {GCMStep::kGCM, "create key-wrap AES-GCM: "}};
  for (const auto& tc : cases) {
    // The hook is armed again before each call because it affects only the next cipher set-up.
    // Wrapping and unwrapping share the step and must name it with the same prefix.
    failNextCipherSetupForTesting(tc.step);
    auto w = wrapTransferKey(kTransferKey, kSenderPrivate, kRecipientPublic, kAAD);
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error().text(), StartsWith(tc.prefix));

    failNextCipherSetupForTesting(tc.step);
    auto k = unwrapTransferKey(Fixed(), kRecipientPrivate, kSenderPublic, kAAD);
    ASSERT_FALSE(k);
    EXPECT_THAT(k.error().text(), StartsWith(tc.prefix));

    // Set-up is reported before a bad nonce and before a failed random source.
    failNextCipherSetupForTesting(tc.step);
    k = unwrapTransferKey(WrappedKey{"x25519-aes-256-gcm", Bytes(11, 0), kCipherText},
                          kRecipientPrivate, kSenderPublic, kAAD);
    ASSERT_FALSE(k);
    EXPECT_THAT(k.error().text(), StartsWith(tc.prefix));

    // Both faults are active now, and the set-up error must win, so the nonce is drawn only after
    // the cipher is ready. The random source works again at the end of each round, in time for the
    // next case.
    FailingRandom broken;
    failNextCipherSetupForTesting(tc.step);
    w = wrapTransferKey(kTransferKey, kSenderPrivate, kRecipientPublic, kAAD);
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error().text(), StartsWith(tc.prefix));
  }
}

}  // namespace
}  // namespace vrel
