// Pinned keys (trust on first use): the first public key seen for each Vrel
// name is remembered in known-keys.dat (encrypted like every record), and a
// different key for that name later is refused before anything is
// encrypted, decrypted or written. The user's own names are pinned by the
// identity store itself.
//
// A pin also remembers what was learnt about its key: that the user
// compared the safety number with its owner (verified), and that transfers
// from it arrive with a signed manifest (signs), so that a later unsigned
// one is a downgrade to refuse rather than a sender to warn about. Both
// belong to the key: forgetting the pin forgets them.
//
// Every name shown or pinned here has passed the Vrel name rules; names in
// messages are in quoted form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "storage/config.h"
#include "storage/local_state.h"
#include "wire/records.h"

namespace vrel {

struct KnownKey {
  std::string Name;  // as first seen
  std::string KeyID;
  Bytes PublicKey;
  std::string FirstSeen;  // RFC 3339, UTC
  bool Verified = false;  // the safety number was compared with its owner
  bool Signs = false;     // a transfer from it arrived with a signed manifest

  template <class V>
  void Describe(V& v) {
    v("name", Name);
    v("key_id", KeyID);
    v("public_key", PublicKey);
    v("first_seen", FirstSeen);
    // Left out when false, so a file without them reads as it always did.
    v("verified", Verified, json::kOmitEmpty);
    v("signs", Signs, json::kOmitEmpty);
  }
};

// What a key the relay gave is about to be used for.
enum class KeyUse {
  kLookup,     // shown only (vrel find)
  kRecipient,  // a transfer is about to be encrypted for it
  kSender,     // a transfer from it is about to be opened
};

// Whether only verified names may be sent to and received from
// (configuration `trust = verified`) or every pinned one (`tofu`).
enum class TrustPolicy { kTofu, kVerified };
TrustPolicy trustPolicyOf(const Config& config);

// Empty when known-keys.dat does not exist.
Result<std::vector<KnownKey>> loadKnownKeys(LocalState& local);

// The pin of `name` (any letter case); nullopt when there is none.
Result<std::optional<KnownKey>> findKnownKey(LocalState& local, const std::string& name);

// Checks the key the relay gave when asked for `name`, and pins it when the
// name is new:
// - `name` and the answer's name must pass the Vrel name rules;
// - the answer must be for that name (letter case aside);
// - its key ID must be the one its public key gives;
// - it must equal the key of a local identity of that name, or the pinned
//   key of that name;
// - under TrustPolicy::kVerified, a recipient or sender must be verified
//   (or one of the user's own names); a new name is pinned all the same, so
//   that its safety number can be compared.
// Failures: "the relay's key for %q does not match key ID %s", the
// multi-line "the key of %q has changed: ..." message and the "%q is not
// verified" refusal.
Status checkAndPinKey(LocalState& local, const std::string& name, const PublicIdentity& found,
                      KeyUse use = KeyUse::kLookup, TrustPolicy trust = TrustPolicy::kTofu);

// After a transfer from `name` was opened with `public_key` (the key
// checkAndPinKey accepted) and its manifest checked: a signed manifest marks
// the pin as signing; an unsigned one is refused when the pin already signs:
// "transfer %s from %q has no signed manifest, but %q signs its transfers".
// The user's own names, and a pin that no longer holds `public_key`, are
// left alone.
Status checkSenderSigning(LocalState& local, const std::string& name, const Bytes& public_key,
                          bool manifest_signed, const std::string& transfer_id);

// Marks the pin of `name` verified, provided it still holds `public_key`
// (the key whose safety number the user compared).
Status markKeyVerified(LocalState& local, const std::string& name, const Bytes& public_key);

// Removes the pin of `name` (any letter case). Failure when none exists:
// "no pinned key for %q".
Status forgetKnownKey(LocalState& local, const std::string& name);

}  // namespace vrel
