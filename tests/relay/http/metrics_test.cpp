/*
 * Renders Metrics to text and looks for whole lines in it, for request durations gathered per
 * operation and for a gauge passed in at render time.
 */
#include "relay/http/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vrel::relay {
namespace {

using ::testing::HasSubstr;

TEST(MetricsTest, DurationHistogramIsCumulativePerOperation) {
  Metrics m;
  // The two shortest times fall within 0.005, 0.2 first counts at 0.25 and 3.0 at 5. The 1000
  // seconds lie past the 300 bound, so they show only in +Inf, the count and the sum.
  for (double s : {0.001, 0.005, 0.2, 3.0, 1000.0}) m.countRequest("GetTransfer", 200, 10, 20, s);
  m.countRequest("Health", 200, 0, 15, 0.02);
  std::string out = m.render(Gauges{});
  EXPECT_THAT(out, HasSubstr("# TYPE vrel_relay_request_duration_seconds histogram\n"));
  auto bucket = [](const char* op, const char* le, int n) {
    // Doubled braces are fmt's escape for literal ones. The closing line feed keeps a count of 2
    // from matching 25.
    return fmt::format(
        "vrel_relay_request_duration_seconds_bucket{{operation=\"{}\",le=\"{}\"}} {}\n", op, le, n);
  };
  // A bound counts every observation at or below it.
  EXPECT_THAT(out, HasSubstr(bucket("GetTransfer", "0.005", 2)));
  EXPECT_THAT(out, HasSubstr(bucket("GetTransfer", "0.1", 2)));
  EXPECT_THAT(out, HasSubstr(bucket("GetTransfer", "0.25", 3)));
  EXPECT_THAT(out, HasSubstr(bucket("GetTransfer", "5", 4)));
  EXPECT_THAT(out, HasSubstr(bucket("GetTransfer", "300", 4)));
  EXPECT_THAT(out, HasSubstr(bucket("GetTransfer", "+Inf", 5)));
  EXPECT_THAT(
      out, HasSubstr("vrel_relay_request_duration_seconds_count{operation=\"GetTransfer\"} 5\n"));
  EXPECT_THAT(
      out,
      HasSubstr("vrel_relay_request_duration_seconds_sum{operation=\"GetTransfer\"} 1003.206\n"));
  // A bucket with nothing in it is still written, as 0.
  EXPECT_THAT(out, HasSubstr(bucket("Health", "0.01", 0)));
  EXPECT_THAT(out, HasSubstr(bucket("Health", "0.025", 1)));
  EXPECT_THAT(out,
              HasSubstr("vrel_relay_request_duration_seconds_count{operation=\"Health\"} 1\n"));
}

TEST(MetricsTest, StoredBytesAppearWhenTheStoreGivesThem) {
  Metrics m;
  Gauges g;
  // With StoredBytes unset the name is missing altogether, which differs from reporting 0.
  EXPECT_THAT(m.render(g), ::testing::Not(HasSubstr("vrel_relay_stored_bytes")));
  g.StoredBytes = 1234;
  EXPECT_THAT(m.render(g), HasSubstr("vrel_relay_stored_bytes 1234\n"));
}

}  // namespace
}  // namespace vrel::relay
