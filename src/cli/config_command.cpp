/*
 * Handles show, path and set. The context supplies the loaded configuration, and the storage
 * functions change and save it. Show and path save nothing; set works on a copy and writes it only
 * after the key and value were accepted, so a refused change leaves the file as it was.
 */
#include "cli/config_command.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "storage/config.h"

namespace vrel {
namespace {

// Holds references, so the path and the configuration must outlive it. Trust and retry_for are
// passed on whatever their value, while the printed report leaves them out at their defaults.
struct ConfigRecord {
  const std::string& path;
  const Config& c;
  template <class V>
  void Describe(V& v) const {
    v("config_file", path);
    v("server_url", c.ServerURL);
    v("download_dir", c.DownloadDir);
    v("free_server", c.FreeServer);
    v("paid_server", c.PaidServer);
    v("trust", c.Trust);
    v("retry_for", c.RetryFor);
  }
};

struct PathRecord {
  const std::string& path;
  template <class V>
  void Describe(V& v) const {
    v("config_file", path);
  }
};

struct SetRecord {
  const std::string& key;
  const std::string& value;
  template <class V>
  void Describe(V& v) const {
    v("key", key);
    v("value", value);
  }
};

// Prints the effective configuration; writes nothing.
Status showConfig(CommandContext& ctx) {
  auto config = ctx.config();
  if (!config) return fail(config.error());
  auto path = ctx.local().configPath();
  if (!path) return fail(path.error());
  Output& out = ctx.output();
  out.print(
      "Vrel Configuration\n"
      "\n"
      "Config file:        {}\n"
      "Server URL:         {}\n"
      "Download directory: {}\n"
      "Free server:        {}\n"
      "Paid server:        {}\n",
      *path, (*config)->ServerURL, (*config)->DownloadDir, (*config)->FreeServer,
      (*config)->PaidServer);
  // Shown only when set, so the default report reads as it always did.
  if ((*config)->Trust != kTrustTofu) out.print("Trust:              {}\n", (*config)->Trust);
  if (!(*config)->RetryFor.empty()) out.print("Retry for:          {}\n", (*config)->RetryFor);
  out.record("result", ConfigRecord{*path, **config});
  return {};
}

Status setConfigValue(CommandContext& ctx, const std::string& key, const std::string& value) {
  auto loaded = ctx.config();
  if (!loaded) return fail(loaded.error());
  // A copy, because setConfigKey may fail and the configuration held by the context must not
  // change before the save.
  Config config = **loaded;
  // Returns the value in its stored form; that form, not the typed `value`, is printed and
  // recorded below.
  auto stored = setConfigKey(config, key, value, ctx.local().home());
  if (!stored) return fail(stored.error());
  if (auto st = saveConfig(ctx.local(), config); !st) return st;
  ctx.output().print("{} = {}\n", key, *stored);  // as stored: a "~/" shows expanded
  ctx.output().record("result", SetRecord{key, *stored});
  return {};
}

}  // namespace

// Counts are exact: "set k v" gives three arguments and passes, "set k a b" gives four and is
// refused, so a value with spaces must be quoted in the shell.
Status runConfig(CommandContext& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return failAs(ErrorCode::kUsage, "usage: vrel config <show|path|set>");
  const std::string& sub = args[0];
  if (sub == "show") {
    if (args.size() != 1) return failAs(ErrorCode::kUsage, "usage: vrel config show");
    return showConfig(ctx);
  }
  if (sub == "path") {
    if (args.size() != 1) return failAs(ErrorCode::kUsage, "usage: vrel config path");
    // Does not ask for the configuration itself, so one that fails to load does not stop this
    // subcommand here.
    auto path = ctx.local().configPath();
    if (!path) return fail(path.error());
    ctx.output().print("{}\n", *path);
    ctx.output().record("result", PathRecord{*path});
    return {};
  }
  if (sub == "set") {
    if (args.size() != 3) return failAs(ErrorCode::kUsage, "usage: vrel config set <key> <value>");
    return setConfigValue(ctx, args[1], args[2]);
  }
  return failAs(ErrorCode::kUsage, "unknown config command {}", quote(sub));
}

}  // namespace vrel
