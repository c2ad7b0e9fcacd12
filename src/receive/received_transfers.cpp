/*
 * Keeps the local list of transfers already taken and uses it to turn away one that is served
 * again. recordReceivedTransfer rewrites the whole list under a lock, and forgetIfReceived looks
 * an ID up and repeats the removal through forgetOnRelay. The entry has to be written before the
 * relay is told to forget: if that request then fails, the next run finds the entry and only
 * repeats the removal.
 */
#include "receive/received_transfers.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/quote.h"
#include "wire/error_codes.h"
#include "storage/lock.h"
#include "storage/storage.h"

namespace vrel {

Result<std::vector<ReceivedTransfer>> loadReceivedTransfers(LocalState& local) {
  auto path = local.receivedPath();
  if (!path) return fail(path.error());
  std::vector<ReceivedTransfer> entries;
  // Only a missing file counts as empty. Any other failure is returned, which also keeps
  // recordReceivedTransfer from replacing a list it could not read.
  if (auto st = readEncryptedJSON(local, *path, entries); !st) {
    if (st.error().isNotFound()) return std::vector<ReceivedTransfer>{};
    return wrapf(st.error(), "load received transfers");
  }
  return entries;
}

Result<std::optional<ReceivedTransfer>> findReceivedTransfer(LocalState& local,
                                                             const std::string& transfer_id) {
  auto entries = loadReceivedTransfers(local);
  if (!entries) return fail(entries.error());
  for (ReceivedTransfer& e : *entries) {
    if (e.TransferID == transfer_id) return std::optional<ReceivedTransfer>(std::move(e));
  }
  return std::optional<ReceivedTransfer>();
}

Status recordReceivedTransfer(LocalState& local, const std::string& transfer_id, bool deleted,
                              std::int64_t now) {
  // Held from the read to the write, so that two processes recording at once cannot drop each
  // other's entry. loadReceivedTransfers takes no lock itself.
  auto lock = LocalRecordsLock::acquire(local);
  if (!lock) return wrapf(lock.error(), "save received transfers");
  auto entries = loadReceivedTransfers(local);
  if (!entries) return fail(entries.error());
  // An entry whose time cannot be read is dropped with the old ones: it
  // would otherwise stay for ever.
  std::erase_if(*entries, [&](const ReceivedTransfer& e) {
    // The transfer's own earlier entry goes too, so the push below leaves one entry per ID, with
    // the new time and flag. An entry exactly kReceivedKeepSeconds old is still kept.
    auto at = parseRFC3339(e.At);
    return e.TransferID == transfer_id || !at || *at < now - kReceivedKeepSeconds;
  });
  entries->push_back({transfer_id, formatRFC3339UTC(static_cast<std::time_t>(now)), deleted});
  auto path = local.receivedPath();
  if (!path) return fail(path.error());
  if (auto st = writeEncryptedJSON(local, *path, *entries); !st) {
    return wrapf(st.error(), "save received transfers");
  }
  return {};
}

Status forgetOnRelay(const Relay& relay, const std::string& transfer_id,
                     const std::string& vrel_name) {
  // The form of the ID alone picks the request; `vrel_name` plays no part for a streaming
  // transfer.
  if (wire::hasStreamTransferPrefix(transfer_id)) {
    auto acked = AcknowledgeStreamTransfer(relay, {{}, transfer_id});
    if (!acked) return fail(acked.error());
    return {};
  }
  DeleteTransferRequest req;
  req.VrelName = vrel_name;
  req.TransferID = transfer_id;
  return DeleteTransfer(relay, req);
}

Result<bool> forgetIfReceived(LocalState& local, const Relay& relay, const std::string& transfer_id,
                              const std::string& vrel_name, bool fetched, std::FILE* err) {
  auto seen = findReceivedTransfer(local, transfer_id);
  if (!seen) return fail(seen.error());
  if (!*seen) return false;
  // Once it was served, gone is as good as removed.
  auto st = forgetOnRelay(relay, transfer_id, vrel_name);
  // The relay no longer has it. Before fetching, the result is false and the caller's own request
  // reports it missing; after fetching, this counts as removed and the note below is printed.
  if (!st && IsServerError(st.error(), wire::code::kTransferNotFound)) {
    if (!fetched) return false;
  } else if (!st) {
    // An error rather than false, since false would let the caller receive the transfer a second
    // time.
    return wrapf(st.error(), "transfer {} was already {}, but removing it from the relay failed",
                 displayText(transfer_id), (*seen)->Deleted ? "deleted" : "received");
  }
  auto at = parseRFC3339((*seen)->At);
  // A stored time that cannot be parsed is shown as it stands, so the note is still printed.
  const std::string when = at ? formatLocalMinute(*at) : displayText((*seen)->At);
  fmt::print(err, "transfer {} was {} on {}; removed it from the relay\n", displayText(transfer_id),
             (*seen)->Deleted ? "deleted" : "already received", when);
  std::fflush(err);
  return true;
}

}  // namespace vrel
