// Throughput of the streaming piece path and of each primitive on it, over
// one file cut into 8 MiB pieces the way a streaming send cuts it.
//
// VREL_BENCH_FILE names the file (bench/streaming.sh passes the files it
// sends); without it a 64 MiB random file is made in $TMPDIR. Every
// benchmark reads the whole file once per iteration and reports bytes/s of
// file content.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "crypto/compression.h"
#include "crypto/payload_cipher.h"
#include "crypto/random.h"
#include "send/stream_send.h"
#include "transfer/sealing.h"
#include "transfer/stream_piece.h"
#include "wire/records.h"
#include "wire/transfers.h"

namespace vrel {
namespace {

constexpr std::size_t kPiece = static_cast<std::size_t>(wire::kPieceSize);

const std::string& benchFile() {
  static const std::string path = [] {
    // The primitives alone: piece-sized blocks come back from the heap
    // instead of being faulted in afresh for every piece, which on some
    // virtual machines costs more than the work measured.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    if (const char* p = std::getenv("VREL_BENCH_FILE"); p != nullptr && *p != '\0') {
      return std::string(p);
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string made = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                       "/vrel-stream-bench-" + std::to_string(::getpid());
    FileHandle f(::open(made.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    for (int i = 0; i < 8 && f.valid(); ++i) {
      auto piece = randomBytes(kPiece);
      if (!piece || !writeAll(f.fd(), piece->data(), piece->size(), made)) std::abort();
    }
    std::atexit([] { ::unlink(benchFile().c_str()); });
    return made;
  }();
  return path;
}

// Calls fn(data, size, piece number) for every piece of the file.
template <class F>
std::int64_t forEachPiece(F&& fn) {
  FileHandle f(::open(benchFile().c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) std::abort();
  static auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
  std::int64_t total = 0;
  for (std::int64_t n = 0;; ++n) {
    auto got = readAt(f.fd(), buffer.get(), kPiece, n * wire::kPieceSize, benchFile());
    if (!got || *got == 0) break;
    fn(buffer.get(), *got, n);
    total += static_cast<std::int64_t>(*got);
  }
  return total;
}

const Bytes& key() {
  static const Bytes k = *generateSymmetricKey();
  return k;
}

void BM_StreamRead(benchmark::State& state) {
  std::int64_t bytes = 0;
  for (auto _ : state) bytes += forEachPiece([](const std::uint8_t*, std::size_t, std::int64_t) {});
  state.SetBytesProcessed(bytes);
}

void BM_StreamSHA256(benchmark::State& state) {
  std::int64_t bytes = 0;
  const std::int64_t size = statPath(benchFile())->size;
  for (auto _ : state) {
    auto digest = streamFileSHA256(benchFile());
    benchmark::DoNotOptimize(digest);
    bytes += size;
  }
  state.SetBytesProcessed(bytes);
}

void BM_StreamGzipAttempt(benchmark::State& state) {
  std::int64_t bytes = 0, stored = 0;
  auto out = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
  for (auto _ : state) {
    bytes += forEachPiece([&](const std::uint8_t* p, std::size_t n, std::int64_t) {
      auto c = compressPayload(p, n, out.get());
      stored += static_cast<std::int64_t>(c.value().value_or(n));
    });
  }
  state.SetBytesProcessed(bytes);
  state.counters["stored_ratio"] = static_cast<double>(stored) / static_cast<double>(bytes);
}

void BM_StreamAESGCM(benchmark::State& state) {
  std::int64_t bytes = 0;
  EncryptedData sealed;
  for (auto _ : state) {
    bytes += forEachPiece([&](const std::uint8_t* p, std::size_t n, std::int64_t i) {
      auto st = encryptData(key(), p, n, streamChunkAAD("1|t|a|b", "f", i), sealed);
      benchmark::DoNotOptimize(st);
    });
  }
  state.SetBytesProcessed(bytes);
}

void BM_StreamBase64(benchmark::State& state) {
  std::int64_t bytes = 0;
  std::string out;
  for (auto _ : state) {
    bytes += forEachPiece([&](const std::uint8_t* p, std::size_t n, std::int64_t) {
      out.clear();
      appendBase64(out, p, n);
      benchmark::DoNotOptimize(out.data());
    });
  }
  state.SetBytesProcessed(bytes);
}

// Everything a sender does to a piece before the network: read, gzip
// attempt, AES-GCM, the JSON body. The sealer and the body are kept across
// pieces, as the upload loop keeps them.
void BM_StreamSendPiecePath(benchmark::State& state) {
  std::int64_t bytes = 0;
  PayloadSealer sealer;
  std::string body;
  for (auto _ : state) {
    bytes += forEachPiece([&](const std::uint8_t* p, std::size_t n, std::int64_t i) {
      auto sealed = sealer.seal({p, n}, key(), streamChunkAAD("1|t|a|b", "f", i));
      if (!sealed) std::abort();
      body.clear();
      body.reserve(sealed->CipherText.size() / 3 * 4 + 4096);
      json::Writer(body).Value(StreamChunkUpload{{}, "t", {"f", i, *sealed}});
      benchmark::DoNotOptimize(body.data());
    });
  }
  state.SetBytesProcessed(bytes);
}

// What a receiver does to a piece after the network: JSON decode, AES-GCM
// open, inflate, with the record and the opener kept across pieces as the
// download loop keeps them. The sealing of each piece is not timed.
void BM_StreamReceivePiecePath(benchmark::State& state) {
  std::int64_t bytes = 0;
  PayloadSealer sealer;
  PayloadOpener opener;
  StreamChunkGetResponse got;
  for (auto _ : state) {
    bytes += forEachPiece([&](const std::uint8_t* p, std::size_t n, std::int64_t i) {
      state.PauseTiming();
      auto aad = streamChunkAAD("1|t|a|b", "f", i);
      StreamChunkGetResponse piece;
      piece.Payload = ownedPayload(sealer.seal({p, n}, key(), aad).value());
      std::string body = encodeJSON(piece);
      state.ResumeTiming();
      if (!decodeJSON(body, got)) std::abort();
      auto restored = opener.open(got.Payload, key(), aad);
      if (!restored || restored->size() != n) std::abort();
    });
  }
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamSHA256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamGzipAttempt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamAESGCM)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamBase64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamSendPiecePath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamReceivePiecePath)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vrel
