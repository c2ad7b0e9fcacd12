/*
 * Tests building a transfer envelope, restoring it as the recipient would, and checking its
 * required parts. Most cases call buildTransfer with one cached pair of identities, then unwrap
 * the transfer key, check the manifest signature or open payloads under associated data recomputed
 * from the envelope's own fields. Failure cases compare error texts, so they also fix the order of
 * the checks and of the random draws. The identity keys are shared by the whole process and have
 * to exist before a test makes the random source fail.
 */
#include "transfer/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "base/clock.h"
#include "crypto/compression.h"
#include "crypto/crypto_test_util.h"
#include "crypto/identity_keys.h"
#include "crypto/key_wrap.h"
#include "crypto/payload_cipher.h"
#include "support/test_support.h"
#include "transfer/manifest_signature.h"
#include "transfer/sealing.h"

namespace vrel {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::FailingRandom;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// Opening reports this one text whether the key, the associated data or the payload is the wrong
// one, so the tests compare it whole.
constexpr char kUnable[] = "unable to decrypt or authenticate Vrel payload";
constexpr std::int64_t kDay = 86400;

Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Since 7 and 13 share no factor, the text repeats every 13 characters: from 'a' it runs
// "ahbicjdkelfmg" and starts over. Long texts therefore compress well, while the content still
// varies from byte to byte.
std::string TextOf(std::size_t n, char seed = 'a') {
  std::string out(n, ' ');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 7 % 13));
  return out;
}

// The keys of alice (sender) and bob (recipient), made once.
const IdentityKeyPair& SenderKeys() {
  // The pair is generated on the first call and reused after that, so separate calls to Parties()
  // agree on the keys. That first call needs a working random source.
  static const IdentityKeyPair keys = generateIdentityKeyPair().value();
  return keys;
}
const IdentityKeyPair& RecipientKeys() {
  static const IdentityKeyPair keys = generateIdentityKeyPair().value();
  return keys;
}

// This is the sender's view: its own private key and the recipient's public key. Changing a name
// leaves the keys as they are, so the name checks can be tested alone.
TransferParties Parties(std::string sender = "alice", std::string recipient = "bob") {
  return {std::move(sender),    SenderKeys().key_id,    SenderKeys().private_key,
          std::move(recipient), RecipientKeys().key_id, RecipientKeys().public_key};
}

// Opens a copy of `payload` (opening uses the ciphertext up) with a
// one-off opener.
Result<Bytes> Open(SealedPayload payload, const Bytes& key, std::string_view aad) {
  PayloadOpener opener;
  auto opened = opener.open(payload, key, aad);
  if (!opened) return fail(opened.error());
  return Bytes(opened->begin(), opened->end());
}

// The data comes from the envelope's current fields, not from the values it was built with, so a
// decoded envelope is opened in the context it states itself.
std::string AADOf(const TransferEnvelope& e) {
  return transferAAD(e.Version, e.TransferID, e.Sender, e.Recipient);
}

// A time that does not parse records a failure and counts as 0, and the test goes on. The text is
// streamed so that the log shows which one it was.
std::int64_t Seconds(const std::string& rfc3339) {
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(0);
}

class TransferTest : public ::testing::Test {
 protected:
  // A name may contain a subdirectory, as in "sub/notes.txt", but the test has to create that
  // directory first.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_.file(name);
    testing::writeWholeFile(path, content);
    return path;
  }
  TempDir dir_;
};

TEST(TransferAAD, JoinsTheFourPartsWithBars) {
  EXPECT_EQ(transferAAD("1", "00ff", "alice", "Bob"), "1|00ff|alice|Bob");
  EXPECT_EQ(transferAAD("", "", "", ""), "|||");
}

TEST(NewTransferID, Is32LowerHexAndFresh) {
  // Duplicates collapse in the set, so 20 entries after 20 calls mean that no ID was repeated.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto id = newTransferID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 20u);
  // Declared after the loop because it breaks the random source for the rest of its scope; the
  // successful draws have to come first.
  FailingRandom broken;
  auto id = newTransferID();
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().text(), StartsWith("generate transfer ID: "));
}

