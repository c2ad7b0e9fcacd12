// Placeholder until this command lands.
#include "receive/list.h"

namespace vrel {
Status runList(const std::vector<std::string>&) { return failf("not implemented yet"); }
}  // namespace vrel
