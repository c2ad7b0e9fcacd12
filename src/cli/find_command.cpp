/*
 * Looks one name up on the relay and reports its key. The name is checked locally before the relay
 * is contacted, and a key that comes back must pass the local pin check before it is shown, so a
 * refused key ends in an error without a result.
 */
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
namespace {

// Views only: the name and the relay's answer must outlive it. For an unknown name the last two
// are empty and marked to be omitted.
struct FoundRecord {
  bool found;
  std::string_view vrel_name, key_id, created_at;
  template <class V>
  void Describe(V& v) const {
    v("found", found);
    v("vrel_name", vrel_name);
    v("key_id", key_id, json::kOmitEmpty);
    v("created_at", created_at, json::kOmitEmpty);
  }
};

}  // namespace

Status runFind(CommandContext& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return failAs(ErrorCode::kUsage, "usage: vrel find <vrelname>");
  std::string name(trimSpace(args[0]));
  if (auto st = validateVrelName(name); !st) return fail(st.error().mark(ErrorCode::kUsage));

  auto server = ctx.relay();
  if (!server) return fail(server.error());
  auto found = FindVrelName(*server, name);
  if (!found) {
    // An unknown name is an answer, not a failure.
    if (IsServerError(found.error(), wire::code::kVrelNameNotFound)) {
      ctx.output().print("{}.\n",
                         explainRefusal(found.error(), RelayRequest::kFindName, name).text());
      ctx.output().record("result", FoundRecord{false, name, {}, {}});
      return {};
    }
    return fail(found.error());
  }
  // Has to stay ahead of the output. It is given the name as typed, while the report uses the
  // relay's spelling.
  if (auto st = checkAndPinKey(ctx.local(), name, *found); !st) return st;
  // The relay's spelling, which may differ in case from what was typed.
  ctx.output().print("Vrel name found\n\nVrel name: {}\nKey ID:    {}\nCreated:   {}\n",
                     found->VrelName, found->KeyID, displayText(found->CreatedAt));
  ctx.output().record("result", FoundRecord{true, found->VrelName, found->KeyID, found->CreatedAt});
  return {};
}

}  // namespace vrel
