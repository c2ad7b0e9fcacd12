// `vrel list` and `vrel get` against a scripted relay: the table layout,
// which errors are translated, and where each transfer ID is routed.
#include <ctime>

#include <gtest/gtest.h>

#include "account/account.h"
#include "identity/identity.h"
#include "receive/get.h"
#include "receive/list.h"
#include "storage/config.h"
#include "support/command.h"
#include "support/scripted_relay.h"
#include "support/vrel_home.h"

namespace vrel {
namespace {

using testing::captureStdout;
using testing::ScriptedRelay;

class ReceiveCommandTest : public testing::VrelHomeTest {
 protected:
  void SetUp() override {
    VrelHomeTest::SetUp();
    setenv("TZ", "UTC", 1);  // the expiry column is local time
    tzset();
    Account account;
    account.AccountCredential = "cred";
    ASSERT_TRUE(saveAccount(account).has_value());
    Identity bob;
    bob.Name = "bob";
    bob.KeyID = "k";
    bob.Active = true;
    ASSERT_TRUE(saveIdentities({bob}).has_value());
  }
  void pointAt(const std::string& url) {
    Config c = defaultConfig();
    c.ServerURL = url;
    c.DownloadDir = dir_.path() + "/downloads";
    ASSERT_TRUE(saveConfig(c).has_value());
  }
  Status run(Status (*handler)(CommandContext&, const std::vector<std::string>&),
             const std::vector<std::string>& args, std::string* out) {
    Status st;
    *out = captureStdout([&] { st = testing::runCommand(handler, args); });
    return st;
  }
};

TEST_F(ReceiveCommandTest, ListShowsBothGroupsInRelayOrder) {
  const std::string long_id(41, 'x');
  ScriptedRelay relay({
      {200, R"([{"transfer_id":")" + long_id + R"(","type":"mixed","sender":"Ünïcødé","file_count":2,)"
            R"("size_bytes":1536,"expires_at":"2025-03-01T12:00:00Z"},)"
            R"({"transfer_id":"b","type":"message","sender":"carol","size_bytes":1023,)"
            R"("expires_at":"2025-03-01"}])"},
      {200, R"([{"transfer_id":"stream_a","sender":"dave","type":"stream","file_count":1,)"
            R"("size_bytes":0,"expires_at":""}])"},
  });
  pointAt(relay.url());
  std::string out;
  auto st = run(runList, {}, &out);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(out,
            "Waiting transfers for bob\n\n"
            "ID                                       From             Type       Files    Size         Expires\n"
            "---------------------------------------- ---------------- ---------- -------- ------------ --------------------\n"
            "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx Ünïcødé          mixed      2        1.5 KB       2025-03-01 12:00\n"
            "b                                        carol            message    0        1023 B       2025-03-01\n"
            "stream_a                                 dave             stream     1        0 B          -\n");
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/transfers/list");
  EXPECT_EQ(reqs[0].body, R"({"account_credential":"cred","vrel_name":"bob"})");
  EXPECT_EQ(reqs[1].path, "/v1/transfers/stream/list");
}

TEST_F(ReceiveCommandTest, ListWithOnlyStreamsOrNothing) {
  ScriptedRelay relay({{200, "[]"}, {200, R"([{"transfer_id":"stream_z","sender":"d"}])"},
                       {200, "[]"}, {200, "[]"}});
  pointAt(relay.url());
  std::string out;
  ASSERT_TRUE(run(runList, {}, &out));
  EXPECT_TRUE(out.ends_with("--------------------\nstream_z                                 d"
                            "                           0        0 B          -\n"))
      << out;
  ASSERT_TRUE(run(runList, {}, &out));
  EXPECT_EQ(out, "No waiting transfers.\n");
}

TEST_F(ReceiveCommandTest, OnlyTheEnvelopeListIsTranslated) {
  const std::string gone = R"({"code":"transfer_not_found","message":"relay says gone"})";
  ScriptedRelay relay({{404, gone}, {200, "[]"}, {404, gone}, {200, "[]"}, {404, gone}});
  pointAt(relay.url());
  std::string out;
  auto st = run(runList, {}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "transfer was not found or has expired");
  st = run(runList, {}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "relay says gone");
  EXPECT_EQ(out, "");
  // get without an ID: the streaming list failure gains context.
  st = run(runGet, {}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "list streaming transfers: relay says gone");
}

TEST_F(ReceiveCommandTest, GetAllReportsEachFailureAndSucceeds) {
  ScriptedRelay relay({
      {200, R"([{"transfer_id":"env1"},{"transfer_id":"env2"}])"},
      {200, R"([{"transfer_id":"stream_s1"}])"},
      {404, R"({"code":"transfer_not_found"})"},
      {403, R"({"code":"account_disabled"})"},
      {500, R"({"code":"internal","message":"relay broke"})"},
  });
  pointAt(relay.url());
  std::string out;
  auto st = run(runGet, {}, &out);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(out.starts_with("Could not retrieve env1: transfer was not found or has expired\n"
                              "Could not retrieve env2: this Vrel account is disabled\n"))
      << out;
  EXPECT_NE(out.find("ERROR retrieving stream_s1: "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n\nRetrieved 0 of 3 waiting transfer(s).\n")) << out;
  auto reqs = relay.requests();
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(reqs[2].path, "/v1/transfers/get");
  EXPECT_EQ(reqs[2].body, R"({"account_credential":"cred","vrel_name":"bob","transfer_id":"env1"})");
  EXPECT_EQ(reqs[3].path, "/v1/transfers/get");
  EXPECT_EQ(reqs[4].path, "/v1/transfers/stream/get");
}

TEST_F(ReceiveCommandTest, StreamPrefixIsExact) {
  struct Case {
    std::string id;
    std::string path;
  };
  const Case cases[] = {
      {"stream_ab12", "/v1/transfers/stream/get"},
      {" stream_ab12 ", "/v1/transfers/stream/get"},
      {"Stream_ab12", "/v1/transfers/get"},
      {"stream", "/v1/transfers/get"},
  };
  for (const auto& c : cases) {
    ScriptedRelay relay({{404, R"({"code":"transfer_not_found"})"}});
    pointAt(relay.url());
    std::string out;
    auto st = run(runGet, {c.id}, &out);
    EXPECT_FALSE(st) << c.id;
    auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.id;
    EXPECT_EQ(reqs[0].path, c.path) << c.id;
  }
}

TEST_F(ReceiveCommandTest, GetArgumentErrorsMakeNoRequest) {
  ScriptedRelay relay({});
  pointAt(relay.url());
  std::string out;
  auto st = run(runGet, {"a", "b"}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "usage: vrel get [transfer-id]");
  st = run(runGet, {" \t "}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "transfer ID is required");
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(ReceiveCommandTest, GetWithNothingWaiting) {
  ScriptedRelay relay({{200, "[]"}, {200, "[]"}});
  pointAt(relay.url());
  std::string out;
  ASSERT_TRUE(run(runGet, {}, &out));
  EXPECT_EQ(out, "No waiting transfers.\n");
}

}  // namespace
}  // namespace vrel