TEST_F(TransferTest, TypeFollowsContent) {
  std::string file = Write("a.txt", "file body");
  struct Case {
    std::string message;
    std::vector<std::string> files;
    const char* type;
    // An absent part has to be missing from the JSON altogether, not written as an empty member,
    // hence the search for the quoted name with its colon.
    bool has_message_member, has_files_member;
  };
  const Case cases[] = {
      {"hello", {}, "message", true, false},
      {"", {file}, "file", false, true},
      {"hello", {file}, "mixed", true, true},
      {" ", {}, "message", true, false},  // texts are used as passed
  };
  for (const auto& tc : cases) {
    // A time-to-live of zero asks for the default lifetime, so these cases do not depend on the
    // bounds.
    auto built = buildTransfer(Parties(), tc.message, tc.files, seconds(0));
    ASSERT_TRUE(built) << built.error().text();
    const TransferEnvelope& e = built->envelope;
    EXPECT_EQ(e.Type, tc.type);
    EXPECT_EQ(e.Version, "1");
    EXPECT_EQ(e.Sender, "alice");
    EXPECT_EQ(e.Recipient, "bob");
    EXPECT_EQ(built->transfer_key.size(), 32u);
    std::string json = encodeJSON(e);
    EXPECT_EQ(json.find("\"message\":") != std::string::npos, tc.has_message_member) << json;
    EXPECT_EQ(json.find("\"files\":") != std::string::npos, tc.has_files_member) << json;
    // Ready to send: the key wrapped for bob, both key IDs, a signature
    // over the manifest.
    for (const char* member :
         {"wrapped_transfer_key", "sender_key_id", "recipient_key_id", "signature"}) {
      EXPECT_NE(json.find(member), std::string::npos) << member;
    }
    EXPECT_EQ(e.SenderKeyID, SenderKeys().key_id);
    EXPECT_EQ(e.RecipientKeyID, RecipientKeys().key_id);
    // Unwraps as bob would, with his private key and alice's public key. The manifest is then
    // checked under the unwrapped key, which shows that a recipient can verify it with nothing but
    // the envelope and the identity keys.
    auto key = unwrapTransferKey(*e.WrappedTransferKey, RecipientKeys().private_key,
                                 SenderKeys().public_key, AADOf(e));
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(*key, built->transfer_key);
    EXPECT_EQ(checkManifest(envelopeManifest(e), e.Signature, *key), ManifestCheck::kMatches);
    EXPECT_TRUE(validateTransferEnvelope(e));
  }
}

TEST_F(TransferTest, RequiredPartsInOrder) {
  std::string file = Write("a.txt", "x");
  struct Case {
    std::string sender, recipient, message;
    std::vector<std::string> files;
    const char* error;
  };
  // The first row lacks every part and still reports the sender, which fixes the order. The second
  // has content and a recipient, so the sender alone is at fault.
  const Case cases[] = {
      {"", "", "", {}, "sender is required"},
      {"", "bob", "hi", {file}, "sender is required"},
      {"alice", "", "", {}, "recipient is required"},
      {"alice", "bob", "", {}, "transfer must contain a message or file"},
  };
  for (const auto& tc : cases) {
    // Checked before the time-to-live, which is out of range here too.
    auto built = buildTransfer(Parties(tc.sender, tc.recipient), tc.message, tc.files, hours(1));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(), tc.error);
  }
}

// Zero and negative values give the default of 15 days; other values have to lie between 1 and 30
// days, both ends included.
TEST(BuildTransfer, TimeToLiveBounds) {
  struct Case {
    seconds ttl;
    std::int64_t lifetime;  // -1: refused
  };
  // The rows sit right at the edges: 24 hours is accepted and one second less is refused, 30 days
  // is accepted and one second more is refused. 36 hours has to give 129600 seconds, so a lifetime
  // is not rounded to whole days.
  const Case cases[] = {
      {seconds(0), 15 * kDay},
      {seconds(-5), 15 * kDay},
      {hours(24), kDay},
      {hours(36), kDay + kDay / 2},
      {hours(24 * 30), 30 * kDay},
      {hours(24 * 30) + seconds(1), -1},
      {hours(23), -1},
      {hours(24) - seconds(1), -1},
      {seconds(1), -1},
      {hours(24 * 365), -1},
  };
  for (const auto& tc : cases) {
    auto built = buildTransfer(Parties(), "hi", {}, tc.ttl);
    if (tc.lifetime < 0) {
      ASSERT_FALSE(built) << tc.ttl.count();
      EXPECT_EQ(built.error().text(), "transfer TTL must be between 1 and 30 days");
      continue;
    }
    ASSERT_TRUE(built) << tc.ttl.count() << ": " << built.error().text();
    const TransferEnvelope& e = built->envelope;
    // Subtracting the two stamps keeps the current time out of the comparison, so a slow run
    // cannot change the result.
    EXPECT_EQ(Seconds(e.ExpiresAt) - Seconds(e.CreatedAt), tc.lifetime) << tc.ttl.count();
  }
}

