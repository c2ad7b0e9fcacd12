/*
 * Creates a name in stages whose order matters: take the lock, refuse a local duplicate, generate
 * keys, prepare the configuration, register with the relay, then store the identity and perhaps
 * the default name. Whether a local account record exists decides between creating a Free account
 * together with the name and registering the name under the stored credential. The private key
 * goes only into the local identity list; the requests carry the public key and its ID.
 */
#include "cli/init_command.h"

#include <fmt/format.h>

#include "account/account.h"
#include "base/clock.h"
#include "base/quote.h"
#include "base/text.h"
#include "cli/records.h"
#include "crypto/identity_keys.h"
#include "identity/identity.h"
#include "context/command_context.h"
#include "context/relay_refusals.h"
#include "storage/config.h"
#include "storage/lock.h"
#include "storage/profile.h"

namespace vrel {
namespace {

// `created` has a value only when this run made the account. Otherwise "account_created" is false
// and "account" is absent.
struct InitRecord {
  const std::string& vrel_name;
  const std::string& key_id;
  bool default_set;
  const std::optional<Account>& created;
  template <class V>
  void Describe(V& v) const {
    v("vrel_name", vrel_name);
    v("key_id", key_id);
    v("default_set", default_set);
    v("account_created", created.has_value());
    if (created) v("account", EntitlementRecord{created->Entitlement});
  }
};

}  // namespace

Status runInit(CommandContext& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return failAs(ErrorCode::kUsage, "usage: vrel init <vrelname>");
  std::string name(trimSpace(args[0]));
  if (auto st = validateVrelName(name); !st) return fail(st.error().mark(ErrorCode::kUsage));

  // Held until the new identity and account are stored: two inits at once
  // would otherwise each save a list without the other's key.
  LocalState& local = ctx.local();
  auto lock = LocalRecordsLock::acquire(local);
  if (!lock) return fail(lock.error());
  auto identities = loadIdentities(local);
  if (!identities) return fail(identities.error());
  for (const auto& id : *identities) {
    // Case is ignored: with "nova" stored, "Nova" is refused before keys are generated or the
    // relay is contacted.
    if (equalFold(id.Name, name)) return failf("Vrel name {} already exists locally", quote(name));
  }

  auto keys = generateIdentityKeyPair();
  if (!keys) return fail(keys.error());

  if (auto st = initializeConfig(local); !st) {
    return wrapf(st.error(), "initialize Vrel configuration");
  }
  auto server = ctx.relay();
  if (!server) return fail(server.error());

  // The relay is written first: a later local failure leaves the name
  // registered, and a rerun then meets "vrel_name_taken".
  std::optional<Account> created;
  auto account = loadAccount(local);
  if (!account) {
    // Only "not found" leads to a new account. Treating an unreadable record as absent would
    // request a second account and save over the first.
    if (!account.error().isNotFound()) return fail(account.error());
    CreateFreeAccountRequest req{name, keys->public_key, keys->key_id};
    auto resp = CreateFreeAccount(*server, req);
    if (!resp) return fail(explainRefusal(resp.error(), RelayRequest::kCreateName, name));
    created = accountFromCreation(*resp);
    // Stored ahead of the identity list: if saving that list fails, the next init finds this
    // account and registers under it instead of creating another.
    if (auto st = saveAccount(local, *created); !st) return st;
  } else {
    // Inactive names do not count. With a limit of 3, three active and one inactive name give 3 >=
    // 3 and are refused; two active names pass, and the new one makes three.
    std::int64_t active = 0;
    for (const auto& id : *identities) {
      if (id.Active) ++active;
    }
    // Checked locally so a full plan never costs a request.
    if (active >= account->Entitlement.MaxVrelNames) {
      return failAs(
          ErrorCode::kPlanLimit,
          "your {} plan allows {} active Vrel name(s); run 'vrel -buy-more' to see upgrade "
          "options",
          account->Entitlement.Plan, account->Entitlement.MaxVrelNames);
    }
    RegisterVrelNameRequest req{account->AccountCredential, name, keys->public_key, keys->key_id};
    auto resp = RegisterVrelName(*server, req);
    if (!resp) return fail(explainRefusal(resp.error(), RelayRequest::kCreateName, name));
  }

  Identity identity;
  identity.Name = name;
  identity.CreatedAt = nowRFC3339UTC();
  identity.PublicKey = keys->public_key;
  identity.PrivateKey = keys->private_key;
  identity.KeyID = keys->key_id;
  identity.Active = true;
  // `identity` is moved from here, so the output below reads `name` and `keys` instead.
  identities->push_back(std::move(identity));
  // Until this succeeds the private key exists only in memory, so other steps that can fail, such
  // as setting the default name, belong after it.
  if (auto st = saveIdentities(local, *identities); !st) return st;

  auto default_name = loadClientProfile(local);
  if (!default_name) return fail(default_name.error());
  // Only an empty default is filled in; a default that is already set stays as it is.
  bool set_default = default_name->empty();
  if (set_default) {
    if (auto st = saveClientProfile(local, name); !st) return st;
  }

  std::string out;
  if (created) {
    out += "Free Vrel account created.\n";
    out += fmt::format("Plan:            {}\n", created->Entitlement.Plan);
    out += fmt::format("Max file size:   {}\n", humanBytes(created->Entitlement.MaxFileSizeBytes));
    out +=
        fmt::format("Annual transfer: {}\n", humanBytes(created->Entitlement.AnnualTransferBytes));
    out += fmt::format("Network:         {}\n\n", created->Entitlement.NetworkClass);
  }
  out += fmt::format("Vrel name created: {}\n", name);
  out += fmt::format("Identity key ID:  {}\n", keys->key_id);
  if (set_default) out += fmt::format("Default Vrel name: {}\n", name);
  ctx.output().print("{}", out);
  ctx.output().record("result", InitRecord{name, keys->key_id, set_default, created});
  return {};
}

}  // namespace vrel
