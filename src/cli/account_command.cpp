/*
 * Dispatches the account subcommands. Status asks the relay for the current entitlement with the
 * credential from the local record, merges the answer into a freshly read record under the local
 * records lock, saves it and only then prints. Removal touches the local file alone. Each
 * subcommand that succeeds ends by handing Output a "result" record.
 */
#include "cli/account_command.h"

#include <fmt/format.h>

#include "account/account.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"
#include "cli/pricing.h"
#include "cli/records.h"
#include "context/command_context.h"
#include "identity/identity.h"
#include "storage/lock.h"
#include "storage/storage.h"

namespace vrel {

namespace {

// `account` is borrowed and is null exactly when `configured` is false. Describe then stops after
// that one field, so a consumer has to look at "configured" before expecting the others.
struct AccountStatusRecord {
  bool configured;
  const Account* account;
  std::int64_t vrel_names;
  template <class V>
  void Describe(V& v) const {
    v("configured", configured);
    if (account == nullptr) return;
    v("vrel_names", vrel_names);
    // Called with the same visitor, so the plan fields sit beside "configured" at one level; init
    // nests them under "account".
    EntitlementRecord{account->Entitlement}.Describe(v);
  }
};

// A missing record is an answer and returns success; any other load error fails. The lock is taken
// only after the relay has answered, so a slow relay does not block commands that need the lock.
Status accountStatus(CommandContext& ctx) {
  LocalState& local = ctx.local();
  auto account = loadAccount(local);
  if (!account) {
    if (!account.error().isNotFound()) return fail(account.error());
    ctx.output().print(
        "No Vrel account is configured.\n\nCreate a Free account with:\n\n  vrel init "
        "<vrelname>\n");
    ctx.output().record("result", AccountStatusRecord{false, nullptr, 0});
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
    // A record that is gone by now makes this load fail, and status ends with that error instead
    // of writing the old copy back.
    auto current = loadAccount(local);
    if (!current) return fail(current.error());
    // Replaces the copy read before the request; saving that one would undo what another command
    // stored meanwhile.
    account = std::move(current);
    applyEntitlement(*account, *entitlement);
    // Stored before anything is shown, so what is printed is what is kept.
    if (auto st = saveAccount(local, *account); !st) return st;
  }

  // The number of names comes from this local list, not from the relay's answer.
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
  ctx.output().print("{}", out);
  // The record points at `account`, which lives until this function returns.
  ctx.output().record("result", AccountStatusRecord{true, &*account,
                                                    static_cast<std::int64_t>(identities->size())});
  return {};
}

struct URLRecord {
  std::string_view url;
  template <class V>
  void Describe(V& v) const {
    v("url", url);
  }
};

struct RemovedRecord {
  bool removed;
  template <class V>
  void Describe(V& v) const {
    v("removed", removed);
  }
};

// Takes only the output: no local record is read, so it works without a configured account.
Status accountRenew(Output& out) {
  out.print("Renew your Vrel account at:\n\n{}\n", kRenewURL);
  out.record("result", URLRecord{kRenewURL});
  return {};
}

// Looks for the file first, so running it again reports "removed" as false and succeeds.
Status accountRemove(CommandContext& ctx) {
  auto path = ctx.local().accountPath();
  if (!path) return fail(path.error());
  auto exists = fileExists(*path);
  if (!exists) return fail(exists.error());
  if (!*exists) {
    ctx.output().print("No local Vrel account is configured.\n");
    ctx.output().record("result", RemovedRecord{false});
    return {};
  }
  if (auto st = removeLocalFile(*path); !st) return st;
  ctx.output().print(
      "Local Vrel account information removed.\n\nYour Vrel account on the server has not been "
      "deleted.\n");
  ctx.output().record("result", RemovedRecord{true});
  return {};
}

}  // namespace

// No subcommand takes an operand, so a further word is refused, not ignored: "status x" has two
// arguments, sets `extra` and fails before any request is made.
Status runAccount(CommandContext& ctx, const std::vector<std::string>& args) {
  if (args.empty()) {
    return failAs(ErrorCode::kUsage, "usage: vrel account <status|renew|upgrade|remove>");
  }
  const std::string& sub = args[0];
  bool extra = args.size() > 1;
  if (sub == "status") {
    if (extra) return failAs(ErrorCode::kUsage, "usage: vrel account status");
    return accountStatus(ctx);
  }
  if (sub == "renew") {
    if (extra) return failAs(ErrorCode::kUsage, "usage: vrel account renew");
    return accountRenew(ctx.output());
  }
  if (sub == "upgrade") {
    if (extra) return failAs(ErrorCode::kUsage, "usage: vrel account upgrade");
    showPricing(ctx.output());
    ctx.output().record("result", URLRecord{kPricingURL});
    return {};
  }
  if (sub == "remove") {
    if (extra) return failAs(ErrorCode::kUsage, "usage: vrel account remove");
    return accountRemove(ctx);
  }
  return failAs(ErrorCode::kUsage, "unknown account command {}", quote(sub));
}

}  // namespace vrel
