// The built-in plans table, for display only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vrel {

struct PlanDefinition {
  std::string Name;
  std::string Price;
  std::int64_t MaxVrelNames = 0;
  std::int64_t MaxFileSizeBytes = 0;
  std::int64_t AnnualTransferBytes = 0;
  std::string NetworkClass;
  std::string DisplayNetwork;
};

inline constexpr char kPricingURL[] = "https://vrel.example/pricing";

// (key, plan) in display order: free, personal, pro, business.
const std::vector<std::pair<std::string, PlanDefinition>>& plansTable();
// Looks a plan up by its lower-case key; nullptr when unknown.
const PlanDefinition* findPlan(const std::string& key);

// Prints the price list to standard output.
void showPricing();

}  // namespace vrel
