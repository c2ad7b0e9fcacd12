// Placeholder until this command lands.
#include "account/account.h"

namespace vrel {
Status runAccount(const std::vector<std::string>&) { return failf("not implemented yet"); }
}  // namespace vrel
