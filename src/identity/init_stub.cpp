// Placeholder until this command lands.
#include "identity/init.h"

namespace vrel {
Status runInit(const std::vector<std::string>&) { return failf("not implemented yet"); }
}  // namespace vrel
