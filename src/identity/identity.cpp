/*
 * Keeps the user's identities as one encrypted JSON record, checks names against the wire rules,
 * and picks the identity used when no other is named. Lookups load the whole list and scan it
 * ignoring letter case. The default is stored as a name in the client profile, apart from the
 * identities, so it can name one that is absent or inactive; defaultIdentity settles those cases
 * when it reads it. Changing the default happens under the local records lock.
 */
#include "identity/identity.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "storage/lock.h"
#include "storage/profile.h"
#include "storage/storage.h"
#include "wire/vrel_name.h"

namespace vrel {

namespace {

// The first identity whose name equals `name` ignoring case, or nullptr.
const Identity* findByName(const std::vector<Identity>& identities, std::string_view name) {
  for (const auto& id : identities) {
    if (equalFold(id.Name, name)) return &id;
  }
  return nullptr;
}

}  // namespace

Status validateVrelName(std::string_view name) {
  wire::NameCheck check = wire::checkVrelName(name);
  switch (check.Problem) {
    case wire::NameProblem::None:
      return {};
    case wire::NameProblem::Length:
      return failf("Vrel name must be between {} and {} characters", wire::kMinNameLength,
                   wire::kMaxNameLength);
    case wire::NameProblem::Character: {
      // Report a non-ASCII character whole, a stray byte as one character.
      std::uint32_t cp = 0;
      std::size_t n = decodeUTF8(name, check.Offset, cp);
      // The length must not stay 0, or the message would quote an empty string. For a two-byte
      // character at offset 3 the quoted part is bytes 3 and 4; for an undecodable byte there it
      // is byte 3 alone.
      if (n == 0) n = 1;
      return failf("invalid character {} in Vrel name", quoteRune(name.substr(check.Offset, n)));
    }
    case wire::NameProblem::Begins:
      return failf("Vrel name cannot begin with '-' or '_'");
    case wire::NameProblem::Ends:
      return failf("Vrel name cannot end with '-' or '_'");
  }
  return {};
}

Result<std::vector<Identity>> loadIdentities(LocalState& local) {
  auto path = local.identitiesPath();
  if (!path) return fail(path.error());
  std::vector<Identity> identities;
  if (auto st = readEncryptedJSON(local, *path, identities); !st) {
    // Only a missing file counts as an empty list. Any other read failure is passed on, so that a
    // caller does not take an unreadable store for an empty one.
    if (st.error().isNotFound()) return std::vector<Identity>{};
    return fail(st.error());
  }
  return identities;
}

// The list is written whole, so pass every identity that is to be kept, not just a changed one. No
// lock is taken here.
Status saveIdentities(LocalState& local, const std::vector<Identity>& identities) {
  auto path = local.identitiesPath();
  if (!path) return fail(path.error());
  return writeEncryptedJSON(local, *path, identities);
}

Result<std::string> setDefaultVrelName(LocalState& local, const std::string& name) {
  std::string trimmed(trimSpace(name));
  if (auto st = validateVrelName(trimmed); !st) return fail(st.error());
  auto usable = [&](const std::vector<Identity>& identities) -> Result<const Identity*> {
    const Identity* found = findByName(identities, trimmed);
    if (found == nullptr) return failf("Vrel name {} does not exist locally", quote(trimmed));
    if (!found->Active) {
      return failf("Vrel name {} is inactive and cannot be the default sender", quote(found->Name));
    }
    return found;
  };
  // Refused before the lock is taken, which would create the data directory
  // and its lock file: a failed command leaves no trace.
  auto seen = loadIdentities(local);
  if (!seen) return fail(seen.error());
  if (auto st = usable(*seen); !st) return fail(st.error());
  auto lock = LocalRecordsLock::acquire(local);
  if (!lock) return fail(lock.error());
  // Loaded and checked again under the lock, because another process may have changed the list
  // since the first look. The pointer kept from here on points into this second list.
  auto identities = loadIdentities(local);
  if (!identities) return fail(identities.error());
  auto checked = usable(*identities);
  if (!checked) return fail(checked.error());
  const Identity* found = *checked;
  // The current profile is loaded only to see that it can be read: if it cannot, the command stops
  // before saving over it.
  if (auto current = loadClientProfile(local); !current) return fail(current.error());
  if (auto st = saveClientProfile(local, found->Name); !st) return fail(st.error());
  return found->Name;
}

// A configured default that is active wins. One that is inactive is an error, not a reason to fall
// back to another name. Without a usable setting, the choice falls on the only active identity, if
// there is exactly one.
Result<Identity> defaultIdentity(LocalState& local) {
  auto identities = loadIdentities(local);
  if (!identities) return fail(identities.error());
  if (identities->empty()) {
    return failAs(ErrorCode::kAccount, "no Vrel name exists; run 'vrel init <vrelname>' first");
  }
  auto default_name = loadClientProfile(local);
  if (!default_name) return fail(default_name.error());
  if (!default_name->empty()) {
    // A default naming no stored identity is ignored.
    if (const Identity* found = findByName(*identities, *default_name)) {
      if (found->Active) return *found;
      return failf(
          "default Vrel name {} is inactive; choose an active name with 'vrel names default "
          "<vrelname>'",
          quote(found->Name));
    }
  }
  const Identity* only_active = nullptr;
  int active = 0;
  // only_active ends up at the last active entry, which is the answer only when the count is 1.
  // With two active names the count is 2 and the user is asked to choose.
  for (const auto& id : *identities) {
    if (!id.Active) continue;
    ++active;
    only_active = &id;
  }
  if (active == 1) return *only_active;
  if (active == 0) return failf("no active Vrel name is available");
  return failf("no default Vrel name is configured; run 'vrel names default <vrelname>'");
}

Result<std::optional<Identity>> findLocalIdentity(LocalState& local, const std::string& name) {
  auto identities = loadIdentities(local);
  if (!identities) return fail(identities.error());
  if (const Identity* found = findByName(*identities, name)) return std::optional<Identity>(*found);
  return std::optional<Identity>();
}

}  // namespace vrel
