/*
 * Turns record text into an encrypted JSON file and back. Writing gets the local key, draws a
 * nonce, seals the text, encodes both parts as base64 in an EncryptedBlob and replaces the file;
 * reading undoes these steps in reverse. Both directions take the key from the LocalState they are
 * given, which creates it when missing and keeps it for later calls.
 */
#include "storage/storage.h"

#include "base/base64.h"
#include "base/files.h"
#include "base/paths.h"
#include "crypto/aes_gcm.h"
#include "crypto/random.h"

namespace vrel {
namespace {

// Names the step that failed. kSeal leaves the switch for the encryption message, which suits the
// writer; the reader handles kSeal itself before it calls this.
std::unexpected<Error> CipherFailure(const GCMFailure& f) {
  switch (f.step) {
    case GCMStep::kCipher:
      return wrapf(f.error, "create AES cipher");
    case GCMStep::kGCM:
      return wrapf(f.error, "create AES-GCM cipher");
    case GCMStep::kSeal:
      break;
  }
  return wrapf(f.error, "encrypt local Vrel data");
}

Error Base64Error() { return Error("illegal base64 data"); }

}  // namespace

Status writeEncryptedBytes(LocalState& local, const std::string& path,
                           const std::string& record_json) {
  auto key = local.localKey();
  if (!key) return fail(key.error());
  // A fresh nonce per write: GCM under one key must never reuse a nonce.
  auto nonce = randomBytes(kGCMNonceSize);
  if (!nonce) return wrapf(nonce.error(), "generate encryption nonce");
  // The ciphertext is as long as the plaintext and the tag follows it: a 100-byte record needs 116
  // bytes.
  Bytes sealed(record_json.size() + kGCMTagSize);
  auto done =
      gcmSeal(**key, nonce->data(), reinterpret_cast<const std::uint8_t*>(record_json.data()),
              record_json.size(), {}, sealed.data());
  if (!done) return CipherFailure(done.error());

  EncryptedBlob blob{encodeBase64(*nonce), encodeBase64(sealed)};
  std::string text = encodeJSON(blob);

  if (auto st = mkdirAll(dirName(path), 0700); !st) {
    return wrapf(st.error(), "create storage directory");
  }
  // Replaced atomically: a crash never leaves a half-written record.
  if (auto st = writeFileAtomic(path, text, 0600); !st) {
    return wrapf(st.error(), "write encrypted file");
  }
  return {};
}

Result<std::string> readEncryptedBytes(LocalState& local, const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  EncryptedBlob blob;
  if (auto st = decodeJSON(*text, blob); !st) return wrapf(st.error(), "parse encrypted file");
  Bytes nonce, sealed;
  if (!decodeBase64(blob.Nonce, nonce)) return wrapf(Base64Error(), "decode encryption nonce");
  if (!decodeBase64(blob.CipherText, sealed)) {
    return wrapf(Base64Error(), "decode encrypted data");
  }

  // Asked for only after the file was read and decoded, because localKey() creates a key when
  // there is none, and reading an absent record must not do that.
  auto key = local.localKey();
  if (!key) return fail(key.error());
  // gcmOpen gets the nonce as a bare pointer with no length, so a wrong size has to be stopped
  // here.
  if (nonce.size() != kGCMNonceSize) return failf("invalid encrypted file nonce");
  // Opened in place; the plaintext is the text before the tag.
  auto opened = gcmOpen(**key, nonce.data(), sealed.data(), sealed.size(), {}, sealed.data());
  if (!opened) {
    // Deliberately coarse: wrong key and tampering look the same.
    if (opened.error().step == GCMStep::kSeal) return failf("unable to decrypt local Vrel data");
    return CipherFailure(opened.error());
  }
  return std::string(sealed.begin(), sealed.end() - kGCMTagSize);
}

Status removeLocalFile(const std::string& path) { return removeFile(path); }

}  // namespace vrel
