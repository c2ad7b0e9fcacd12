// The local account record (account.dat): the credential and the last
// entitlement the relay reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "wire/records.h"

namespace vrel {

inline constexpr char kRenewURL[] = "https://vrel.example/renew";

struct Account {
  std::string AccountID;
  std::string AccountCredential;
  std::string Plan;
  std::string ValidFrom;
  std::string ValidThrough;
  std::int64_t MaxVrelNames = 0;
  std::int64_t MaxFileSizeBytes = 0;
  std::int64_t AnnualTransferBytes = 0;
  std::string NetworkClass;
  std::int64_t TransferUsedBytes = 0;

  template <class V>
  void Describe(V& v) {
    v("account_id", AccountID);
    v("account_credential", AccountCredential);
    v("plan", Plan);
    v("valid_from", ValidFrom);
    v("valid_through", ValidThrough);
    v("max_vrel_names", MaxVrelNames);
    v("max_file_size_bytes", MaxFileSizeBytes);
    v("annual_transfer_bytes", AnnualTransferBytes);
    v("network_class", NetworkClass);
    v("transfer_used_bytes", TransferUsedBytes);
  }
};

Status saveAccount(const Account& account);
// A missing account.dat gives the not-found error (err.isNotFound()).
Result<Account> loadAccount();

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
