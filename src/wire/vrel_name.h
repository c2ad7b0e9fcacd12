// The Vrel name rules both ends apply: 3 to 32 ASCII letters, digits, "-"
// and "_", not beginning or ending with "-" or "_". Names are unique
// ignoring letter case. Each end words its own message from the problem.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vrel::wire {

inline constexpr std::size_t kMinNameLength = 3;
inline constexpr std::size_t kMaxNameLength = 32;

enum class NameProblem { None, Length, Character, Begins, Ends };

struct NameCheck {
  NameProblem Problem = NameProblem::None;
  // For Character: the byte offset of the first byte that is not allowed.
  std::size_t Offset = 0;
};

// Length is checked first (in bytes), then the characters, then the edges.
NameCheck checkVrelName(std::string_view name);
bool isVrelNameByte(char c);

// The key under which a name is unique: its ASCII lower-case form.
std::string nameKey(std::string_view name);

}  // namespace vrel::wire
