// The release both programs report, and the package carries.
#pragma once

namespace vrel {

inline constexpr char kVersion[] = "1.0.1";

}  // namespace vrel
