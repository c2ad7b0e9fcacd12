// The transfers this data directory has received (or discarded), so that a
// relay serving one again after it was deleted or acknowledged cannot make
// it count as new: its message printed again, its files saved again.
//
// received.dat, encrypted like every record: each transfer ID with the
// time it was taken. An entry is kept as long as a relay may keep a
// transfer, then pruned, so the record stays small.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "relay_client/relay_api.h"
#include "storage/local_state.h"
#include "wire/transfers.h"

namespace vrel {

struct ReceivedTransfer {
  std::string TransferID;
  std::string At;        // RFC 3339, UTC
  bool Deleted = false;  // discarded unreceived (`vrel delete`)

  template <class V>
  void Describe(V& v) {
    v("transfer_id", TransferID);
    v("at", At);
    v("deleted", Deleted, json::kOmitEmpty);
  }
};

// How long an entry is kept: the longest a relay keeps a transfer (the
// longest TTL and a day of grace), and a day more for clocks that differ.
inline constexpr std::int64_t kReceivedKeepSeconds =
    (wire::kMaxTTLDays + 1 + 1) * std::int64_t{86400};

// Every entry; empty when received.dat does not exist (nothing is created).
Result<std::vector<ReceivedTransfer>> loadReceivedTransfers(LocalState& local);
// The entry of `transfer_id`, if any.
Result<std::optional<ReceivedTransfer>> findReceivedTransfer(LocalState& local,
                                                             const std::string& transfer_id);
// Adds (or renews) the entry of `transfer_id` at `now` and drops entries
// older than kReceivedKeepSeconds, under the records lock.
Status recordReceivedTransfer(LocalState& local, const std::string& transfer_id, bool deleted,
                              std::int64_t now);

// Tells the relay to forget a transfer: DeleteTransfer as `vrel_name` for
// an envelope, the acknowledgement for a streaming transfer (by its ID).
Status forgetOnRelay(const Relay& relay, const std::string& transfer_id,
                     const std::string& vrel_name);

// When `transfer_id` was received (or discarded) before, the relay is told
// to forget it again, which also finishes a deletion or acknowledgement
// that failed then; a note goes to `err` ("transfer %s was already received
// on %s; removed it from the relay") and the result is true. False when it
// is new. Before the transfer is fetched (`fetched` false), a relay that
// does not have it gives false as well, so that fetching it reports it
// missing as for any other ID.
Result<bool> forgetIfReceived(LocalState& local, const Relay& relay, const std::string& transfer_id,
                              const std::string& vrel_name, bool fetched, std::FILE* err);

}  // namespace vrel
