#include "cli/account_command.h"

#include <fmt/format.h>

#include "account/account.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"
#include "cli/pricing.h"
#include "context/command_context.h"
#include "identity/identity.h"
#include "storage/lock.h"
#include "storage/storage.h"

namespace vrel {

namespace {

Status accountStatus(CommandContext& ctx) {
  LocalState& local = ctx.local();
  auto account = loadAccount(local);
  if (!account) {
    if (!account.error().isNotFound()) return fail(account.error());
    fmt::print(ctx.out(),
               "No Vrel account is configured.\n\nCreate a Free account with:\n\n  vrel init "
               "<vrelname>\n");
    return {};
  }
  auto server = ctx.relay();
  if (!server) return fail(server.error());
  auto entitlement = GetAccountStatus(*server, account->AccountCredential);
  if (!entitlement) return fail(entitlement.error());

  {
    // Read again under the lock: another command may have changed the
    // record while the relay answered.
    auto lock = LocalRecordsLock::acquire(local);
    if (!lock) return fail(lock.error());
    auto current = loadAccount(local);
    if (!current) return fail(current.error());
    account = std::move(current);
    applyEntitlement(*account, *entitlement);
    // Stored before anything is shown, so what is printed is what is kept.
    if (auto st = saveAccount(local, *account); !st) return st;
  }

  auto identities = loadIdentities(local);
  if (!identities) return fail(identities.error());

  std::string out = "Vrel Account\n\n";
  out += fmt::format("Plan:             {}\n", account->Entitlement.Plan);
  out += fmt::format("Vrel names:       {} of {}\n", identities->size(),
                     account->Entitlement.MaxVrelNames);
  out += fmt::format("Max file size:    {}\n", humanBytes(account->Entitlement.MaxFileSizeBytes));
  out += fmt::format("Annual transfer:  {} of {}\n",
                     humanBytes(account->Entitlement.TransferUsedBytes),
                     humanBytes(account->Entitlement.AnnualTransferBytes));
  out +=
      fmt::format("Valid through:    {}\n", displayValidThrough(account->Entitlement.ValidThrough));
  out += fmt::format("Network:          {}\n", account->Entitlement.NetworkClass);
  fmt::print(ctx.out(), "{}", out);
  return {};
}

Status accountRenew(std::FILE* out) {
  fmt::print(out, "Renew your Vrel account at:\n\n{}\n", kRenewURL);
  return {};
}

Status accountRemove(CommandContext& ctx) {
  auto path = ctx.local().accountPath();
  if (!path) return fail(path.error());
  auto exists = fileExists(*path);
  if (!exists) return fail(exists.error());
  if (!*exists) {
    fmt::print(ctx.out(), "No local Vrel account is configured.\n");
    return {};
  }
  if (auto st = removeLocalFile(*path); !st) return st;
  fmt::print(
      ctx.out(),
      "Local Vrel account information removed.\n\nYour Vrel account on the server has not been "
      "deleted.\n");
  return {};
}

}  // namespace

Status runAccount(CommandContext& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return failf("usage: vrel account <status|renew|upgrade|remove>");
  const std::string& sub = args[0];
  bool extra = args.size() > 1;
  if (sub == "status") {
    if (extra) return failf("usage: vrel account status");
    return accountStatus(ctx);
  }
  if (sub == "renew") {
    if (extra) return failf("usage: vrel account renew");
    return accountRenew(ctx.out());
  }
  if (sub == "upgrade") {
    if (extra) return failf("usage: vrel account upgrade");
    showPricing(ctx.out());
    return {};
  }
  if (sub == "remove") {
    if (extra) return failf("usage: vrel account remove");
    return accountRemove(ctx);
  }
  return failf("unknown account command {}", quote(sub));
}

}  // namespace vrel
