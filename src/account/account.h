// The local account record (account.dat): the credential and the last
// entitlement the relay reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "storage/local_state.h"
#include "wire/records.h"

namespace vrel {

inline constexpr char kRenewURL[] = "https://vrel.example/renew";

// The relay's entitlement as last reported, and the credential, which only
// account creation issues. Stored flat, in this member order.
struct Account {
  std::string AccountCredential;
  AccountEntitlement Entitlement;

  template <class V>
  void Describe(V& v) {
    v("account_id", Entitlement.AccountID);
    v("account_credential", AccountCredential);
    v("plan", Entitlement.Plan);
    v("valid_from", Entitlement.ValidFrom);
    v("valid_through", Entitlement.ValidThrough);
    v("max_vrel_names", Entitlement.MaxVrelNames);
    v("max_file_size_bytes", Entitlement.MaxFileSizeBytes);
    v("annual_transfer_bytes", Entitlement.AnnualTransferBytes);
    v("network_class", Entitlement.NetworkClass);
    v("transfer_used_bytes", Entitlement.TransferUsedBytes);
  }
};

Status saveAccount(LocalState& local, const Account& account);
// A missing account.dat gives the not-found error (err.isNotFound()).
Result<Account> loadAccount(LocalState& local);

// Refreshes everything but the credential, which only account creation
// issues.
void applyEntitlement(Account& account, const AccountEntitlement& e);
// The record a new Free account starts with.
Account accountFromCreation(const CreateFreeAccountResponse& resp);

// ValidThrough, or "No expiration" when empty.
std::string displayValidThrough(const std::string& valid_through);
// n secure random bytes as unpadded URL-safe base64.
Result<std::string> randomCredential(std::size_t n);

}  // namespace vrel