TEST(BuildTransfer, TimesAreWholeSecondsInUTC) {
  const char* saved = std::getenv("TZ");
  // Copied into a string because the setenv below may invalidate the pointer. The pointer itself
  // is used later only to tell whether TZ was set.
  std::string saved_tz = saved ? saved : "";
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30: a local time would show
  tzset();
  // The clock is read on both sides of the build, so the creation time has a lower and an upper
  // bound however long the build takes.
  auto before = std::time(nullptr);
  auto built = buildTransfer(Parties(), "hi", {}, hours(48));
  auto after = std::time(nullptr);
  // TZ is put back before the first ASSERT, because a fatal failure returns from the test at once
  // and would leave the changed zone to later tests.
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(built);
  const std::regex form("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z");
  const TransferEnvelope& e = built->envelope;
  EXPECT_TRUE(std::regex_match(e.CreatedAt, form)) << e.CreatedAt;
  EXPECT_TRUE(std::regex_match(e.ExpiresAt, form)) << e.ExpiresAt;
  EXPECT_GE(Seconds(e.CreatedAt), before);
  // A local time written with a Z would lie 19800 seconds ahead and exceed this bound.
  EXPECT_LE(Seconds(e.CreatedAt), after);
  EXPECT_EQ(Seconds(e.ExpiresAt) - Seconds(e.CreatedAt), 2 * kDay);
}

TEST_F(TransferTest, EveryEnvelopeIsFresh) {
  std::string file = Write("a.txt", TextOf(1000));
  // Both builds get the same input, so whatever differs between them has to come from the random
  // source.
  auto a = buildTransfer(Parties(), "same", {file}, seconds(0));
  auto b = buildTransfer(Parties(), "same", {file}, seconds(0));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(a->envelope.TransferID, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a->envelope.TransferID, b->envelope.TransferID);
  EXPECT_NE(a->transfer_key, b->transfer_key);
  EXPECT_NE(a->envelope.Message->Nonce, b->envelope.Message->Nonce);
  EXPECT_NE(a->envelope.Files[0].Payload.Nonce, b->envelope.Files[0].Payload.Nonce);
  // One key, but a fresh nonce for every payload inside one envelope.
  EXPECT_NE(a->envelope.Message->Nonce, a->envelope.Files[0].Payload.Nonce);
}

TEST_F(TransferTest, FilesKeepBaseNamesAndOrder) {
  // Two files with the same base name need separate directories. The envelope keeps both as
  // "notes.txt" and tells them apart by position, with the empty file between them to show that
  // nothing is reordered or skipped.
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_.file("other").c_str(), 0700), 0);
  std::string empty = Write("empty.bin", "");
  std::string first = Write("sub/notes.txt", TextOf(5000, 'a'));
  std::string second = Write("other/notes.txt", "short");
  auto built = buildTransfer(Parties(), "", {first, empty, second}, seconds(0));
  ASSERT_TRUE(built) << built.error().text();
  const auto& files = built->envelope.Files;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].FileName, "notes.txt");
  EXPECT_EQ(files[1].FileName, "empty.bin");
  EXPECT_EQ(files[2].FileName, "notes.txt");
  // 5000 characters of a 13-character pattern shrink under gzip. OriginalSize stays the size
  // before compression, while StoredSize counts the ciphertext with its tag.
  EXPECT_EQ(files[0].Payload.Compression, "gzip");
  EXPECT_EQ(files[0].Payload.OriginalSize, 5000);
  EXPECT_EQ(files[0].Payload.StoredSize,
            static_cast<std::int64_t>(files[0].Payload.CipherText.size()));
  // An empty file: nothing to compress, only the tag is stored.
  EXPECT_EQ(files[1].Payload.Compression, "none");
  EXPECT_EQ(files[1].Payload.Encryption, "aes-256-gcm");
  EXPECT_EQ(files[1].Payload.OriginalSize, 0);
  EXPECT_EQ(files[1].Payload.StoredSize, 16);
  // Five bytes cannot gain from gzip, whose header and trailer alone take 18 bytes, so the text is
  // stored plain: 5 bytes and a 16-byte tag make 21.
  EXPECT_EQ(files[2].Payload.Compression, "none");
  EXPECT_EQ(files[2].Payload.StoredSize, 5 + 16);

  const std::string aad = AADOf(built->envelope);
  const std::string want[] = {TextOf(5000, 'a'), "", "short"};
  // All three payloads open under one key and one associated data. The order of the restored
  // contents has to match the order of the paths passed in, which the two equal names could not
  // show.
  for (std::size_t i = 0; i < 3; ++i) {
    auto back = Open(files[i].Payload, built->transfer_key, aad);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, AsBytes(want[i]));
  }
}

