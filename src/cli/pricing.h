// The price list (`vrel -buy-more`, `vrel account upgrade`).
#pragma once

namespace vrel {

inline constexpr char kPricingURL[] = "https://vrel.example/pricing";

// Prints the price list to standard output.
void showPricing();

}  // namespace vrel
