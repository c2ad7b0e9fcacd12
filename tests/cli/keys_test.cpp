// Keys the relay gives: checked against their key IDs, pinned on first use,
// a changed key refused until the user forgets the pin.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/find_command.h"
#include "cli/keys_command.h"
#include "crypto/identity_keys.h"
#include "identity/known_keys.h"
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
  PublicIdentity answer;
  KeyRelay() {
    on(wire::Operation::FindVrelName,
       [this](const testing::ScriptedRequest&) { return testing::jsonReply(answer); });
  }
};

PublicIdentity identityOf(const std::string& name, const Bytes& public_key) {
  return {name, public_key, identityKeyID(public_key), "2026-01-01T00:00:00Z", true};
}

class KeysTest : public testing::VrelHomeTest {
 protected:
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

TEST_F(KeysTest, FirstKeyIsPinnedAndAChangedOneRefusedUntilForgotten) {
  const Bytes first = generateIdentityKeyPair()->public_key;
  const Bytes second = generateIdentityKeyPair()->public_key;
  relay_.answer = identityOf("Tamrine", first);
  ASSERT_TRUE(find("tamrine"));

  std::string out;
  ASSERT_TRUE(keys({}, &out));
  EXPECT_NE(out.find("tamrine"), std::string::npos) << out;
  EXPECT_NE(out.find(identityKeyID(first)), std::string::npos) << out;

  relay_.answer = identityOf("tamrine", second);
  auto changed = find("TAMRINE");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(),
            "the key of \"TAMRINE\" has changed: pinned " + identityKeyID(first) +
                ", the relay now gives " + identityKeyID(second) +
                "\nif \"TAMRINE\" really has a new key, run 'vrel keys forget TAMRINE' and try "
                "again");

  ASSERT_TRUE(keys({"forget", "Tamrine"}, &out));
  EXPECT_EQ(out, "Forgot the pinned key of Tamrine.\n");
  EXPECT_TRUE(find("tamrine"));
  auto pins = loadKnownKeys(local());
  ASSERT_TRUE(pins);
  ASSERT_EQ(pins->size(), 1u);
  EXPECT_EQ((*pins)[0].KeyID, identityKeyID(second));

  auto none = keys({"forget", "nobody"}, &out);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no pinned key for \"nobody\"");
  EXPECT_FALSE(keys({"forget"}, &out));
}

TEST_F(KeysTest, KeyThatDoesNotGiveItsIDIsRefusedAndNotPinned) {
  PublicIdentity lying = identityOf("maple", generateIdentityKeyPair()->public_key);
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
  EXPECT_TRUE(pins->empty());
}

TEST_F(KeysTest, AnswerForAnotherNameIsRefused) {
  relay_.answer = identityOf("mallory", generateIdentityKeyPair()->public_key);
  auto st = find("maple");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the relay answered for \"mallory\" when asked for \"maple\"");
}

TEST_F(KeysTest, OwnNamesAreCheckedAgainstTheIdentityStore) {
  auto mine = *generateIdentityKeyPair();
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

TEST_F(KeysTest, DataDirectoryOthersMayWriteIsRefused) {
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(home_.c_str(), 0770), 0);
  auto dir = LocalState(testing::userDirsOfProcess()).dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "data directory " + home_ +
                                    " is writable by other users; run 'chmod go-w " + home_ + "'");
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  EXPECT_TRUE(LocalState(testing::userDirsOfProcess()).dir());
}

}  // namespace
}  // namespace vrel
