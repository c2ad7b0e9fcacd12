#include "crypto/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>

namespace vrel {

Digest256 sha256Of(const void* data, std::size_t size) {
  Digest256 out{};
  unsigned int len = 0;
  EVP_Digest(data, size, out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

struct SHA256Stream::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

SHA256Stream::SHA256Stream() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

SHA256Stream::~SHA256Stream() = default;

void SHA256Stream::Update(const void* data, std::size_t size) {
  EVP_DigestUpdate(impl_->ctx, data, size);
}

Digest256 SHA256Stream::Finish() {
  Digest256 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

Status updateFromFile(SHA256Stream& hash, int fd, const std::string& path) {
  constexpr std::size_t kBlock = 1 << 20;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kBlock);
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + path));
    }
    if (n == 0) return {};
    hash.Update(buffer.get(), static_cast<std::size_t>(n));
  }
}

Result<Digest256> sha256OfFile(int fd, const std::string& path) {
  SHA256Stream hash;
  if (auto st = updateFromFile(hash, fd, path); !st) return fail(st.error());
  return hash.Finish();
}

}  // namespace vrel
