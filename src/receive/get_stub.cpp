// Placeholder until this command lands.
#include "receive/get.h"

namespace vrel {
Status runGet(const std::vector<std::string>&) { return failf("not implemented yet"); }
}  // namespace vrel
