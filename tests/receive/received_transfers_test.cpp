// The record of received transfers: what it keeps, for how long, and that
// reading it creates nothing.
#include "receive/received_transfers.h"

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/vrel_home.h"

namespace vrel {
namespace {

class ReceivedTransfersTest : public testing::VrelHomeTest {};

TEST_F(ReceivedTransfersTest, KeptAsLongAsARelayKeepsATransferThenPruned) {
  auto none = findReceivedTransfer(local(), "a");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(home_)) << "reading creates nothing";

  const std::int64_t now = std::time(nullptr);
  // Older than the longest lifetime of a transfer: pruned by the next write.
  ASSERT_TRUE(recordReceivedTransfer(local(), "old", false, now - kReceivedKeepSeconds - 1));
  ASSERT_TRUE(recordReceivedTransfer(local(), "kept", true, now - kReceivedKeepSeconds + 60));
  ASSERT_TRUE(recordReceivedTransfer(local(), "new", false, now - 5));
  ASSERT_TRUE(recordReceivedTransfer(local(), "new", false, now));  // renewed, not doubled
  auto all = loadReceivedTransfers(local());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].TransferID, "kept");
  EXPECT_TRUE((*all)[0].Deleted);
  EXPECT_EQ((*all)[1].TransferID, "new");
  EXPECT_FALSE((*all)[1].Deleted);
  EXPECT_EQ((*all)[1].At, formatRFC3339UTC(static_cast<std::time_t>(now)));
  EXPECT_GE(kReceivedKeepSeconds, (wire::kMaxTTLDays + 1) * std::int64_t{86400});
}

}  // namespace
}  // namespace vrel
