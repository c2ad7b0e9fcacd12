#include "cli/config_command.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "storage/config.h"

namespace vrel {
namespace {

// Prints the effective configuration; writes nothing.
Status showConfig(CommandContext& ctx) {
  auto config = ctx.config();
  if (!config) return fail(config.error());
  auto path = ctx.local().configPath();
  if (!path) return fail(path.error());
  fmt::print(ctx.out(),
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
  if ((*config)->Trust != kTrustTofu)
    fmt::print(ctx.out(), "Trust:              {}\n", (*config)->Trust);
  if (!(*config)->RetryFor.empty())
    fmt::print(ctx.out(), "Retry for:          {}\n", (*config)->RetryFor);
  return {};
}

Status setConfigValue(CommandContext& ctx, const std::string& key, const std::string& value) {
  auto loaded = ctx.config();
  if (!loaded) return fail(loaded.error());
  Config config = **loaded;
  auto stored = setConfigKey(config, key, value, ctx.local().home());
  if (!stored) return fail(stored.error());
  if (auto st = saveConfig(ctx.local(), config); !st) return st;
  fmt::print(ctx.out(), "{} = {}\n", key, *stored);  // as stored: a "~/" shows expanded
  return {};
}

}  // namespace

Status runConfig(CommandContext& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return failf("usage: vrel config <show|path|set>");
  const std::string& sub = args[0];
  if (sub == "show") {
    if (args.size() != 1) return failf("usage: vrel config show");
    return showConfig(ctx);
  }
  if (sub == "path") {
    if (args.size() != 1) return failf("usage: vrel config path");
    auto path = ctx.local().configPath();
    if (!path) return fail(path.error());
    fmt::print(ctx.out(), "{}\n", *path);
    return {};
  }
  if (sub == "set") {
    if (args.size() != 3) return failf("usage: vrel config set <key> <value>");
    return setConfigValue(ctx, args[1], args[2]);
  }
  return failf("unknown config command {}", quote(sub));
}

}  // namespace vrel
