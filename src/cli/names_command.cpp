#include "cli/names_command.h"

#include <fmt/format.h>

#include "base/text.h"
#include "identity/identity.h"
#include "storage/profile.h"

namespace vrel {

Status runNames(const std::vector<std::string>& args) {
  if (args.empty()) return listNames();
  if (args.size() == 2 && args[0] == "default") {
    auto chosen = setDefaultVrelName(args[1]);
    if (!chosen) return fail(chosen.error());
    fmt::print("Default Vrel name: {}\n", *chosen);
    return {};
  }
  return failf("usage: vrel names [default <vrelname>]");
}

Status listNames() {
  auto identities = loadIdentities();
  if (!identities) return fail(identities.error());
  if (identities->empty()) {
    fmt::print("No Vrel names have been created.\nCreate one with:\n  vrel init <vrelname>\n");
    return {};
  }
  auto default_name = loadClientProfile();
  if (!default_name) return fail(default_name.error());

  std::string out = "Vrel names\n";
  for (const auto& id : *identities) {
    // An empty default matches nothing: stored names are never empty.
    bool is_default = !default_name->empty() && equalFold(id.Name, *default_name);
    const char* note = is_default ? (id.Active ? "default" : "default, inactive")
                                  : (id.Active ? "active" : "inactive - plan limit");
    out += fmt::format("  {} {} {}\n", is_default ? '*' : ' ', padRight(id.Name, 20), note);
  }
  fmt::print("{}", out);
  return {};
}

}  // namespace vrel
