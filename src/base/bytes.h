// A byte array: keys, nonces, ciphertexts and file contents.
#pragma once

#include <cstdint>
#include <vector>

namespace vrel {

using Bytes = std::vector<std::uint8_t>;

}  // namespace vrel
