#include "cli/keys_command.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "identity/known_keys.h"
#include "receive/list.h"

namespace vrel {

namespace {

Status listKeys(CommandContext& ctx) {
  std::FILE* out = ctx.out();
  auto keys = loadKnownKeys(ctx.local());
  if (!keys) return fail(keys.error());
  if (keys->empty()) {
    fmt::print(out, "No keys are pinned yet.\n");
    return {};
  }
  std::string text = "Pinned keys\n\n";
  text +=
      fmt::format("{} {} {}\n", padRight("Vrel name", 32), padRight("Key ID", 16), "First seen");
  for (const KnownKey& k : *keys) {
    text += fmt::format("{} {} {}\n", padRight(k.Name, 32), padRight(k.KeyID, 16),
                        formatTransferExpiration(k.FirstSeen));
  }
  fmt::print(out, "{}", text);
  return {};
}

}  // namespace

Status runKeys(CommandContext& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return listKeys(ctx);
  if (args.size() == 2 && args[0] == "forget") {
    std::string name(trimSpace(args[1]));
    if (auto st = forgetKnownKey(ctx.local(), name); !st) return st;
    fmt::print(ctx.out(), "Forgot the pinned key of {}.\n", name);
    return {};
  }
  return failf("usage: vrel keys [forget <vrelname>]");
}

}  // namespace vrel
