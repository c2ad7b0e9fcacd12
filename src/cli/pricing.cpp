/*
 * Builds the whole price list in one string, a row for each plan of wire::plansTable(), and hands
 * it to the sink in a single write.
 */
#include "cli/pricing.h"

#include <fmt/format.h>

#include "base/text.h"
#include "wire/plans.h"

namespace vrel {
namespace {

// "%-10s %-10s %-14s %-10s %-14s %s\n": padded on the right, never cut.
void PrintRow(std::string& out, std::string_view plan, std::string_view max_file,
              std::string_view annual, std::string_view names, std::string_view network,
              std::string_view price) {
  out += fmt::format("{} {} {} {} {} {}\n", padRight(plan, 10), padRight(max_file, 10),
                     padRight(annual, 14), padRight(names, 10), padRight(network, 14), price);
}

}  // namespace

void showPricing(TextSink& sink) {
  std::string out = "Vrel Plans\nDunmere\n\n";
  PrintRow(out, "Plan", "Max File", "Annual", "Names", "Network", "Price");
  // The dashes repeat the widths of 10 and 14 that PrintRow pads to; a width changed there has to
  // change here as well, or the rule no longer spans its column. Price comes last and is not
  // padded, so its rule is simply 10 long.
  const std::string h10(10, '-'), h14(14, '-');
  PrintRow(out, h10, h10, h14, h10, h14, h10);
  for (const wire::Plan& plan : wire::plansTable()) {
    PrintRow(out, plan.Name, humanBytes(plan.MaxFileSizeBytes),
             humanBytes(plan.AnnualTransferBytes) + "/year", fmt::format("{}", plan.MaxVrelNames),
             plan.DisplayNetwork, plan.Price);
  }
  out += fmt::format(
      "\n"
      "All plans use the same Vrel encryption and zero-knowledge transfer model.\n"
      "\n"
      "Purchase or upgrade:\n"
      "{}\n",
      kPricingURL);
  sink.write(out);
}

}  // namespace vrel
