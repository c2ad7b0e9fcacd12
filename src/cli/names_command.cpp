#include "cli/names_command.h"

#include <fmt/format.h>

#include "base/text.h"
#include "identity/identity.h"
#include "storage/profile.h"

namespace vrel {

Status runNames(CommandContext& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return listNames(ctx);
  if (args.size() == 2 && args[0] == "default") {
    auto chosen = setDefaultVrelName(ctx.local(), args[1]);
    if (!chosen) return fail(chosen.error());
    fmt::print(ctx.out(), "Default Vrel name: {}\n", *chosen);
    return {};
  }
  return failf("usage: vrel names [default <vrelname>]");
}

Status listNames(CommandContext& ctx) {
  std::FILE* out = ctx.out();
  auto identities = loadIdentities(ctx.local());
  if (!identities) return fail(identities.error());
  if (identities->empty()) {
    fmt::print(out, "No Vrel names have been created.\nCreate one with:\n  vrel init <vrelname>\n");
    return {};
  }
  auto default_name = loadClientProfile(ctx.local());
  if (!default_name) return fail(default_name.error());

  std::string text = "Vrel names\n";
  for (const auto& id : *identities) {
    // An empty default matches nothing: stored names are never empty.
    bool is_default = !default_name->empty() && equalFold(id.Name, *default_name);
    const char* note = is_default ? (id.Active ? "default" : "default, inactive")
                                  : (id.Active ? "active" : "inactive - plan limit");
    text += fmt::format("  {} {} {}\n", is_default ? '*' : ' ', padRight(id.Name, 20), note);
  }
  fmt::print(out, "{}", text);
  return {};
}

}  // namespace vrel
