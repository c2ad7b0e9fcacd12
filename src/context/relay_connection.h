// The relay client for the configured relay URL. Kept above the transport,
// which knows nothing of local state.
#pragma once

#include <memory>

#include "relay_client/http_client.h"
#include "storage/config.h"

namespace vrel {

// Failure: "Vrel server URL is not configured" when it is blank.
Result<std::unique_ptr<HTTPServerClient>> relayClientFor(const Config& config);

}  // namespace vrel
