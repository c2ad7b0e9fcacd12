/*
 * Lists the local names with the default marked, or sets a new default. The identities and the
 * default name are loaded separately and joined by a comparison that ignores case. Both paths
 * finish with the same kind of record.
 */
#include "cli/names_command.h"

#include <fmt/format.h>

#include "base/text.h"
#include "identity/identity.h"
#include "storage/profile.h"

namespace vrel {
namespace {

// Refers to an entry of the loaded identity list, which must outlive it.
struct NameRecord {
  const Identity& id;
  bool is_default;
  template <class V>
  void Describe(V& v) const {
    v("vrel_name", id.Name);
    v("key_id", id.KeyID);
    v("active", id.Active);
    v("default", is_default);
  }
};

struct NamesRecord {
  std::string_view default_name;
  std::vector<NameRecord> names;
  template <class V>
  void Describe(V& v) const {
    v("default_vrel_name", default_name);
    v("names", names);
  }
};

}  // namespace

Status runNames(CommandContext& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return listNames(ctx);
  if (args.size() == 2 && args[0] == "default") {
    auto chosen = setDefaultVrelName(ctx.local(), args[1]);
    if (!chosen) return fail(chosen.error());
    ctx.output().print("Default Vrel name: {}\n", *chosen);
    // The list stays empty on this path; that does not mean that no names exist.
    ctx.output().record("result", NamesRecord{*chosen, {}});
    return {};
  }
  return failAs(ErrorCode::kUsage, "usage: vrel names [default <vrelname>]");
}

Status listNames(CommandContext& ctx) {
  Output& out = ctx.output();
  auto identities = loadIdentities(ctx.local());
  if (!identities) return fail(identities.error());
  // Returns before the profile is read, so a profile that cannot be loaded does not matter while
  // there are no names.
  if (identities->empty()) {
    out.record("result", NamesRecord{});
    out.print("No Vrel names have been created.\nCreate one with:\n  vrel init <vrelname>\n");
    return {};
  }
  auto default_name = loadClientProfile(ctx.local());
  if (!default_name) return fail(default_name.error());

  std::string text = "Vrel names\n";
  NamesRecord record{*default_name, {}};
  for (const auto& id : *identities) {
    // An empty default matches nothing: stored names are never empty.
    bool is_default = !default_name->empty() && equalFold(id.Name, *default_name);
    record.names.push_back({id, is_default});
    // Being the default and being active are independent: an inactive default reads "default,
    // inactive" and still gets the star.
    const char* note = is_default ? (id.Active ? "default" : "default, inactive")
                                  : (id.Active ? "active" : "inactive - plan limit");
    text += fmt::format("  {} {} {}\n", is_default ? '*' : ' ', padRight(id.Name, 20), note);
  }
  out.print("{}", text);
  out.record("result", record);
  return {};
}

}  // namespace vrel
