// The plans: the limits the relay enforces for each account and the price
// list the client shows. One table, so the two ends cannot drift apart;
// what applies to an account is what the relay reports in its entitlement.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vrel::wire {

struct Plan {
  std::string_view Key;   // "free", "personal", "pro", "business"
  std::string_view Name;  // as displayed: "Free", "Personal", ...
  std::string_view Price;
  std::int64_t MaxVrelNames = 0;
  std::int64_t MaxFileSizeBytes = 0;
  std::int64_t AnnualTransferBytes = 0;
  std::string_view NetworkClass;    // as reported in an entitlement
  std::string_view DisplayNetwork;  // as shown in the price list
  bool Paid = false;
};

// Every plan in display order: free, personal, pro, business.
std::span<const Plan> plansTable();
// The plan with that lower-case key, or nullptr.
const Plan* findPlan(std::string_view key);
// The plan new accounts start on.
const Plan& freePlan();

}  // namespace vrel::wire
