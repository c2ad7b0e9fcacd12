// Records the commands of the front end write under -json (see
// context/output.h); each describes its members once, in order.
#pragma once

#include "wire/records.h"

namespace vrel {

// An account's plan and usage as stored locally.
struct EntitlementRecord {
  const AccountEntitlement& e;
  template <class V>
  void Describe(V& v) const {
    v("plan", e.Plan);
    v("max_vrel_names", e.MaxVrelNames);
    v("max_file_size_bytes", e.MaxFileSizeBytes);
    v("transfer_used_bytes", e.TransferUsedBytes);
    v("annual_transfer_bytes", e.AnnualTransferBytes);
    v("network", e.NetworkClass);
    v("valid_through", e.ValidThrough);
  }
};

}  // namespace vrel
