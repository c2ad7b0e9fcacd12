/*
 * Checks how an expiry time is turned into local time, and what the list command settles without
 * asking the relay. The expected times depend on the zone of the process, so a scope guard sets TZ
 * for each formatting test and puts it back afterwards. The command tests pass a relay with
 * nothing scripted and then require that it saw no request.
 */
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "receive/list.h"
#include "support/command.h"
#include "support/scripted_transport.h"
#include "support/vrel_home.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;

// Runs the body with the local time zone set to a POSIX zone string.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied into a string before setenv runs, because the pointer from getenv may not survive a
    // change to the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatTransferExpiration, ShowsLocalMinutesOrTheTextAsReceived) {
  LocalZone zone("XXX-1");  // UTC+01:00, no daylight saving
  // An offset in the input is applied first: 12:00 at -05:00 is 17:00 UTC, shown as 18:00 here.
  // Text that is not a full, valid timestamp, such as February 30, comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", "-"},
      {"2025-03-01T12:00:00Z", "2025-03-01 13:00"},
      {"2025-03-01T12:00:59Z", "2025-03-01 13:00"},  // seconds are cut, not rounded
      {"2025-03-01T12:00:00.5-05:00", "2025-03-01 18:00"},
      {"2025-03-01T12:00:00+01:00", "2025-03-01 12:00"},
      {"2025-12-31T23:30:00Z", "2026-01-01 00:30"},
      {"2024-02-29T23:05:00.123456789Z", "2024-03-01 00:05"},
      {"2025-03-01", "2025-03-01"},
      {"2025-03-01T12:00Z", "2025-03-01T12:00Z"},
      {"2025-02-30T12:00:00Z", "2025-02-30T12:00:00Z"},
      {"soon", "soon"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(formatTransferExpiration(in), want) << in;
  }
}

TEST(FormatTransferExpiration, FollowsTheMachineZone) {
  // POSIX zone strings count hours west of Greenwich as positive, so +5 means five hours behind
  // UTC and 02:00 falls on the previous day.
  LocalZone zone("XXX+5");  // UTC-05:00
  EXPECT_EQ(formatTransferExpiration("2025-03-01T02:00:00Z"), "2025-02-28 21:00");
}

class RunList : public testing::VrelHomeTest {
 protected:
  testing::ScriptedTransport relay_;  // any call fails
};

TEST_F(RunList, ArgumentsAreRefusedBeforeAnythingIsRead) {
  auto st = testing::runCommand(runList, {"extra"}, &relay_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "usage: vrel list");
  EXPECT_FALSE(fs::exists(home_));
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(RunList, WithoutAccountPrintsTheHint) {
  Status st;
  std::string out = testing::captureStdout([&] { st = testing::runCommand(runList, {}, &relay_); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(relay_.requests().empty());
  EXPECT_EQ(out, "No Vrel account is configured.\n\nCreate one with:\n\n  vrel init <vrelname>\n");
}

}  // namespace
}  // namespace vrel
