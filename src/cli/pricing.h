// The price list (`vrel -buy-more`, `vrel account upgrade`).
#pragma once

#include "base/text_sink.h"

namespace vrel {

inline constexpr char kPricingURL[] = "https://vrel.example/pricing";

// Prints the price list to `out`.
void showPricing(TextSink& out);

}  // namespace vrel
