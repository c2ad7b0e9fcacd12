// Keys the relay gives: checked against their key IDs, pinned on first use,
// a changed key refused until the user forgets the pin.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "base/text.h"
#include "cli/find_command.h"
#include "cli/keys_command.h"
#include "crypto/identity_keys.h"
#include "identity/known_keys.h"
#include "identity/safety_number.h"
#include "receive/list.h"
#include "storage/local_state.h"
#include "support/command.h"
#include "support/scripted_transport.h"
#include "support/vrel_home.h"

namespace vrel {
namespace {

using testing::captureStdout;
using testing::runCommand;

// Gives whatever key the test sets, as a lying relay may.
class KeyRelay : public testing::ScriptedTransport {
 public:
  // Read by the handler at the time of each request, so a test can change the key between two
  // lookups and play a relay that changes its mind.
  PublicIdentity answer;
  KeyRelay() {
    on(wire::Operation::FindVrelName,
       [this](const testing::ScriptedRequest&) { return testing::jsonReply(answer); });
  }
};

// The key ID is derived from the key, so the result is consistent by itself. A test that wants a
// mismatch has to overwrite KeyID afterwards.
PublicIdentity identityOf(const std::string& name, const Bytes& public_key) {
  return {name, public_key, identityKeyID(public_key), "2026-01-01T00:00:00Z", true};
}

class KeysTest : public testing::VrelHomeTest {
 protected:
  // The lookup is what pins a key here: a successful find leaves a pin in the local store that
  // keys and the later checks work on.
  Status find(const std::string& name, std::string* out = nullptr) {
    Status st;
    std::string printed = captureStdout([&] { st = runCommand(runFind, {name}, &relay_); });
    if (out != nullptr) *out = printed;
    return st;
  }
  Status keys(const std::vector<std::string>& args, std::string* out) {
    Status st;
    *out = captureStdout([&] { st = runCommand(runKeys, args, &relay_); });
    return st;
  }
  KeyRelay relay_;
};

// A fixture with one own name, vexlo, as the default, and tamrine's key
// pinned through a lookup.
class PairTest : public KeysTest {
 protected:
  // The order matters: the base prepares the home, the own identity is stored, the relay's answer
  // is set, and only then can the lookup pin the key.
  void SetUp() override {
    KeysTest::SetUp();
    mine_ = *generateIdentityKeyPair();
    theirs_ = generateIdentityKeyPair()->public_key;
    writeIdentities({{"vexlo", "2026-01-01T00:00:00Z", mine_.public_key, mine_.private_key,
                      mine_.key_id, true}});
    relay_.answer = identityOf("Tamrine", theirs_);
    ASSERT_TRUE(find("tamrine"));
  }
  // The 60 digits of the safety number without spaces, computed from the test's own copies of both
  // keys and not from what the command stored.
  std::string digits() const { return safetyNumber("vexlo", mine_.public_key, "tamrine", theirs_); }
  IdentityKeyPair mine_;
  Bytes theirs_;
};

TEST_F(KeysTest, FirstKeyIsPinnedAndAChangedOneRefusedUntilForgotten) {
  const Bytes first = generateIdentityKeyPair()->public_key;
  const Bytes second = generateIdentityKeyPair()->public_key;
  relay_.answer = identityOf("Tamrine", first);
  ASSERT_TRUE(find("tamrine"));

  std::string out;
  ASSERT_TRUE(keys({}, &out));
  EXPECT_NE(out.find("tamrine"), std::string::npos) << out;
  EXPECT_NE(out.find(identityKeyID(first)), std::string::npos) << out;

  // Same name, different key, and the name is looked up in another case below. That must meet the
  // existing pin rather than count as a new name.
  relay_.answer = identityOf("tamrine", second);
  auto changed = find("TAMRINE");
  ASSERT_FALSE(changed);
  // Both key IDs are shown, the pinned one first, and the name is repeated as the user typed it,
  // so the suggested commands can be run as printed.
  EXPECT_EQ(changed.error().text(),
            "the key of \"TAMRINE\" has changed: pinned " + identityKeyID(first) +
                ", the relay now gives " + identityKeyID(second) +
                "\ncompare the safety number ('vrel keys show \"TAMRINE\"') with \"TAMRINE\" "
                "before you forget the old key: if it still matches what they see, their key did "
                "not change\nif \"TAMRINE\" really has a new key, run 'vrel keys forget "
                "\"TAMRINE\"' and try again");

  ASSERT_TRUE(keys({"forget", "Tamrine"}, &out));
  EXPECT_EQ(out, "Forgot the pinned key of Tamrine.\n");
  EXPECT_TRUE(find("tamrine"));
  auto pins = loadKnownKeys(local());
  ASSERT_TRUE(pins);
  // One entry and not two: after forget, the second key is pinned as if on first use and the old
  // record is gone.
  ASSERT_EQ(pins->size(), 1u);
  EXPECT_EQ((*pins)[0].KeyID, identityKeyID(second));

  auto none = keys({"forget", "nobody"}, &out);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no pinned key for \"nobody\"");
  EXPECT_FALSE(keys({"forget"}, &out));
}

TEST_F(KeysTest, KeyThatDoesNotGiveItsIDIsRefusedAndNotPinned) {
  PublicIdentity lying = identityOf("maple", generateIdentityKeyPair()->public_key);
  // A well-formed ID, but of another key. Only deriving the ID again from the key can reveal the
  // mismatch.
  lying.KeyID = identityKeyID(generateIdentityKeyPair()->public_key);
  relay_.answer = lying;
  std::string out;
  auto st = find("maple", &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "the relay's key for \"maple\" does not match key ID " + lying.KeyID);
  EXPECT_EQ(out, "");
  auto pins = loadKnownKeys(local());
  ASSERT_TRUE(pins);
  // The check comes before pinning. Otherwise the bad key would become the one later answers are
  // compared with.
  EXPECT_TRUE(pins->empty());
}

TEST_F(KeysTest, AnswerForAnotherNameIsRefused) {
  // Key and ID fit together here, so the name alone causes the refusal. A difference in case is
  // not enough for it: Tamrine is accepted for tamrine elsewhere in these tests.
  relay_.answer = identityOf("mallory", generateIdentityKeyPair()->public_key);
  auto st = find("maple");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the relay answered for \"mallory\" when asked for \"maple\"");
}

