// Vrel names, the local identity store and the choice of the default name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "storage/local_state.h"

namespace vrel {

struct Identity {
  std::string Name;
  std::string CreatedAt;
  Bytes PublicKey;
  Bytes PrivateKey;
  std::string KeyID;
  bool Active = false;

  template <class V>
  void Describe(V& v) {
    v("name", Name);
    v("created_at", CreatedAt);
    v("public_key", PublicKey);
    v("private_key", PrivateKey);
    v("key_id", KeyID);
    v("active", Active);
  }
};

Status validateVrelName(std::string_view name);
// Empty list when identities.dat does not exist.
Result<std::vector<Identity>> loadIdentities(LocalState& local);
Status saveIdentities(LocalState& local, const std::vector<Identity>& identities);

// Makes the local name `name` (any letter case) the default; gives its
// stored spelling.
Result<std::string> setDefaultVrelName(LocalState& local, const std::string& name);

Result<Identity> defaultIdentity(LocalState& local);
// First identity whose name equals `name` ignoring case; nullopt when none.
Result<std::optional<Identity>> findLocalIdentity(LocalState& local, const std::string& name);

}  // namespace vrel
