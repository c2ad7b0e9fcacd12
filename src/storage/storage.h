// Records holding secrets, stored as JSON encrypted with AES-256-GCM under
// the random 32-byte local key (.local-key). Record files are replaced
// atomically; the local key is created exclusively, so a concurrent
// process's key is never overwritten.
#pragma once

#include <string>

#include "base/json.h"
#include "storage/local_state.h"

namespace vrel {

// The content of every encrypted record file: the 12-byte nonce and the
// ciphertext followed by the 16-byte tag, both as padded standard base64.
struct EncryptedBlob {
  std::string Nonce;
  std::string CipherText;

  template <class V>
  void Describe(V& v) {
    v("nonce", Nonce);
    v("cipher_text", CipherText);
  }
};

// Encrypts already-encoded record JSON under the local key of `local` and
// writes the wrapper to path.
Status writeEncryptedBytes(LocalState& local, const std::string& path,
                           const std::string& record_json);
// Reads and decrypts the wrapper at path into the record's JSON text. A
// missing file gives the not-found error unchanged (and creates no key).
Result<std::string> readEncryptedBytes(LocalState& local, const std::string& path);

template <class T>
Status writeEncryptedJSON(LocalState& local, const std::string& path, const T& record) {
  return writeEncryptedBytes(local, path, encodeJSON(record));
}

template <class T>
Status readEncryptedJSON(LocalState& local, const std::string& path, T& record) {
  auto plain = readEncryptedBytes(local, path);
  if (!plain) return fail(plain.error());
  if (auto st = decodeJSON(*plain, record); !st) {
    return wrapf(st.error(), "parse decrypted data");
  }
  return {};
}

// Deletes the file; a missing file is success.
Status removeLocalFile(const std::string& path);

}  // namespace vrel
