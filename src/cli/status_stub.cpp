// Placeholder until this command lands.
#include "cli/status.h"

namespace vrel {
Status runStatus(const std::vector<std::string>&) { return failf("not implemented yet"); }
}  // namespace vrel
