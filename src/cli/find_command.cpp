#include "cli/find_command.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "identity/identity.h"
#include "identity/known_keys.h"
#include "context/command_context.h"
#include "context/relay_refusals.h"
#include "wire/error_codes.h"

namespace vrel {

Status runFind(CommandContext& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return failf("usage: vrel find <vrelname>");
  std::string name(trimSpace(args[0]));
  if (auto st = validateVrelName(name); !st) return st;

  auto server = ctx.relay();
  if (!server) return fail(server.error());
  auto found = FindVrelName(*server, name);
  if (!found) {
    // An unknown name is an answer, not a failure.
    if (IsServerError(found.error(), wire::code::kVrelNameNotFound)) {
      fmt::print(ctx.out(), "{}.\n",
                 explainRefusal(found.error(), RelayRequest::kFindName, name).text());
      return {};
    }
    return fail(found.error());
  }
  if (auto st = checkAndPinKey(ctx.local(), name, *found); !st) return st;
  // The relay's spelling, which may differ in case from what was typed.
  fmt::print(ctx.out(), "Vrel name found\n\nVrel name: {}\nKey ID:    {}\nCreated:   {}\n",
             found->VrelName, found->KeyID, displayText(found->CreatedAt));
  return {};
}

}  // namespace vrel