TEST_F(KeysTest, OwnNamesAreCheckedAgainstTheIdentityStore) {
  auto mine = *generateIdentityKeyPair();
  // The name is in the identity store and nothing has been pinned for it, so the second lookup can
  // only be refused by comparison with the user's own key.
  writeIdentities(
      {{"vexlo", "2026-01-01T00:00:00Z", mine.public_key, mine.private_key, mine.key_id, true}});
  relay_.answer = identityOf("vexlo", mine.public_key);
  EXPECT_TRUE(find("vexlo"));
  relay_.answer = identityOf("vexlo", generateIdentityKeyPair()->public_key);
  auto st = find("vexlo");
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().text().starts_with("the key of \"vexlo\" has changed: pinned " + mine.key_id))
      << st.error().text();
}

TEST_F(PairTest, ShowPrintsTheSafetyNumberAndVerifyMarksTheKey) {
  // Twelve groups of five digits with single spaces, 71 characters. The first line of the output
  // takes 35 (six groups and five spaces), the space at index 35 is dropped, and the second line
  // starts at index 36.
  const std::string grouped = groupDigits(digits());
  std::string out;
  ASSERT_TRUE(keys({"show", " TAMRINE "}, &out));
  EXPECT_EQ(out, "Safety number of \"vexlo\" and \"tamrine\"\n\n  " + grouped.substr(0, 35) +
                     "\n  " + grouped.substr(36) + "\n\nYour key (\"vexlo\"): ID " + mine_.key_id +
                     ", fingerprint " + keyFingerprint(mine_.public_key) +
                     "\nKey of \"tamrine\": ID " + identityKeyID(theirs_) +
                     ", pinned, not verified\n\nCompare the digits with the ones \"tamrine\" "
                     "sees ('vrel keys show \"vexlo\"'), in person or on a call.\nIf they are "
                     "the same, run 'vrel keys verify \"tamrine\" <digits>'.\n");

  // Twelve groups as separate arguments, as typed without quotes.
  std::vector<std::string> args = {"verify", "tamrine"};
  // A group and its space take 6 characters, so i runs 0, 6, up to 66 and yields twelve arguments
  // of five digits.
  for (std::size_t i = 0; i < grouped.size(); i += 6) args.push_back(grouped.substr(i, 5));
  ASSERT_TRUE(keys(args, &out));
  EXPECT_EQ(out, "The key of \"tamrine\" (ID " + identityKeyID(theirs_) + ") is verified.\n");
  auto pin = findKnownKey(local(), "TAMRINE");
  // Two things are checked: that the store could be read and that it holds a pin for the name.
  // Both must hold before the double dereference below.
  ASSERT_TRUE(pin && *pin);
  EXPECT_TRUE((*pin)->Verified);
  // One argument with the spaces in it does the same.
  EXPECT_TRUE(keys({"verify", "tamrine", grouped}, &out));

  ASSERT_TRUE(keys({"show", "tamrine"}, &out));
  EXPECT_NE(out.find("Key of \"tamrine\": ID " + identityKeyID(theirs_) + ", verified\n"),
            std::string::npos)
      << out;
  // Once the key is verified, the invitation to compare digits must disappear.
  EXPECT_EQ(out.find("Compare the digits"), std::string::npos) << out;

  ASSERT_TRUE(keys({}, &out));
  // The padding repeats the list's column widths, 34 for the quoted name and 16 for the time. The
  // final "no" tells that this sender has not been seen signing.
  EXPECT_NE(out.find(padRight("\"tamrine\"", 34) + " " + identityKeyID(theirs_) + " " +
                     padRight(formatTransferExpiration((*pin)->FirstSeen), 16) + " verified no\n"),
            std::string::npos)
      << out;

  // A changed key of a verified name says so.
  relay_.answer = identityOf("tamrine", generateIdentityKeyPair()->public_key);
  auto changed = find("tamrine");
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().text().starts_with(
      "the key of \"tamrine\" has changed, and the old key was verified: pinned " +
      identityKeyID(theirs_)))
      << changed.error().text();
}

