// The floor bench/streaming.sh compares streaming transfers with: the
// per-byte work of the piece format on one core, with no network and no
// relay.
//
//   stream_floor FILE [OUT-DIR]
//
// Sending: read each 8 MiB piece, SHA-256 it, gzip attempt, AES-256-GCM,
// base64. Receiving: base64 decode, AES-GCM open, inflate, append to a file
// in OUT-DIR, fdatasync, and at the end SHA-256 over the written file read
// back. The sealing that makes the receiver's input is not timed. Storing:
// what a relay does with each sealed piece, a new file in OUT-DIR written
// and synced, then renamed into place with its folder synced; the files
// stay until the end, as a relay keeps them. Prints "send <MB/s> get
// <MB/s> store <MB/s>" in MB (10^6 bytes) of file content per second.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "crypto/payload_cipher.h"
#include "crypto/sha256.h"
#include "transfer/sealing.h"
#include "transfer/stream_piece.h"
#include "wire/transfers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPiece = static_cast<std::size_t>(vrel::wire::kPieceSize);

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "stream_floor: %s\n", what);
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace vrel;
  if (argc < 2) die("usage: stream_floor FILE [OUT-DIR]");
  const std::string path = argv[1];
  const std::string out_path =
      std::string(argc > 2 ? argv[2] : "/tmp") + "/stream-floor-" + std::to_string(::getpid());
  auto key = generateSymmetricKey();
  if (!key) die("no key");

  FileHandle in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  FileHandle out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!in.valid() || !out.valid()) die("cannot open the files");
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
  Clock::duration send{}, get{}, store{};
  const std::string store_dir = out_path + "-store";
  if (::mkdir(store_dir.c_str(), 0700) != 0) die("cannot create the store folder");
  std::vector<std::string> stored;
  std::int64_t total = 0;
  SHA256Stream file_hash;
  std::string text;
  // Kept across pieces, as the streaming loops keep them.
  PayloadSealer sealer;
  PayloadOpener opener;
  SealedPayload received;
  for (std::int64_t n = 0;; ++n) {
    auto t0 = Clock::now();
    auto got = readAt(in.fd(), buffer.get(), kPiece, n * wire::kPieceSize, path);
    if (!got) die("read failed");
    if (*got == 0) break;
    file_hash.Update(buffer.get(), *got);
    auto aad = streamChunkAAD("1|stream_x|alice|bob", "stream_x-file-001", n);
    auto sealed = sealer.seal({buffer.get(), *got}, *key, aad);
    if (!sealed) die("seal failed");
    text.clear();
    appendBase64(text, sealed->CipherText.data(), sealed->CipherText.size());
    auto t1 = Clock::now();
    send += t1 - t0;

    {
      const std::string tmp = store_dir + "/tmp-" + std::to_string(n);
      const std::string final_path = store_dir + "/piece-" + std::to_string(n);
      FileHandle piece(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!piece.valid()) die("cannot create a stored piece");
      preallocate(piece.fd(), 0, static_cast<std::int64_t>(sealed->CipherText.size()));
      if (!writeAll(piece.fd(), sealed->CipherText.data(), sealed->CipherText.size(), tmp))
        die("store write failed");
      if (::fsync(piece.fd()) != 0) die("store sync failed");
      if (!piece.Close(tmp)) die("store close failed");
      if (::rename(tmp.c_str(), final_path.c_str()) != 0) die("store rename failed");
      syncDirectory(store_dir);
      stored.push_back(final_path);
    }
    auto t2 = Clock::now();
    store += t2 - t1;
    t1 = t2;

    received.Compression = sealed->Compression;
    received.Encryption = sealed->Encryption;
    received.OriginalSize = sealed->OriginalSize;
    received.Nonce.assign(sealed->Nonce.begin(), sealed->Nonce.end());
    received.CipherText.clear();
    if (!decodeBase64(text, received.CipherText)) die("decode failed");
    auto restored = opener.open(received, *key, aad);
    if (!restored || restored->size() != *got) die("restore failed");
    if (!writeAll(out.fd(), restored->data(), restored->size(), out_path)) die("write failed");
    if (::fdatasync(out.fd()) != 0) die("fdatasync failed");
    get += Clock::now() - t1;
    total += static_cast<std::int64_t>(*got);
  }
  (void)file_hash.Finish();

  auto t0 = Clock::now();
  FileHandle back(::open(out_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!back.valid()) die("cannot reopen the output");
  SHA256Stream verify;
  for (std::int64_t off = 0;; off += static_cast<std::int64_t>(kPiece)) {
    auto got = readAt(back.fd(), buffer.get(), kPiece, off, out_path);
    if (!got) die("read back failed");
    if (*got == 0) break;
    verify.Update(buffer.get(), *got);
  }
  (void)verify.Finish();
  get += Clock::now() - t0;
  ::unlink(out_path.c_str());
  for (const auto& f : stored) ::unlink(f.c_str());
  ::rmdir(store_dir.c_str());

  std::printf("send %.1f get %.1f store %.1f\n", static_cast<double>(total) / 1e6 / seconds(send),
              static_cast<double>(total) / 1e6 / seconds(get),
              static_cast<double>(total) / 1e6 / seconds(store));
  return 0;
}
