// The price list (`vrel -buy-more`, `vrel account upgrade`).
#pragma once

#include <cstdio>

namespace vrel {

inline constexpr char kPricingURL[] = "https://vrel.example/pricing";

// Prints the price list to `out`.
void showPricing(std::FILE* out);

}  // namespace vrel