TEST_F(TransferTest, FileReadingFollowsLinksAndRefusesDirectories) {
  std::string target = Write("target.txt", "through a link");
  ASSERT_EQ(symlink(target.c_str(), dir_.file("link.txt").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.file("folder").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir_.file("folder").c_str(), dir_.file("folder-link").c_str()), 0);
  // The target is never created, so the link exists but opening it fails like a missing file.
  ASSERT_EQ(symlink(dir_.file("gone").c_str(), dir_.file("dangling").c_str()), 0);

  auto linked = buildTransfer(Parties(), "", {dir_.file("link.txt")}, seconds(0));
  ASSERT_TRUE(linked) << linked.error().text();
  ASSERT_EQ(linked->envelope.Files.size(), 1u);
  // The name comes from the path as given, not from the link's target, while the content below is
  // the target's.
  EXPECT_EQ(linked->envelope.Files[0].FileName, "link.txt");
  auto back =
      Open(linked->envelope.Files[0].Payload, linked->transfer_key, AADOf(linked->envelope));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, AsBytes("through a link"));

  struct Case {
    std::string path;
    std::string prefix;
    // When false, only the start is compared, because the text ends in the reason for the failure,
    // which comes from the system.
    bool exact;
  };
  const Case cases[] = {
      {dir_.file("folder"), "\"" + dir_.file("folder") + "\" is a directory, not a file", true},
      {dir_.file("folder-link"), "\"" + dir_.file("folder-link") + "\" is a directory, not a file",
       true},
      {dir_.file("missing.txt"), "open file \"" + dir_.file("missing.txt") + "\": ", false},
      {dir_.file("dangling"), "open file \"" + dir_.file("dangling") + "\": ", false},
      // Opens and stats as a regular file, but cannot be read at offset 0.
      {"/proc/self/mem", "read file \"/proc/self/mem\": ", false},
  };
  for (const auto& tc : cases) {
    // No envelope is built around it.
    auto built = buildTransfer(Parties(), "hi", {tc.path}, seconds(0));
    // The message "hi" would make a valid transfer by itself. An unreadable file still has to fail
    // the whole build instead of being left out.
    ASSERT_FALSE(built) << tc.path;
    if (tc.exact) {
      EXPECT_EQ(built.error().text(), tc.prefix);
    } else {
      EXPECT_THAT(built.error().text(), StartsWith(tc.prefix));
    }
  }
  // The error still answers isNotFound() after the path has been added to its text, so callers
  // need not parse the message.
  EXPECT_TRUE(
      buildTransfer(Parties(), "", {dir_.file("missing.txt")}, seconds(0)).error().isNotFound());
}

TEST_F(TransferTest, PreparationFailuresAreNamed) {
  std::string file = Write("doc.txt", TextOf(3000));
  failNextGzipStepForTesting(GzipStep::kCreate);
  auto m = buildTransfer(Parties(), TextOf(3000), {}, seconds(0));
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().text(), StartsWith("prepare message: create gzip compressor: "));

  // Armed again for the file, since the earlier call covers just the next such step and the
  // message build is expected to have used it up.
  failNextGzipStepForTesting(GzipStep::kCreate);
  auto f = buildTransfer(Parties(), "", {file}, seconds(0));
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().text(),
              StartsWith("prepare file \"" + file + "\": create gzip compressor: "));

  // A recipient key the transfer key cannot be wrapped for.
  TransferParties broken = Parties();
  // Five bytes cannot be a usable public key. The message and the transfer key are fine, so the
  // build gets as far as the wrapping step before it fails.
  broken.recipient_public_key = Bytes(5, 1);
  auto w = buildTransfer(broken, "hi", {}, seconds(0));
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().text(), StartsWith("wrap transfer key: "));
}

