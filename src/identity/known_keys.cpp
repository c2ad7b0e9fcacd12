/*
 * Stores the pinned public keys of other people's names and decides whether a key given by the
 * relay may be used. checkAndPinKey comes first and creates a pin for a new name;
 * checkSenderSigning and markKeyVerified later set flags on that pin, each only if it still holds
 * the key the caller worked with. Every change loads the whole list, edits it and saves it under
 * one hold of the local records lock, so that concurrent processes do not lose each other's
 * changes.
 */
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

// Writes the whole list and takes no lock, so the caller must hold the records lock from before it
// loaded the list.
Status saveKnownKeys(LocalState& local, const std::vector<KnownKey>& keys) {
  auto path = local.knownKeysPath();
  if (!path) return fail(path.error());
  if (auto st = writeEncryptedJSON(local, *path, keys); !st)
    return wrapf(st.error(), "save pinned keys");
  return {};
}

// The pointer leads into the caller's vector: editing through it changes what is saved next, and
// adding or erasing entries can invalidate it.
KnownKey* findIn(std::vector<KnownKey>& keys, std::string_view name) {
  for (KnownKey& k : keys) {
    if (equalFold(k.Name, name)) return &k;
  }
  return nullptr;
}

// The relay chooses the names it reports; one that breaks the rules (an
// escape sequence, a bidirectional override) is never pinned or shown.
Status checkRelayName(const std::string& name) {
  if (auto st = validateVrelName(name); !st) {
    return wrapf(st.error(), "refusing the Vrel name {} from the relay", quote(name));
  }
  return {};
}

// Builds the refusal for both a pinned key and one of the user's own names. Only a pin can have
// been verified, so the own-name caller passes false and the extra clause is left out.
Error changedKey(const std::string& name, const std::string& pinned, const std::string& now,
                 bool verified) {
  const std::string q = quote(name);
  return Error(
      fmt::format(
          "the key of {} has changed{}: pinned {}, the relay now gives {}\n"
          "compare the safety number ('vrel keys show {}') with {} before you forget the old key: "
          "if it still matches what they see, their key did not change\n"
          "if {} really has a new key, run 'vrel keys forget {}' and try again",
          q, verified ? ", and the old key was verified" : "", pinned, now, q, q, q, q),
      ErrorCode::kKeyChanged);
}

Error unverified(const std::string& name, KeyUse use) {
  const std::string q = quote(name);
  return Error(fmt::format(
      "{} is not verified, and trust = verified {}\n"
      "compare the safety number ('vrel keys show {}') with {}, then run 'vrel keys verify {} "
      "<digits>'",
      q,
      use == KeyUse::kRecipient ? "sends only to verified names"
                                : "receives only from verified names",
      q, q, q));
}

}  // namespace

// Any setting other than kTrustVerified gives the trust-on-first-use policy.
TrustPolicy trustPolicyOf(const Config& config) {
  return config.Trust == kTrustVerified ? TrustPolicy::kVerified : TrustPolicy::kTofu;
}

// Takes no lock itself; callers that go on to save must already hold it. A missing file gives an
// empty list, while other failures are returned so that unreadable pins are not mistaken for none.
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

Result<std::optional<KnownKey>> findKnownKey(LocalState& local, const std::string& name) {
  auto keys = loadKnownKeys(local);
  if (!keys) return fail(keys.error());
  const KnownKey* k = findIn(*keys, name);
  if (k == nullptr) return std::optional<KnownKey>{};
  return std::optional<KnownKey>(*k);
}

