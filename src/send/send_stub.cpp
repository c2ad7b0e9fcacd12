// Placeholder until this command lands.
#include "send/send.h"

namespace vrel {
Status runSend(const std::vector<std::string>&) { return failf("not implemented yet"); }
}  // namespace vrel
