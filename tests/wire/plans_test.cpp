/*
 * Pins the plan table that callers reach in three ways: plansTable for the whole list, freePlan
 * for its first entry and findPlan by key. Order, prices, limits and display texts are compared
 * literally, so a change to a plan must be made here too.
 */
#include <gtest/gtest.h>

#include "wire/plans.h"

namespace vrel::wire {
namespace {

TEST(Plans, TableInDisplayOrder) {
  auto table = plansTable();
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].Key, "free");
  EXPECT_EQ(table[1].Key, "personal");
  EXPECT_EQ(table[2].Key, "pro");
  EXPECT_EQ(table[3].Key, "business");
  // Comparing addresses shows that freePlan returns the table's own entry and not a copy.
  EXPECT_EQ(&freePlan(), &table[0]);
  EXPECT_FALSE(table[0].Paid);
  EXPECT_TRUE(table[1].Paid && table[2].Paid && table[3].Paid);
}

TEST(Plans, Limits) {
  const struct {
    const char* key;
    const char* name;
    const char* price;
    // Byte limits are powers of two: 10485760 is 10 MiB, and 5497558138880 is 5 TiB, far past what
    // 32 bits hold.
    std::int64_t names, file, annual;
    const char* network_class;
    const char* display;
  } cases[] = {
      {"free", "Free", "$0", 1, 10485760, 1073741824, "free / 250 Mbps", "250 Mbps"},
      {"personal", "Personal", "$19/year", 5, 104857600, 26843545600, "paid / 1 Gbps",
       "1 Gbps fiber"},
      {"pro", "Pro", "$49/year", 25, 5368709120, 268435456000, "paid / 1 Gbps", "1 Gbps fiber"},
      {"business", "Business", "$150/year", 100, 536870912000, 5497558138880, "paid / 1 Gbps",
       "1 Gbps fiber"},
  };
  for (const auto& c : cases) {
    const Plan* p = findPlan(c.key);
    ASSERT_NE(p, nullptr) << c.key;
    EXPECT_EQ(p->Name, c.name);
    EXPECT_EQ(p->Price, c.price);
    EXPECT_EQ(p->MaxVrelNames, c.names);
    EXPECT_EQ(p->MaxFileSizeBytes, c.file);
    EXPECT_EQ(p->AnnualTransferBytes, c.annual);
    EXPECT_EQ(p->NetworkClass, c.network_class);
    EXPECT_EQ(p->DisplayNetwork, c.display);
  }
  EXPECT_EQ(findPlan("Free"), nullptr);  // keys are lower-case
  EXPECT_EQ(findPlan("enterprise"), nullptr);
  // An empty key does not fall back to the free plan; callers must handle the null result.
  EXPECT_EQ(findPlan(""), nullptr);
}

}  // namespace
}  // namespace vrel::wire
