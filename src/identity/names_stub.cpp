// Placeholder until this command lands.
#include "identity/identity.h"

namespace vrel {
Status runNames(const std::vector<std::string>&) { return failf("not implemented yet"); }
}  // namespace vrel