TEST_F(PairTest, WrongDigitsAreRefusedAndMarkNothing) {
  std::string wrong = digits();
  // Changes only the last of the 60 digits, and to a different one whatever it was: 0 becomes 1
  // and the rest become 0.
  wrong[59] = wrong[59] == '0' ? '1' : '0';
  const std::string mismatch =
      "the digits are not the safety number of \"vexlo\" and \"tamrine\"; the key of "
      "\"tamrine\" stays unverified\ncompare again with 'vrel keys show \"tamrine\"'; if the "
      "digits still differ, the key each of you has for the other is not the one the other holds";
  // The other side's half alone, a digit short, the right digits with a
  // stray character, and another key's number.
  const std::string cases[] = {
      wrong,
      digits().substr(0, 30),
      digits().substr(1),
      digits() + "x",
      safetyNumber("vexlo", generateIdentityKeyPair()->public_key, "tamrine", theirs_),
  };
  std::string out;
  // Every wrong input gives the same text, whether it is too short, too long or a full number for
  // other keys, so the message does not say how close it was.
  for (const std::string& typed : cases) {
    auto st = keys({"verify", "tamrine", typed}, &out);
    ASSERT_FALSE(st) << typed;
    EXPECT_EQ(st.error().text(), mismatch);
    EXPECT_EQ(out, "");
  }
  auto pin = findKnownKey(local(), "tamrine");
  ASSERT_TRUE(pin && *pin);
  // Checked after all the attempts, so no near miss may have marked the pin on the way.
  EXPECT_FALSE((*pin)->Verified);

  struct Refusal {
    std::vector<std::string> args;
    std::string text;
  };
  const std::string usage =
      "usage: vrel keys [show <vrelname> | verify <vrelname> <digits> | forget <vrelname>]";
  // The digits given for nobody are a valid number, which shows that the missing pin is reported
  // without regard to them. The name with an escape character is shown escaped, so the error
  // itself cannot drive the terminal.
  const Refusal refusals[] = {
      {{"show", "nobody"},
       "no pinned key for \"nobody\"\nlook it up first with 'vrel find \"nobody\"'"},
      {{"verify", "nobody", digits()},
       "no pinned key for \"nobody\"\nlook it up first with 'vrel find \"nobody\"'"},
      {{"show", "bad\x1b[0m"}, "invalid character '\\x1b' in Vrel name"},
      {{"show"}, usage},
      {{"verify", "tamrine"}, usage},
      {{"show", "tamrine", "extra"}, usage},
      {{"trust"}, usage},
  };
  for (const Refusal& r : refusals) {
    auto st = keys(r.args, &out);
    ASSERT_FALSE(st) << r.text;
    EXPECT_EQ(st.error().text(), r.text);
  }
}

