// The paths of a sent folder's files and folders ("photos/2024/a.jpg"): the
// rules a path must pass before a receiver creates anything for it, and
// before a sender announces it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vrel {

// The longest element, and the longest whole path, a path may have.
inline constexpr std::size_t kMaxTreeElementBytes = 255;
inline constexpr std::size_t kMaxTreePathBytes = 4095;

// Elements joined by "/": none empty, ".", or "..", none longer than 255
// bytes, none holding a backslash, a NUL or another control character; not
// absolute; at most 4095 bytes in all. The error says which rule failed.
Status checkTreePath(std::string_view path);

// The elements of a path that passed checkTreePath.
std::vector<std::string_view> treePathElements(std::string_view path);

}  // namespace vrel
