#include "storage/storage.h"

#include "base/base64.h"
#include "base/files.h"
#include "base/paths.h"
#include "crypto/aes_gcm.h"
#include "crypto/random.h"

namespace vrel {
namespace {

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
  auto sealed =
      gcmSeal(**key, nonce->data(), reinterpret_cast<const std::uint8_t*>(record_json.data()),
              record_json.size(), {});
  if (!sealed) return CipherFailure(sealed.error());

  EncryptedBlob blob{encodeBase64(*nonce), encodeBase64(*sealed)};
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

  auto key = local.localKey();
  if (!key) return fail(key.error());
  if (nonce.size() != kGCMNonceSize) return failf("invalid encrypted file nonce");
  auto plain = gcmOpen(**key, nonce.data(), sealed.data(), sealed.size(), {});
  if (!plain) {
    // Deliberately coarse: wrong key and tampering look the same.
    if (plain.error().step == GCMStep::kSeal) return failf("unable to decrypt local Vrel data");
    return CipherFailure(plain.error());
  }
  return std::string(plain->begin(), plain->end());
}

Status removeLocalFile(const std::string& path) { return removeFile(path); }

}  // namespace vrel
