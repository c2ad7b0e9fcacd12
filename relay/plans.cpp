/*
 * Holds the plan limits as compile-time constants and finds a plan by its exact key; callers get
 * pointers and references into that static table, so they have nothing to free.
 */
#include "relay/plans.h"

#include <array>

namespace vrel::relay {

namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kTiB = std::int64_t{1} << 40;

constexpr std::array<Plan, 4> kPlans{{
    {"free", "Free", 1, 10 * kMiB, 1 * kGiB, "free / 250 Mbps", false},
    {"personal", "Personal", 5, 100 * kMiB, 25 * kGiB, "paid / 1 Gbps", true},
    {"pro", "Pro", 25, 5 * kGiB, 250 * kGiB, "paid / 1 Gbps", true},
    {"business", "Business", 100, 500 * kGiB, 5 * kTiB, "paid / 1 Gbps", true},
}};

}  // namespace

const Plan* findPlan(std::string_view key) {
  for (const Plan& p : kPlans) {
    if (p.Key == key) return &p;
  }
  return nullptr;
}

// Relies on the free plan staying first in kPlans.
const Plan& freePlan() { return kPlans[0]; }

}  // namespace vrel::relay
