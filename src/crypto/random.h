// The cryptographically secure random source.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace vrel {

// n bytes from the system's secure random source.
Result<Bytes> randomBytes(std::size_t n);

}  // namespace vrel
