/*
 * Holds the plans as one constant table and prints it as aligned text. Lookup and price list both
 * read that table, so a plan added there appears in both, in table order.
 */
#include "account/plans.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vrel {
namespace {

// The 64-bit type comes before the shift because 1 << 40 does not fit a 32-bit int.
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kTiB = std::int64_t{1} << 40;

// "%-10s %-10s %-14s %-10s %-14s %s\n": padded on the right, never cut.
void PrintRow(std::string_view plan, std::string_view max_file, std::string_view annual,
              std::string_view names, std::string_view network, std::string_view price) {
  // A cell wider than its column pushes the rest of its row to the right. The price comes last and
  // needs no padding.
  fmt::print("{} {} {} {} {} {}\n", padRight(plan, 10), padRight(max_file, 10),
             padRight(annual, 14), padRight(names, 10), padRight(network, 14), price);
}

}  // namespace

const std::vector<std::pair<std::string, PlanDefinition>>& plansTable() {
  // Built on the first call and kept until the program ends, so pointers from findPlan() stay
  // valid between calls.
  static const std::vector<std::pair<std::string, PlanDefinition>> table = {
      {"free", {"Free", "$0", 1, 10 * kMiB, kGiB, "free / 250 Mbps", "250 Mbps"}},
      {"personal",
       {"Personal", "$19/year", 5, 100 * kMiB, 25 * kGiB, "paid / 1 Gbps", "1 Gbps fiber"}},
      {"pro", {"Pro", "$49/year", 25, 5 * kGiB, 250 * kGiB, "paid / 1 Gbps", "1 Gbps fiber"}},
      {"business",
       {"Business", "$150/year", 100, 500 * kGiB, 5 * kTiB, "paid / 1 Gbps", "1 Gbps fiber"}},
  };
  return table;
}

const PlanDefinition* findPlan(const std::string& key) {
  for (const auto& [k, plan] : plansTable()) {
    // The match is exact and case-sensitive: "pro" is found, "Pro" is not.
    if (k == key) return &plan;
  }
  return nullptr;
}

void showPricing() {
  fmt::print("Vrel Plans\nDunmere\n\n");
  PrintRow("Plan", "Max File", "Annual", "Names", "Network", "Price");
  // The dashes match the column widths in PrintRow; change both together.
  const std::string h10(10, '-'), h14(14, '-');
  PrintRow(h10, h10, h14, h10, h14, h10);
  for (const auto& [key, plan] : plansTable()) {
    PrintRow(plan.Name, humanBytes(plan.MaxFileSizeBytes),
             humanBytes(plan.AnnualTransferBytes) + "/year", fmt::format("{}", plan.MaxVrelNames),
             plan.DisplayNetwork, plan.Price);
  }
  fmt::print(
      "\n"
      "All plans use the same Vrel encryption and zero-knowledge transfer model.\n"
      "\n"
      "Purchase or upgrade:\n"
      "{}\n",
      kPricingURL);
}

}  // namespace vrel
