/*
 * Fills a new buffer from OpenSSL's RAND_bytes and turns a failure into an error that carries
 * OpenSSL's own error text.
 */
#include "crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace vrel {

Result<Bytes> randomBytes(std::size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return failf("crypto/rand: {}", code == 0 ? "random source failed" : buf);
  }
  return out;
}

}  // namespace vrel