TEST_F(KeysTest, HostileNamesFromTheRelayAreNeitherPinnedNorShown) {
  const Bytes key = generateIdentityKeyPair()->public_key;
  // Control sequences, a bidirectional override and a line break in the
  // name the relay reports for a lookup or a transfer's sender.
  const std::string hostile[] = {"ali\x1b[2Jce",
                                 "ali\xe2\x80\xae"
                                 "ce",
                                 "ali\nce", "\x1b]0;owned\x07"};
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    relay_.answer = identityOf(name, key);
    std::string out;
    // The answer also differs from the name asked for, yet the error is about the name itself. The
    // name is validated before it is compared with alice.
    auto st = find("alice", &out);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("refusing the Vrel name " + quote(name) +
                                              " from the relay: "))
        << st.error().text();
    EXPECT_EQ(out, "");
    // The same name is asked for and answered here, so a mismatch cannot be the cause and the
    // refusal must come from the validation, on the path used for a transfer's sender.
    EXPECT_FALSE(checkAndPinKey(local(), name, identityOf(name, key), KeyUse::kSender));
  }
  auto sender = checkAndPinKey(local(), hostile[0], identityOf(hostile[0], key), KeyUse::kSender);
  ASSERT_FALSE(sender);
  EXPECT_EQ(sender.error().text(),
            "refusing the Vrel name \"ali\\x1b[2Jce\" from the relay: invalid character "
            "'\\x1b' in Vrel name");
  auto pins = loadKnownKeys(local());
  ASSERT_TRUE(pins);
  EXPECT_TRUE(pins->empty());
}

TEST_F(PairTest, OnlyVerifiedNamesAreUsedUnderTrustVerified) {
  const PublicIdentity tamrine = identityOf("tamrine", theirs_);
  const PublicIdentity maple = identityOf("maple", generateIdentityKeyPair()->public_key);
  // Lookups, and either use under tofu, go through.
  EXPECT_TRUE(checkAndPinKey(local(), "tamrine", tamrine, KeyUse::kRecipient, TrustPolicy::kTofu));
  // The policy limits sending and receiving only. A lookup must still work under it, because
  // looking a name up is how its key gets pinned and can then be verified.
  EXPECT_TRUE(checkAndPinKey(local(), "tamrine", tamrine, KeyUse::kLookup, TrustPolicy::kVerified));

  struct Case {
    KeyUse use;
    const char* refusal;
  };
  const Case cases[] = {
      {KeyUse::kRecipient, "sends only to verified names"},
      {KeyUse::kSender, "receives only from verified names"},
  };
  // The first pass meets maple as a new name and pins it; the second finds that pin. An unverified
  // name is refused in both states.
  for (const Case& c : cases) {
    auto st = checkAndPinKey(local(), "maple", maple, c.use, TrustPolicy::kVerified);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              std::string("\"maple\" is not verified, and trust = verified ") + c.refusal +
                  "\ncompare the safety number ('vrel keys show \"maple\"') with \"maple\", "
                  "then run 'vrel keys verify \"maple\" <digits>'");
  }
  // A new name is pinned all the same, so its number can be compared.
  auto pin = findKnownKey(local(), "maple");
  // The refusal tells the user to compare safety numbers, which needs a pin, so refusing must not
  // stop the pinning.
  ASSERT_TRUE(pin && *pin);

  // Takes the key as well as the name, so that the mark applies to the key that was compared and
  // not to whichever one is pinned.
  ASSERT_TRUE(markKeyVerified(local(), "tamrine", theirs_));
  EXPECT_TRUE(
      checkAndPinKey(local(), "tamrine", tamrine, KeyUse::kRecipient, TrustPolicy::kVerified));
  EXPECT_TRUE(checkAndPinKey(local(), "tamrine", tamrine, KeyUse::kSender, TrustPolicy::kVerified));
  // The user's own names need no verifying.
  EXPECT_TRUE(checkAndPinKey(local(), "vexlo", identityOf("vexlo", mine_.public_key),
                             KeyUse::kSender, TrustPolicy::kVerified));
  // A verification is of one key.
  EXPECT_FALSE(markKeyVerified(local(), "maple", theirs_));
}