// The number given to FailingRandom is how many draws succeed before the source fails. Building
// draws for the transfer ID, the transfer key, the message nonce and then the key wrapping, so 0,
// 1, 2 and 3 each stop it one step later. A new draw in between, or another order, shifts the
// expected texts. Each block ends the life of its source before the next one starts.
TEST(BuildTransfer, RandomSourceFailuresKeepTheirTexts) {
  (void)Parties();  // the test keys are made before the random source fails
  {
    FailingRandom broken;
    auto built = buildTransfer(Parties(), "hi", {}, seconds(0));
    ASSERT_FALSE(built);
    EXPECT_THAT(built.error().text(), StartsWith("generate transfer ID: "));
  }
  {
    FailingRandom after_id(1);
    auto built = buildTransfer(Parties(), "hi", {}, seconds(0));
    ASSERT_FALSE(built);
    EXPECT_THAT(built.error().text(), StartsWith("generate symmetric encryption key: "));
  }
  {
    FailingRandom after_key(2);
    auto built = buildTransfer(Parties(), "hi", {}, seconds(0));
    ASSERT_FALSE(built);
    EXPECT_THAT(built.error().text(), StartsWith("prepare message: generate encryption nonce: "));
  }
  {
    FailingRandom after_message(3);
    auto built = buildTransfer(Parties(), "hi", {}, seconds(0));
    ASSERT_FALSE(built);
    EXPECT_THAT(built.error().text(), StartsWith("wrap transfer key: "));
  }
}

// An envelope made here travels as JSON and restores only with the right
// keys and associated data.
TEST_F(TransferTest, EnvelopeRestoresOnlyInItsOwnContext) {
  const IdentityKeyPair* sender = &SenderKeys();
  const IdentityKeyPair* recipient = &RecipientKeys();
  // A third key pair, valid in itself but belonging to neither party, so that the failures below
  // come from whose key it is and not from its form.
  auto stranger = generateIdentityKeyPair();
  ASSERT_TRUE(stranger);
  const std::string message = "meet at noon\n" + TextOf(2000);
  const std::string content = TextOf(70000, 'k');
  std::string file = Write("plan.txt", content);

  auto built = buildTransfer(Parties(), message, {file}, hours(48));
  ASSERT_TRUE(built) << built.error().text();
  const TransferEnvelope& sent = built->envelope;
  const std::string aad = AADOf(sent);

  // From here on the decoded copy is used, so a field lost or changed in the JSON shows up as a
  // failed unwrap or open.
  TransferEnvelope got;
  ASSERT_TRUE(decodeJSON(encodeJSON(sent), got));
  ASSERT_TRUE(validateTransferEnvelope(got));
  const std::string got_aad = AADOf(got);
  ASSERT_EQ(got_aad, aad);
  auto key = unwrapTransferKey(*got.WrappedTransferKey, recipient->private_key, sender->public_key,
                               got_aad);
  ASSERT_TRUE(key) << key.error().text();
  auto msg = Open(*got.Message, *key, got_aad);
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(*msg, AsBytes(message));
  auto body = Open(got.Files[0].Payload, *key, got_aad);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, AsBytes(content));
  // The file name plays no part in restoring.
  got.Files[0].FileName = "renamed";
  EXPECT_TRUE(Open(got.Files[0].Payload, *key, got_aad));

  // Wrong keys for the wrapped key.
  EXPECT_EQ(
      unwrapTransferKey(*got.WrappedTransferKey, stranger->private_key, sender->public_key, got_aad)
          .error()
          .text(),
      "unable to unwrap transfer key");
  // The recipient's key is right this time and the sender's is wrong. Wrapping binds both parties,
  // so a recipient cannot unwrap a key while taking it to be from somebody else. The text is the
  // same for either wrong key.
  EXPECT_EQ(unwrapTransferKey(*got.WrappedTransferKey, recipient->private_key, stranger->public_key,
                              got_aad)
                .error()
                .text(),
            "unable to unwrap transfer key");

  // Any altered routing field changes the associated data.
  const std::string other_id(32, '0');
  // Each row changes one part of the associated data, except the last, which swaps the two names:
  // "1|id|bob|alice" in place of "1|id|alice|bob". A transfer therefore cannot be turned round and
  // passed off as one going the other way.
  const std::string altered[] = {
      transferAAD("2", got.TransferID, got.Sender, got.Recipient),
      transferAAD(got.Version, other_id, got.Sender, got.Recipient),
      transferAAD(got.Version, got.TransferID, "mallory", got.Recipient),
      transferAAD(got.Version, got.TransferID, got.Sender, "eve"),
      transferAAD(got.Version, got.TransferID, got.Recipient, got.Sender),
  };
  // Message, file and wrapped key are each tried against every altered context, since each of them
  // is authenticated separately.
  for (const auto& bad : altered) {
    auto m = Open(*got.Message, *key, bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().text(), kUnable);
    auto f = Open(got.Files[0].Payload, *key, bad);
    ASSERT_FALSE(f) << bad;
    EXPECT_EQ(f.error().text(), kUnable);
    auto k =
        unwrapTransferKey(*got.WrappedTransferKey, recipient->private_key, sender->public_key, bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().text(), "unable to unwrap transfer key");
  }
  // Right context, wrong transfer key.
  auto m = Open(*got.Message, Bytes(32, 0), got_aad);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), kUnable);
  // A payload moved in from another envelope.
  auto other = buildTransfer(Parties(), "other", {}, seconds(0));
  ASSERT_TRUE(other);
  auto moved = Open(*other->envelope.Message, *key, got_aad);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), kUnable);
}

