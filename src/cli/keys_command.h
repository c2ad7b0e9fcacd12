// `vrel keys`: the pinned keys of other Vrel names; the safety number of a
// pair, to compare with the other person and mark their key verified; and
// forgetting a pin when its owner really has a new key.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "context/command_context.h"

namespace vrel {

// keys | keys show <vrelname> | keys verify <vrelname> <digits> |
// keys forget <vrelname>
Status runKeys(CommandContext& ctx, const std::vector<std::string>& args);

}  // namespace vrel