TEST_F(PairTest, SenderThatSignedOnceMustKeepSigning) {
  const std::string downgrade =
      "transfer 0123abcd from \"tamrine\" has no signed manifest, but \"tamrine\" signs its "
      "transfers";
  // Never seen signing: unsigned transfers go through (with the caller's
  // warning) and change nothing.
  EXPECT_TRUE(checkSenderSigning(local(), "tamrine", theirs_, false, "0123abcd"));
  // An accepted unsigned transfer must not set the flag, or the next unsigned one would be
  // refused.
  EXPECT_FALSE((*findKnownKey(local(), "tamrine"))->Signs);

  // One signed transfer sets Signs for good on this pin, and the differently cased name finds the
  // same record. From here on a missing manifest is an error, while signed transfers continue to
  // pass.
  ASSERT_TRUE(checkSenderSigning(local(), "TAMRINE", theirs_, true, "0123abcd"));
  EXPECT_TRUE((*findKnownKey(local(), "tamrine"))->Signs);
  auto st = checkSenderSigning(local(), "tamrine", theirs_, false, "0123abcd");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), downgrade);
  EXPECT_TRUE(checkSenderSigning(local(), "tamrine", theirs_, true, "0123abcd"));

  // Another key than the pinned one, an unknown name and the user's own
  // names are left alone.
  EXPECT_TRUE(checkSenderSigning(local(), "tamrine", mine_.public_key, false, "0123abcd"));
  // These two have no pin to hold a signing record: one name was never looked up and the other
  // belongs to the user. Both pass unsigned.
  EXPECT_TRUE(checkSenderSigning(local(), "nobody", theirs_, false, "0123abcd"));
  EXPECT_TRUE(checkSenderSigning(local(), "vexlo", mine_.public_key, false, "0123abcd"));

  std::string out;
  ASSERT_TRUE(keys({}, &out));
  EXPECT_NE(out.find(" pinned   yes\n"), std::string::npos) << out;

  // Forgetting the pin forgets that it signed.
  ASSERT_TRUE(keys({"forget", "tamrine"}, &out));
  // The new lookup pins the same key again, but in a new record with Signs false, so the unsigned
  // transfer below is accepted once more.
  ASSERT_TRUE(find("tamrine"));
  EXPECT_TRUE(checkSenderSigning(local(), "tamrine", theirs_, false, "0123abcd"));
}

TEST(KnownKeyRecord, FlagsAreLeftOutWhenFalse) {
  // The two flags are not given and stay false. The key bytes 1 and 2 are written in base64, which
  // gives the AQI= below.
  KnownKey k{"tamrine", "id", {1, 2}, "2026-01-01T00:00:00Z"};
  const std::string old_form =
      R"({"name":"tamrine","key_id":"id","public_key":"AQI=","first_seen":"2026-01-01T00:00:00Z"})";
  EXPECT_EQ(encodeJSON(k), old_form);
  k.Verified = k.Signs = true;
  // Dropping the last character removes the closing brace, so the two flags can be appended after
  // the old fields. This fixes their order and shows that the earlier part does not change.
  EXPECT_EQ(encodeJSON(k),
            old_form.substr(0, old_form.size() - 1) + R"(,"verified":true,"signs":true})");
  KnownKey read;
  // A record without the flags must still load, with both read as false.
  ASSERT_TRUE(decodeJSON(old_form, read));
  EXPECT_FALSE(read.Verified);
  EXPECT_FALSE(read.Signs);
}

TEST_F(KeysTest, DataDirectoryOthersMayWriteIsRefused) {
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  // The mode is set by chmod because the umask limits what mkdir grants, and the group write bit
  // of 0770 might be lost there.
  ASSERT_EQ(::chmod(home_.c_str(), 0770), 0);
  // Each check builds a new LocalState, so the second does not rest on anything the first one
  // found.
  auto dir = LocalState(testing::userDirsOfProcess()).dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "data directory " + home_ +
                                    " is writable by other users; run 'chmod go-w " + home_ + "'");
  // With 0755 others may read and enter the directory but not write to it, and that is accepted:
  // only the write bits lead to a refusal here.
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  EXPECT_TRUE(LocalState(testing::userDirsOfProcess()).dir());
}

}  // namespace
}  // namespace vrel
