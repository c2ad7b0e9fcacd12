/*
 * Derives HKDF-SHA256 keys and HMAC-SHA256 tags through OpenSSL's fetched algorithms, and compares
 * byte strings in constant time. Each derivation or tag fetches its algorithm, makes its own
 * context and frees both on return, so calls share nothing but the digest name. An empty secret or
 * key is refused before OpenSSL is reached.
 */
#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string>

namespace vrel {
namespace {

// Takes the oldest error off OpenSSL's queue and leaves later ones there. A code of 0 means the
// queue was empty, as when a call succeeds but gives an unexpected length, hence the fixed text.
std::unexpected<Error> opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return failf("{}: {}", what, code == 0 ? "OpenSSL failed" : buf);
}

struct KDFFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Not const because OSSL_PARAM takes a plain char pointer; the length 0 passed with it makes
// OpenSSL measure the string.
char kSHA256Name[] = "SHA256";

}  // namespace

Result<Bytes> hkdfSHA256(const Bytes& secret, std::string_view info, std::size_t length) {
  if (secret.empty()) return failf("derive HKDF-SHA256 key: empty secret");
  std::unique_ptr<EVP_KDF, KDFFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return opensslError("fetch HKDF");
  std::unique_ptr<EVP_KDF_CTX, KDFFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return opensslError("create HKDF context");
  std::string info_copy(info);  // OSSL_PARAM takes non-const pointers
  Bytes secret_copy(secret);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, kSHA256Name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret_copy.data(), secret_copy.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_copy.data(), info_copy.size()),
      OSSL_PARAM_construct_end(),
  };
  // HKDF-SHA256 can give at most 255 * 32 = 8160 bytes; a longer request fails in the derive call
  // below.
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // The copy of the secret is wiped on this path as well as on success.
    OPENSSL_cleanse(secret_copy.data(), secret_copy.size());
    return opensslError("derive HKDF-SHA256 key");
  }
  OPENSSL_cleanse(secret_copy.data(), secret_copy.size());
  return out;
}

Result<Bytes> hmacSHA256(const Bytes& key, std::string_view data) {
  // EVP_MAC_init reads an absent key as "keep the previous one".
  if (key.empty()) return failf("compute HMAC-SHA256: empty key");
  std::unique_ptr<EVP_MAC, KDFFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return opensslError("fetch HMAC");
  std::unique_ptr<EVP_MAC_CTX, KDFFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return opensslError("create HMAC context");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, kSHA256Name, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) {
    return opensslError("start HMAC-SHA256");
  }
  if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
      1) {
    return opensslError("compute HMAC-SHA256");
  }
  Bytes out(kHMACSHA256Size);
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return opensslError("finish HMAC-SHA256");
  }
  return out;
}

bool equalConstantTime(const Bytes& a, const Bytes& b) {
  // Sizes go first: CRYPTO_memcmp reads a.size() bytes from both sides, so b must be as long.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vrel
