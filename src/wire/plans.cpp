/*
 * Keeps the plan table as a compile-time array and lends it out: whole, by key, or its first row.
 * Nothing is copied, and the rows last as long as the program, so callers may hold on to what they
 * get.
 */
#include "wire/plans.h"

#include <array>

namespace vrel::wire {

namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kTiB = std::int64_t{1} << 40;

constexpr std::array<Plan, 4> kPlans{{
    {"free", "Free", "$0", 1, 10 * kMiB, 1 * kGiB, "free / 250 Mbps", "250 Mbps", false},
    {"personal", "Personal", "$19/year", 5, 100 * kMiB, 25 * kGiB, "paid / 1 Gbps", "1 Gbps fiber",
     true},
    {"pro", "Pro", "$49/year", 25, 5 * kGiB, 250 * kGiB, "paid / 1 Gbps", "1 Gbps fiber", true},
    {"business", "Business", "$150/year", 100, 500 * kGiB, 5 * kTiB, "paid / 1 Gbps",
     "1 Gbps fiber", true},
}};

}  // namespace

std::span<const Plan> plansTable() { return kPlans; }

const Plan* findPlan(std::string_view key) {
  for (const Plan& p : kPlans) {
    if (p.Key == key) return &p;
  }
  return nullptr;
}

// Picks by position, so the free plan must stay the first row.
const Plan& freePlan() { return kPlans[0]; }

}  // namespace vrel::wire
