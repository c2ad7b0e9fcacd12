/*
 * Moves the account record between memory and its encrypted JSON file, and builds one from the
 * relay's creation response. Failures travel back as error values, starting with the path lookup.
 */
#include "account/account.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "crypto/random.h"
#include "storage/storage.h"

namespace vrel {

void applyEntitlement(Account& account, const AccountEntitlement& e) { account.Entitlement = e; }

Account accountFromCreation(const CreateFreeAccountResponse& resp) {
  Account a;
  // Sets everything but the credential, which the next line adds.
  applyEntitlement(a, resp.Entitlement);
  a.AccountCredential = resp.AccountCredential;
  return a;
}

Status saveAccount(LocalState& local, const Account& account) {
  auto path = local.accountPath();
  if (!path) return fail(path.error());
  return writeEncryptedJSON(local, *path, account);
}

Result<Account> loadAccount(LocalState& local) {
  auto path = local.accountPath();
  if (!path) return fail(path.error());
  Account account;
  if (auto st = readEncryptedJSON(local, *path, account); !st) {
    // No account is the account's problem, not the file system's.
    if (st.error().isNotFound()) return fail(st.error().mark(ErrorCode::kAccount));
    // Other failures keep their own code, so callers can tell an unreadable record from an absent
    // one.
    return fail(st.error());
  }
  return account;
}

std::string displayValidThrough(const std::string& valid_through) {
  return valid_through.empty() ? "No expiration" : valid_through;
}

Result<std::string> randomCredential(std::size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) return fail(bytes.error());
  // n counts bytes, not characters: 32 bytes give 43 characters.
  return encodeBase64URL(bytes->data(), bytes->size());
}

}  // namespace vrel
