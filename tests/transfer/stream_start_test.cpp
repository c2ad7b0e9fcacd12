/*
 * Checks how a stream transfer begins. newStreamTransfer takes both parties and returns an
 * unsigned start request together with the raw transfer key, which the request carries in wrapped
 * form. The caller then adds its files and passes the request and that key to signStreamStart, so
 * signing comes after the file list is filled. The second test makes key generation and key
 * wrapping fail in turn and tells them apart by the start of the error text.
 */
#include "transfer/stream_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "crypto/crypto_test_util.h"
#include "crypto/identity_keys.h"
#include "crypto/key_wrap.h"
#include "transfer/manifest_signature.h"

namespace vrel {
namespace {

using ::testing::StartsWith;

TEST(NewStreamTransfer, HeaderIsAddressedAndItsKeyWrappedForTheRecipient) {
  auto sender = generateIdentityKeyPair().value();
  auto recipient = generateIdentityKeyPair().value();
  const TransferParties parties{"alice", sender.key_id,    sender.private_key,
                                "bob",   recipient.key_id, recipient.public_key};
  auto made = newStreamTransfer(parties, "stream_abc", 3);
  ASSERT_TRUE(made) << made.error().text();
  const StreamStartRequest& start = made->start;
  EXPECT_EQ(start.Version, "1");
  EXPECT_EQ(start.TransferID, "stream_abc");
  EXPECT_EQ(start.Sender, "alice");
  EXPECT_EQ(start.Recipient, "bob");
  EXPECT_EQ(start.SenderKeyID, sender.key_id);
  EXPECT_EQ(start.RecipientKeyID, recipient.key_id);
  auto created = parseRFC3339(start.CreatedAt);
  auto expires = parseRFC3339(start.ExpiresAt);
  ASSERT_TRUE(created && expires);
  // The last argument is a lifetime in days: 3 gives 259200 seconds between the two parsed times.
  EXPECT_EQ(*expires - *created, 3 * 86400);
  EXPECT_TRUE(start.Files.empty());
  EXPECT_TRUE(start.ManifestSignature.empty());
  ASSERT_EQ(made->transfer_key.size(), 32u);
  // Unwrapping mirrors the wrapping: the recipient's private key goes with the sender's public
  // key. The version, transfer ID and both names must be given again exactly as they were used for
  // wrapping.
  auto key = unwrapTransferKey(start.WrappedTransferKey, recipient.private_key, sender.public_key,
                               transferAAD("1", "stream_abc", "alice", "bob"));
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, made->transfer_key);

  // The signature covers the files the caller adds, and is the same on
  // every run over the same request.
  StreamStartRequest signed_start = start;
  signed_start.Files.push_back({"stream_abc-file-001", "a.txt", 5, 8 << 20, 1, "ab", "", false});
  ASSERT_TRUE(signStreamStart(signed_start, made->transfer_key));
  EXPECT_EQ(checkManifest(streamManifest(signed_start), signed_start.ManifestSignature,
                          made->transfer_key),
            ManifestCheck::kMatches);
  // The copy already holds the first signature, so an equal result also shows that an old
  // signature in the field does not feed into the new one.
  StreamStartRequest again = signed_start;
  ASSERT_TRUE(signStreamStart(again, made->transfer_key));
  EXPECT_EQ(again.ManifestSignature, signed_start.ManifestSignature);
}

TEST(NewStreamTransfer, FailuresAreNamed) {
  auto sender = generateIdentityKeyPair().value();
  auto recipient = generateIdentityKeyPair().value();
  TransferParties parties{"alice", sender.key_id,    sender.private_key,
                          "bob",   recipient.key_id, recipient.public_key};
  {
    // The block ends the failing random source's life before the next call, which needs working
    // randomness to get as far as wrapping.
    testing::FailingRandom broken;
    auto made = newStreamTransfer(parties, "stream_abc", 3);
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().text(), StartsWith("generate symmetric encryption key: "));
  }
  // Five bytes cannot be a public key, so a transfer key is generated but wrapping it fails.
  parties.recipient_public_key = Bytes(5, 1);
  auto made = newStreamTransfer(parties, "stream_abc", 3);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().text(), StartsWith("wrap transfer key: "));
}

}  // namespace
}  // namespace vrel
