#include "identity/known_keys.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/quote.h"
#include "base/text.h"
#include "crypto/identity_keys.h"
#include "identity/identity.h"
#include "storage/lock.h"
#include "storage/storage.h"

namespace vrel {

namespace {

Status saveKnownKeys(LocalState& local, const std::vector<KnownKey>& keys) {
  auto path = local.knownKeysPath();
  if (!path) return fail(path.error());
  return writeEncryptedJSON(local, *path, keys);
}

Error changedKey(const std::string& name, const std::string& pinned, const std::string& now) {
  return Error(
      fmt::format("the key of {} has changed: pinned {}, the relay now gives {}\n"
                  "if {} really has a new key, run 'vrel keys forget {}' and try again",
                  quote(name), pinned, now, quote(name), name));
}

}  // namespace

Result<std::vector<KnownKey>> loadKnownKeys(LocalState& local) {
  auto path = local.knownKeysPath();
  if (!path) return fail(path.error());
  std::vector<KnownKey> keys;
  if (auto st = readEncryptedJSON(local, *path, keys); !st) {
    if (st.error().isNotFound()) return std::vector<KnownKey>{};
    return wrapf(st.error(), "load pinned keys");
  }
  return keys;
}

Status checkAndPinKey(LocalState& local, const std::string& name, const PublicIdentity& found) {
  if (!equalFold(found.VrelName, name)) {
    return failf("the relay answered for {} when asked for {}", quote(found.VrelName), quote(name));
  }
  // The key ID is what users compare; a key that does not give its own ID
  // is the relay's invention.
  if (identityKeyID(found.PublicKey) != found.KeyID) {
    return failf("the relay's key for {} does not match key ID {}", quote(name), found.KeyID);
  }

  auto own = findLocalIdentity(local, name);
  if (!own) return fail(own.error());
  if (*own) {
    if ((*own)->PublicKey != found.PublicKey) {
      return fail(changedKey(name, (*own)->KeyID, found.KeyID));
    }
    return {};
  }

  auto lock = LocalRecordsLock::acquire(local);
  if (!lock) return fail(lock.error());
  auto keys = loadKnownKeys(local);
  if (!keys) return fail(keys.error());
  for (const KnownKey& k : *keys) {
    if (!equalFold(k.Name, name)) continue;
    if (k.PublicKey != found.PublicKey) return fail(changedKey(name, k.KeyID, found.KeyID));
    return {};
  }
  keys->push_back({name, found.KeyID, found.PublicKey, nowRFC3339UTC()});
  if (auto st = saveKnownKeys(local, *keys); !st) return wrapf(st.error(), "save pinned keys");
  return {};
}

Status forgetKnownKey(LocalState& local, const std::string& name) {
  auto lock = LocalRecordsLock::acquire(local);
  if (!lock) return fail(lock.error());
  auto keys = loadKnownKeys(local);
  if (!keys) return fail(keys.error());
  auto before = keys->size();
  std::erase_if(*keys, [&](const KnownKey& k) { return equalFold(k.Name, name); });
  if (keys->size() == before) return failf("no pinned key for {}", quote(name));
  if (auto st = saveKnownKeys(local, *keys); !st) return wrapf(st.error(), "save pinned keys");
  return {};
}

}  // namespace vrel
