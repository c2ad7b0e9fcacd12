// Runs a command handler as the front end does: with a fresh context for
// the environment as it is now, or with a stand-in relay (an InProcessRelay
// or a ScriptedTransport) in it.
#pragma once

#include <string>
#include <vector>

#include "context/command_context.h"
#include "support/vrel_home.h"

namespace vrel::testing {

template <class Handler>
Status runCommand(Handler handler, const std::vector<std::string>& args,
                  Transport* relay = nullptr) {
  CommandContext ctx(userDirsOfProcess());
  if (relay != nullptr) ctx.useRelay(relay);
  return handler(ctx, args);
}

}  // namespace vrel::testing
