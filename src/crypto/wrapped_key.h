// The wrapped transfer key as it travels in relay records and is kept in
// the resumable send state.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace vrel {

inline constexpr char kKeyWrapMethod[] = "x25519-aes-256-gcm";

struct WrappedKey {
  std::string Method;
  Bytes Nonce;       // 12 bytes
  Bytes CipherText;  // 32 key bytes + 16-byte tag

  template <class V>
  void Describe(V& v) {
    v("method", Method);
    v("nonce", Nonce);
    v("cipher_text", CipherText);
  }
};

}  // namespace vrel
