// The memory budget for bodies and answers: requests hold what their bodies
// have brought, in steps; a step that would leave the requests in progress
// unable to finish waits; queued steps are granted in order as room frees
// up; and an answer charged past the limit holds later requests back until
// it is written.
#include "relay/http/body_budget.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vrel::relay {
namespace {

using Outcome = BodyBudget::Outcome;

TEST(BodyBudgetTest, ClaimsLargerThanTheBudgetAreRefused) {
  BodyBudget budget(100);
  EXPECT_FALSE(budget.open(101));
  EXPECT_TRUE(budget.open(100));
  EXPECT_EQ(budget.used(), 0u);
}

// Bodies that declared much but sent little hold only what they sent, so a
// new request is served at once beside them.
TEST(BodyBudgetTest, SlowBodiesHoldOnlyWhatTheyBrought) {
  BodyBudget budget(100);
  for (int i = 0; i < 3; ++i) {
    auto slow = budget.open(90);
    ASSERT_TRUE(slow);
    EXPECT_EQ(budget.grow(*slow, 5, [] {}), Outcome::kReserved);
  }
  auto probe = budget.open(10);
  ASSERT_TRUE(probe);
  EXPECT_EQ(budget.grow(*probe, 10, [] {}), Outcome::kReserved);
  EXPECT_EQ(budget.used(), 25u);
}

// A step that fits the limit but would leave no way to finish every body
// in progress waits until one finishes.
TEST(BodyBudgetTest, AStepThatCouldLeaveEveryBodyStuckWaits) {
  BodyBudget budget(100);
  auto a = budget.open(80);
  auto b = budget.open(80);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(budget.grow(*a, 50, [] {}), Outcome::kReserved);
  bool b_granted = false;
  // 90 of 100 would be held, with 30 and 40 still to come: neither could
  // finish.
  EXPECT_EQ(budget.grow(*b, 40, [&] { b_granted = true; }), Outcome::kQueued);
  EXPECT_EQ(budget.used(), 50u);
  // The first finishes its body and is handled.
  EXPECT_EQ(budget.grow(*a, 80, [] {}), Outcome::kReserved);
  EXPECT_FALSE(b_granted);
  budget.settle(*a, 10);  // its answer
  EXPECT_TRUE(b_granted);
  budget.close(*a);
  EXPECT_EQ(budget.used(), 40u);
  // A queued step withdrawn is not granted later.
  auto c = budget.open(100);
  bool c_granted = false;
  ASSERT_EQ(budget.grow(*c, 100, [&] { c_granted = true; }), Outcome::kQueued);
  EXPECT_TRUE(budget.cancel(*c));
  budget.close(*b);
  EXPECT_FALSE(c_granted);
  EXPECT_FALSE(budget.cancel(*c));
}

// New requests are granted in order: a small one does not overtake a large
// one that waits. A body part-way through may go ahead when its step fits.
TEST(BodyBudgetTest, QueuedRequestsAreGrantedInOrderAsRoomFreesUp) {
  BodyBudget budget(100);
  std::vector<std::string> granted;
  auto first = budget.open(80);
  auto going = budget.open(15);
  auto big = budget.open(50);
  auto small = budget.open(10);
  ASSERT_EQ(budget.grow(*first, 80, [] {}), Outcome::kReserved);
  ASSERT_EQ(budget.grow(*going, 5, [] {}), Outcome::kReserved);
  EXPECT_EQ(budget.grow(*big, 50, [&] { granted.push_back("big"); }), Outcome::kQueued);
  EXPECT_EQ(budget.grow(*small, 10, [&] { granted.push_back("small"); }), Outcome::kQueued);
  EXPECT_EQ(budget.grow(*going, 15, [&] { granted.push_back("going"); }), Outcome::kReserved);
  EXPECT_TRUE(granted.empty());

  budget.close(*first);
  EXPECT_EQ(granted, (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(budget.used(), 75u);
}

TEST(BodyBudgetTest, AnAnswerChargedPastTheLimitHoldsLaterRequestsBack) {
  BodyBudget budget(100);
  auto request = budget.open(30);
  ASSERT_TRUE(request);
  ASSERT_EQ(budget.grow(*request, 30, [] {}), Outcome::kReserved);
  // The request's body gives way to its answer, which is larger than the
  // whole budget.
  budget.settle(*request, 150);
  EXPECT_EQ(budget.used(), 150u);
  auto next = budget.open(1);
  bool granted = false;
  EXPECT_EQ(budget.grow(*next, 1, [&] { granted = true; }), Outcome::kQueued);
  budget.settle(*request, 40);  // a smaller true size frees room at once
  EXPECT_TRUE(granted);
  budget.close(*request);
  EXPECT_EQ(budget.used(), 1u);
}

}  // namespace
}  // namespace vrel::relay
