// Pinned keys (trust on first use): the first public key seen for each Vrel
// name is remembered in known-keys.dat (encrypted like every record), and a
// different key for that name later is refused before anything is
// encrypted, decrypted or written. The user's own names are pinned by the
// identity store itself.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "storage/local_state.h"
#include "wire/records.h"

namespace vrel {

struct KnownKey {
  std::string Name;  // as first seen
  std::string KeyID;
  Bytes PublicKey;
  std::string FirstSeen;  // RFC 3339, UTC

  template <class V>
  void Describe(V& v) {
    v("name", Name);
    v("key_id", KeyID);
    v("public_key", PublicKey);
    v("first_seen", FirstSeen);
  }
};

// Empty when known-keys.dat does not exist.
Result<std::vector<KnownKey>> loadKnownKeys(LocalState& local);

// Checks the key the relay gave when asked for `name`, and pins it when the
// name is new:
// - the answer must be for that name (letter case aside);
// - its key ID must be the one its public key gives;
// - it must equal the key of a local identity of that name, or the pinned
//   key of that name.
// Failures: "the relay's key for %q does not match key ID %s", and the
// two-line "the key of %q has changed: ..." message.
Status checkAndPinKey(LocalState& local, const std::string& name, const PublicIdentity& found);

// Removes the pin of `name` (any letter case). Failure when none exists:
// "no pinned key for %q".
Status forgetKnownKey(LocalState& local, const std::string& name);

}  // namespace vrel
