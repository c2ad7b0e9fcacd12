// The memory budget for bodies and answers: queued requests are granted in
// order as room frees up, and an answer charged past the limit holds later
// requests back until it is written.
#include "relay/http/body_budget.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vrel::relay {
namespace {

TEST(BodyBudgetTest, QueuedRequestsAreGrantedInOrderAsRoomFreesUp) {
  BodyBudget budget(100);
  std::vector<std::string> granted;
  std::uint64_t t1 = 0, t2 = 0, t3 = 0;
  EXPECT_EQ(budget.reserve(80, [] {}, t1), BodyBudget::Outcome::kReserved);
  EXPECT_EQ(budget.reserve(50, [&] { granted.push_back("big"); }, t2),
            BodyBudget::Outcome::kQueued);
  // Small enough to fit, but nobody overtakes a waiting request.
  EXPECT_EQ(budget.reserve(10, [&] { granted.push_back("small"); }, t3),
            BodyBudget::Outcome::kQueued);
  EXPECT_EQ(budget.reserve(101, [] {}, t1), BodyBudget::Outcome::kNever);

  budget.release(80);
  EXPECT_EQ(granted, (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(budget.used(), 60u);
}

TEST(BodyBudgetTest, AnAnswerChargedPastTheLimitHoldsLaterRequestsBack) {
  BodyBudget budget(100);
  std::uint64_t ticket = 0;
  bool granted = false;
  ASSERT_EQ(budget.reserve(30, [] {}, ticket), BodyBudget::Outcome::kReserved);
  // The request's body gives way to its answer, which is larger than the
  // whole budget.
  budget.resize(30, 150);
  EXPECT_EQ(budget.used(), 150u);
  EXPECT_EQ(budget.reserve(1, [&] { granted = true; }, ticket), BodyBudget::Outcome::kQueued);
  budget.resize(150, 40);  // a smaller true size frees room at once
  EXPECT_TRUE(granted);
  budget.release(40);
  EXPECT_EQ(budget.used(), 1u);
}

}  // namespace
}  // namespace vrel::relay