TEST(ValidateTransferEnvelope, FirstMissingPartDecides) {
  TransferPayload msg;
  TransferFile file;
  // The payload and file are left blank, because these cases turn on whether parts are present and
  // not on what they hold. The last argument is the number of blank files to add.
  auto make = [&](std::string version, std::string id, std::string sender, std::string recipient,
                  std::string type, bool with_message, int files) {
    TransferEnvelope e;
    e.Version = std::move(version);
    e.TransferID = std::move(id);
    e.Sender = std::move(sender);
    e.Recipient = std::move(recipient);
    e.Type = std::move(type);
    if (with_message) e.Message = msg;
    e.Files.assign(static_cast<std::size_t>(files), file);
    return e;
  };
  struct Case {
    TransferEnvelope envelope;
    const char* error;  // nullptr: valid
  };
  // Rows that lack several parts fix the order of the checks: with only the version set, the
  // missing ID is reported before the names and the type. "Message" is refused because types are
  // compared with case.
  const Case cases[] = {
      {TransferEnvelope{}, "transfer version is missing"},
      {make("", "id", "a", "b", "message", true, 0), "transfer version is missing"},
      {make("1", "", "", "", "", false, 0), "transfer ID is missing"},
      {make("1", "id", "", "b", "message", true, 0), "transfer sender is missing"},
      {make("1", "id", "a", "", "message", true, 0), "transfer recipient is missing"},
      {make("1", "id", "a", "b", "file", false, 0), "file transfer contains no files"},
      {make("1", "id", "a", "b", "file", true, 0), "file transfer contains no files"},
      {make("1", "id", "a", "b", "mixed", true, 0),
       "mixed transfer must contain a message and files"},
      {make("1", "id", "a", "b", "mixed", false, 2),
       "mixed transfer must contain a message and files"},
      {make("1", "id", "a", "b", "message", false, 1), "message transfer contains no message"},
      {make("1", "id", "a", "b", "Message", true, 0), "unsupported transfer type \"Message\""},
      {make("1", "id", "a", "b", "", true, 1), "unsupported transfer type \"\""},
      {make("1", "id", "a", "b", "stream", true, 1), "unsupported transfer type \"stream\""},
      // Extra content is not refused; the version is not compared with "1".
      {make("1", "id", "a", "b", "file", true, 1), nullptr},
      {make("1", "id", "a", "b", "message", true, 2), nullptr},
      {make("7", "id", "a", "b", "mixed", true, 1), nullptr},
  };
  for (const auto& tc : cases) {
    auto st = validateTransferEnvelope(tc.envelope);
    if (tc.error == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st) << tc.error;
      EXPECT_EQ(st.error().text(), tc.error);
    }
  }
}

}  // namespace
}  // namespace vrel
