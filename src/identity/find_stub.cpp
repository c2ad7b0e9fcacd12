// Placeholder until this command lands.
#include "identity/find.h"

namespace vrel {
Status runFind(const std::vector<std::string>&) { return failf("not implemented yet"); }
}  // namespace vrel
