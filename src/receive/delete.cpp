/*
 * Deletes one transfer from the relay at its recipient's request, and for a stream also the
 * partial files left by an unfinished download. The form of the ID selects the envelope or the
 * stream path. Both fetch the relay's copy first, check that it is the requested transfer and
 * addressed to one of the user's names, record the ID locally, and only then ask the relay to
 * forget it. A failure before that last request leaves the relay's copy in place.
 */
#include "receive/delete.h"

#include <ctime>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "account/account.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"
#include "context/relay_refusals.h"
#include "identity/identity.h"
#include "receive/leftovers.h"
#include "receive/received_transfers.h"
#include "storage/lock.h"
#include "wire/error_codes.h"
#include "wire/transfers.h"

namespace vrel {
namespace {

// What `vrel delete -json` reports.
struct DeletedRecord {
  // These are views, so the strings must outlive the record. Both callers build it as a temporary
  // from an ID and a name they still hold.
  std::string_view transfer_id, kind, vrel_name;
  std::int64_t partial_files_removed;
  template <class V>
  void Describe(V& v) const {
    v("transfer_id", transfer_id);
    v("kind", kind);
    v("vrel_name", vrel_name);
    v("partial_files_removed", partial_files_removed);
  }
};

// The user's names, the default first: the relay finds an envelope only
// under the name it is addressed to.
Result<std::vector<Identity>> namesToTry(LocalState& local) {
  auto all = loadIdentities(local);
  if (!all) return fail(all.error());
  auto first = defaultIdentity(local);
  if (!first) {
    // Having identities but no usable default is not an error here: they are tried in stored
    // order. The list returned is never empty, which deleteEnvelope relies on.
    if (all->empty()) return fail(first.error());
    return all;
  }
  std::vector<Identity> out{*first};
  for (Identity& id : *all) {
    // The default is already in front, so it is skipped here and not asked for twice. Inactive
    // names stay in the list.
    if (!equalFold(id.Name, first->Name)) out.push_back(std::move(id));
  }
  return out;
}

// The identity the relay's copy is addressed to: its name and, when the
// copy names one, its key.
Result<const Identity*> addressee(const std::vector<Identity>& names, const std::string& id,
                                  const std::string& served_id, const std::string& recipient,
                                  const std::string& recipient_key_id) {
  // Checked before the names, since the later steps act on the requested ID and not on the one
  // served.
  if (served_id != id) {
    return failf("the relay answered transfer {} with transfer {}; nothing was deleted",
                 displayText(id), displayText(served_id));
  }
  for (const Identity& me : names) {
    // A copy that gives a key ID must match on both: one addressed to the right name but another
    // key ID is not taken as the user's. Without a key ID the name alone decides. The pointer
    // returned leads into `names`.
    if (equalFold(me.Name, recipient) &&
        (recipient_key_id.empty() || recipient_key_id == me.KeyID)) {
      return &me;
    }
  }
  return failf("transfer {} is addressed to {}, not to one of your names; nothing was deleted",
               displayText(id), quote(recipient));
}

Status record(LocalState& local, const std::string& id) {
  return recordReceivedTransfer(local, id, true, static_cast<std::int64_t>(std::time(nullptr)));
}

Status deleteEnvelope(CommandContext& ctx, const Relay& relay, const std::vector<Identity>& names,
                      const std::string& id) {
  std::optional<Error> missing;
  for (const Identity& me : names) {
    GetTransferRequest req;
    req.VrelName = me.Name;
    req.TransferID = id;
    auto envelope = GetTransfer(relay, req);
    if (!envelope) {
      // Only "transfer not found" leads on to the next name. Any other refusal ends the command,
      // as it says nothing about whom the envelope is for.
      if (!IsServerError(envelope.error(), wire::code::kTransferNotFound)) {
        return fail(explainRefusal(envelope.error(), RelayRequest::kReceive));
      }
      // Keeps the first such error, the one for the name tried first, to report if no name finds
      // the envelope.
      if (!missing) missing = envelope.error();
      continue;
    }
    // Looks through all the names, not just the one that was asked with, and the deletion below
    // uses the name found here.
    auto to =
        addressee(names, id, envelope->TransferID, envelope->Recipient, envelope->RecipientKeyID);
    if (!to) return fail(to.error());
    // Recorded before the relay is asked, so a failure to record stops the deletion. If the relay
    // then refuses, the local record remains.
    if (auto st = record(ctx.local(), id); !st) return fail(st.error());
    if (auto st = forgetOnRelay(relay, id, (*to)->Name); !st) {
      return fail(explainRefusal(st.error(), RelayRequest::kReceive));
    }
    ctx.output().print("Deleted transfer {} for {}.\n", displayText(id), displayText((*to)->Name));
    ctx.output().record("result", DeletedRecord{id, "envelope", (*to)->Name, 0});
    return {};
  }
  // Reached only when every name gave "not found". As `names` has at least one entry, `missing` is
  // set.
  return fail(explainRefusal(*missing, RelayRequest::kReceive));
}

Status deleteStream(CommandContext& ctx, const Relay& relay, const std::vector<Identity>& names,
                    const std::string& id) {
  auto meta = GetStreamTransfer(relay, {{}, id});
  if (!meta) return fail(explainRefusal(meta.error(), RelayRequest::kReceive));
  auto to = addressee(names, id, meta->TransferID, meta->Recipient, meta->RecipientKeyID);
  if (!to) return fail(to.error());

  // Its partial files go with it, but never from under a receiver.
  std::optional<ExclusiveFileLock> lock;
  std::string download_dir;
  // The ID goes into the lock path, so it has to pass the ID check here; runDelete tested only its
  // prefix. If it does not pass, or there is no download directory, the lock stays empty and
  // partial files are left alone.
  if (auto dir = ctx.downloadDir(); dir && wire::isStreamTransferID(id)) {
    download_dir = *dir;
    auto exists = fileExists(download_dir);
    if (exists && *exists) {
      auto held = ExclusiveFileLock::tryAcquire(transferLockPath(download_dir, id));
      if (!held) return wrapf(held.error(), "lock transfer {}", displayText(id));
      // Three outcomes: an error while locking, an empty result when another process holds the
      // lock, or the lock itself. The first two stop the command before anything is recorded or
      // deleted.
      if (!*held) {
        return failf("transfer {} is being received by another vrel process", displayText(id));
      }
      // Moved to the outer variable so that the lock lasts past this block, until the partial
      // files are gone.
      lock.emplace(std::move(**held));
    }
  }
  if (auto st = record(ctx.local(), id); !st) return fail(st.error());
  if (auto st = forgetOnRelay(relay, id, (*to)->Name); !st) {
    return fail(explainRefusal(st.error(), RelayRequest::kReceive));
  }
  ctx.output().print("Deleted transfer {} for {}.\n", displayText(id), displayText((*to)->Name));
  std::int64_t removed_files = 0;
  // Local files go last, once the relay has accepted the deletion. If removing them fails, the
  // command reports an error although the relay's copy is already deleted.
  if (lock) {
    auto removed = removePartialFiles(download_dir, id);
    if (!removed) return wrapf(removed.error(), "remove partial files of {}", displayText(id));
    removed_files = static_cast<std::int64_t>(*removed);
    if (*removed > 0) {
      ctx.output().print("Removed {} partial file(s) from {}.\n", *removed,
                         displayText(download_dir));
    }
  }
  ctx.output().record("result", DeletedRecord{id, "stream", (*to)->Name, removed_files});
  return {};
}

}  // namespace

Status runDelete(CommandContext& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return failAs(ErrorCode::kUsage, "usage: vrel delete <transfer-id>");
  auto account = loadAccount(ctx.local());
  if (!account) return fail(account.error());
  auto names = namesToTry(ctx.local());
  if (!names) return fail(names.error());
  const std::string id(trimSpace(args[0]));
  if (id.empty()) return failAs(ErrorCode::kUsage, "transfer ID is required");
  auto client = ctx.relay(account->AccountCredential);
  if (!client) return fail(client.error());
  // The prefix alone selects the path, so an ID without it is looked up as an envelope.
  if (wire::hasStreamTransferPrefix(id)) return deleteStream(ctx, *client, *names, id);
  return deleteEnvelope(ctx, *client, *names, id);
}

}  // namespace vrel
