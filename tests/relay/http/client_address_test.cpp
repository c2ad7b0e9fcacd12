/*
 * Checks how a client's address is read from a forwarded header, turned into rate-limit keys and
 * written to the text log. The strings from limitKeys go straight into RateLimiter::allow, so an
 * IPv6 request has to pass under both its own address and its /64. An address thus needs one
 * canonical spelling, or the same client would be counted under several keys.
 */
#include "relay/http/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/http/access_log.h"
#include "relay/http/rate_limiter.h"

namespace vrel::relay {
namespace {

TEST(ClientAddressTest, ForwardedForIsAnAddressOrIgnored) {
  struct Case {
    const char* header;
    std::optional<std::string> client;
  };
  // The first entry of a list wins, a port and brackets come off, hex is lowercased and an
  // IPv4-mapped address becomes plain IPv4. Text after an address voids the whole value; it is not
  // cut down to the part that parses.
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {" 203.0.113.9 , 10.0.0.1", "203.0.113.9"},
      {"198.51.100.7:8080", "198.51.100.7"},
      {"2001:DB8::1", "2001:db8::1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"", std::nullopt},
      {"unknown", std::nullopt},
      {"203.0.113.9 - \"GET /forged\" 200", std::nullopt},
      {"203.0.113.9\n2026-01-01T00:00:00Z 1.2.3.4 Forged 200", std::nullopt},
      {"[2001:db8::1", std::nullopt},
      {"1.2.3.4:80:90", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(forwardedClient(c.header), c.client);
  }
  // Long values are no address, however they end.
  EXPECT_EQ(forwardedClient(std::string(16000, '1')), std::nullopt);
}

TEST(ClientAddressTest, IPv6CountsItsSlash64) {
  EXPECT_EQ(limitKeys("203.0.113.9"), std::vector<std::string>{"203.0.113.9"});
  // The comparison depends on order: the full address first, then its /64.
  EXPECT_EQ(limitKeys("2001:db8:1:2:aaaa::5"),
            (std::vector<std::string>{"2001:db8:1:2:aaaa::5", "2001:db8:1:2::/64"}));
  EXPECT_EQ(shareKey("2001:db8:1:2:aaaa::5"), "2001:db8:1:2::/64");
  EXPECT_EQ(shareKey("2001:db8:1:2::7"), shareKey("2001:db8:1:2:ffff::1"));
  EXPECT_NE(shareKey("2001:db8:1:2::7"), shareKey("2001:db8:1:3::7"));
  EXPECT_EQ(shareKey("198.51.100.7"), "198.51.100.7");
  EXPECT_EQ(canonicalAddress("::ffff:127.0.0.1"), "127.0.0.1");
}

// Rotating through the addresses of one /64 spends the /64's bucket; an
// address of another /64 has its own.
TEST(ClientAddressTest, AccountsPerSlash64) {
  RateLimiter limiter(0, 3);
  double wait = 0;
  int allowed = 0;
  for (int i = 1; i <= 10; ++i) {
    if (limiter.allow(limitKeys("2001:db8:1:2::" + std::to_string(i)), wait)) ++allowed;
  }
  EXPECT_EQ(allowed, 3);
  EXPECT_GT(wait, 0);
  EXPECT_TRUE(limiter.allow(limitKeys("2001:db8:1:3::1"), wait));
  // A refusal takes no token: the address's own bucket is untouched.
  RateLimiter both(0, 2);
  EXPECT_TRUE(both.allow(limitKeys("2001:db8::1"), wait));
  EXPECT_TRUE(both.allow(limitKeys("2001:db8::2"), wait));
  // The requests from ::1 and ::2 spent both tokens of 2001:db8::/64, so ::3 is refused on its
  // first try.
  EXPECT_FALSE(both.allow(limitKeys("2001:db8::3"), wait));
  // A single string asks for that one bucket alone, leaving the spent /64 out.
  EXPECT_TRUE(both.allow(std::string("2001:db8::3"), wait));
}

TEST(ClientAddressTest, TextLogQuotesAClientThatIsNoAddress) {
  AccessRecord r;
  r.Operation = "Health";
  r.Status = 200;
  r.Client = "2001:db8::1";
  EXPECT_NE(formatAccessLine(LogFormat::kText, r).find(" 2001:db8::1 Health 200 "),
            std::string::npos);
  r.Client = "1.2.3.4 Forged 200\nx";
  std::string line = formatAccessLine(LogFormat::kText, r);
  EXPECT_NE(line.find(R"( "1.2.3.4 Forged 200\nx" Health 200 )"), std::string::npos) << line;
  // The first line feed found is also the last character, so the record stays on one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
}  // namespace vrel::relay
