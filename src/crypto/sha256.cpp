/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or through a stream object
 * that owns a digest context. File hashing feeds that stream: a lookahead producer fills two
 * alternating buffers while the caller hashes, and a read error travels inside a block so that the
 * consuming loop can return it. Finish ends the computation, so no Update may follow it.
 */
#include "crypto/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "base/lookahead.h"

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

// Defined here, where Impl is complete: unique_ptr cannot delete the type that the header only
// declares.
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
  // The next block is read on another thread while this one is hashed:
  // the copy out of the page cache costs a tenth of the hashing. Two
  // buffers take turns, since at most two blocks exist at a time.
  std::array<std::unique_ptr<std::uint8_t[]>, 2> buffers;
  for (auto& b : buffers) b = std::make_unique_for_overwrite<std::uint8_t[]>(kBlock);
  struct Block {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    Status read;
  };
  std::size_t turn = 0;
  bool ended = false;
  // Declared after the buffers and flags it captures by reference, so it is destroyed before them.
  Lookahead<Block> blocks([&]() -> std::optional<Block> {
    if (ended) return std::nullopt;
    // Reads 0, 1, 2 go to buffers 0, 1, 0.
    std::uint8_t* into = buffers[turn++ % buffers.size()].get();
    for (;;) {
      const ssize_t n = ::read(fd, into, kBlock);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ended = true;
      if (n < 0) return Block{nullptr, 0, fail(Error::fromErrno(errno, "read " + path))};
      if (n == 0) return std::nullopt;
      return Block{into, static_cast<std::size_t>(n), {}};
    }
  });
  while (auto block = blocks.next()) {
    // The blocks before a failed read are already in the hash, so after an error its state covers
    // only part of the file.
    if (!block->read) return block->read;
    hash.Update(block->data, block->size);
  }
  return {};
}

Result<Digest256> sha256OfFile(int fd, const std::string& path) {
  SHA256Stream hash;
  if (auto st = updateFromFile(hash, fd, path); !st) return fail(st.error());
  return hash.Finish();
}

}  // namespace vrel
