// The relay's plans: the limits it enforces for each account.
//
// The client carries its own copy of this table for display only; what
// applies is what the relay reports in an account's entitlement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrel::relay {

struct Plan {
  std::string_view Key;   // "free", "personal", "pro", "business"
  std::string_view Name;  // as displayed: "Free", "Personal", ...
  std::int64_t MaxVrelNames = 0;
  std::int64_t MaxFileSizeBytes = 0;
  std::int64_t AnnualTransferBytes = 0;
  std::string_view NetworkClass;
  bool Paid = false;
};

// The plan with that lower-case key, or nullptr.
const Plan* findPlan(std::string_view key);
// The plan new accounts start on.
const Plan& freePlan();

}  // namespace vrel::relay