// The checks that need no local state come first, so an answer that fails them is refused before
// any pin is read or written.
Status checkAndPinKey(LocalState& local, const std::string& name, const PublicIdentity& found,
                      KeyUse use, TrustPolicy trust) {
  if (auto st = checkRelayName(name); !st) return st;
  if (auto st = checkRelayName(found.VrelName); !st) return st;
  if (!equalFold(found.VrelName, name)) {
    return failf("the relay answered for {} when asked for {}", quote(found.VrelName), quote(name));
  }
  // The key ID is what users compare; a key that does not give its own ID
  // is the relay's invention.
  if (identityKeyID(found.PublicKey) != found.KeyID) {
    return failAs(ErrorCode::kKeyMismatch, "the relay's key for {} does not match key ID {}",
                  quote(name), found.KeyID);
  }

  // The user's own names are compared with the identity store and return here, so they never get a
  // pin from this function and are not subject to the verified policy.
  auto own = findLocalIdentity(local, name);
  if (!own) return fail(own.error());
  if (*own) {
    if ((*own)->PublicKey != found.PublicKey) {
      return fail(changedKey(name, (*own)->KeyID, found.KeyID, false));
    }
    return {};
  }

  // Copied out of the pin because the list and the lock last only to the end of the inner block. A
  // new name leaves it false.
  bool verified = false;
  {
    // Looking up and adding happen under one lock, or two processes meeting the same new name
    // could each pin a different key.
    auto lock = LocalRecordsLock::acquire(local);
    if (!lock) return fail(lock.error());
    auto keys = loadKnownKeys(local);
    if (!keys) return fail(keys.error());
    if (const KnownKey* k = findIn(*keys, name)) {
      if (k->PublicKey != found.PublicKey) {
        return fail(changedKey(name, k->KeyID, found.KeyID, k->Verified));
      }
      verified = k->Verified;
    } else {
      // Verified and Signs keep their false defaults. The name is stored as the caller spelled it,
      // not as the relay returned it.
      keys->push_back({name, found.KeyID, found.PublicKey, nowRFC3339UTC()});
      if (auto st = saveKnownKeys(local, *keys); !st) return st;
    }
  }
  // Tested after the pin is saved, so that a refused new name can still be looked up and verified.
  // Lookups pass, since they only show the key.
  if (trust == TrustPolicy::kVerified && use != KeyUse::kLookup && !verified) {
    return fail(unverified(name, use));
  }
  return {};
}

Status checkSenderSigning(LocalState& local, const std::string& name, const Bytes& public_key,
                          bool manifest_signed, const std::string& transfer_id) {
  auto lock = LocalRecordsLock::acquire(local);
  if (!lock) return fail(lock.error());
  auto keys = loadKnownKeys(local);
  if (!keys) return fail(keys.error());
  KnownKey* k = findIn(*keys, name);
  // A missing pin is normal for the user's own names. If the pin holds another key, what this
  // transfer shows says nothing about that key, so the flag is neither tested nor set.
  if (k == nullptr || k->PublicKey != public_key) return {};
  if (!manifest_signed) {
    if (!k->Signs) return {};
    // The tag can only be stripped, never forged: a sender that signed
    // before and does not now is a relay hiding a rewritten manifest.
    return failAs(ErrorCode::kManifestMismatch,
                  "transfer {} from {} has no signed manifest, but {} signs its transfers",
                  displayText(transfer_id), quote(name), quote(name));
  }
  // The flag only goes from false to true here, and the file is written only on that change. The
  // first signed transfer saves it, later ones return at once, and forgetting the pin is what
  // clears it.
  if (k->Signs) return {};
  k->Signs = true;
  return saveKnownKeys(local, *keys);
}

Status markKeyVerified(LocalState& local, const std::string& name, const Bytes& public_key) {
  auto lock = LocalRecordsLock::acquire(local);
  if (!lock) return fail(lock.error());
  auto keys = loadKnownKeys(local);
  if (!keys) return fail(keys.error());
  KnownKey* k = findIn(*keys, name);
  if (k == nullptr) return failf("no pinned key for {}", quote(name));
  // The user may take a while to compare digits, and the pin can be forgotten and made again
  // meanwhile. Comparing the key keeps the mark off a key that was not the one compared.
  if (k->PublicKey != public_key) {
    return failf("the pinned key of {} changed while it was being verified", quote(name));
  }
  if (k->Verified) return {};
  k->Verified = true;
  return saveKnownKeys(local, *keys);
}

Status forgetKnownKey(LocalState& local, const std::string& name) {
  auto lock = LocalRecordsLock::acquire(local);
  if (!lock) return fail(lock.error());
  auto keys = loadKnownKeys(local);
  if (!keys) return fail(keys.error());
  auto before = keys->size();
  // Removes every entry that matches ignoring case, and an unchanged size then tells that there
  // was none.
  std::erase_if(*keys, [&](const KnownKey& k) { return equalFold(k.Name, name); });
  if (keys->size() == before) return failf("no pinned key for {}", quote(name));
  return saveKnownKeys(local, *keys);
}

}  // namespace vrel
