// Cost of one 8 MiB piece through payload cryptography and the wire codec:
// compress, encrypt, compress+encrypt (the sender's work per piece),
// restore (the receiver's), and the JSON round trip of the piece record
// with and without its base64 share.
//
// The codec must stay a small fraction of the crypto work: encode plus
// decode of a piece record under 10% of that piece's compress+encrypt.
// Every benchmark runs on random (incompressible) and on text data.
//
// With VREL_BENCH_KEEP_HEAP=1 the allocator keeps freed piece-sized blocks
// instead of handing them back to the system: on machines where faulting
// fresh pages in is slow, that separates the work itself from the cost of
// the memory it lands in.
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "base/json.h"
#include "crypto/compression.h"
#include "crypto/payload_cipher.h"
#include "transfer/sealing.h"
#include "wire/records.h"

namespace vrel {
namespace {

constexpr std::size_t kPieceSize = std::size_t{8} << 20;

const bool kKeepHeap = [] {
  const char* v = std::getenv("VREL_BENCH_KEEP_HEAP");
  if (v == nullptr || std::string(v) != "1") return false;
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();
const std::string kAAD = "1|stream_AAAAAAAAAAAAAAAAAAAAAA|alice|bob|f1|0";

enum Kind { kRandom = 0, kText = 1 };

const Bytes& Piece(Kind kind) {
  static const Bytes random = [] {
    std::mt19937_64 rng(1);
    Bytes b(kPieceSize);
    for (std::size_t i = 0; i < b.size(); i += 8) {
      std::uint64_t v = rng();
      for (int k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return b;
  }();
  // Prose-like text: words of a few hundred kinds, numbers, punctuation and
  // line breaks; it compresses about as well as ordinary documents.
  static const Bytes text = [] {
    static const char* kWords[] = {
        "the",       "relay",       "stores",    "only",    "ciphertext", "and",     "a",
        "file",      "is",          "sent",      "in",      "pieces",     "of",      "eight",
        "mebibytes", "each",        "with",      "its",     "own",        "nonce",   "name",
        "key",       "transfer",    "recipient", "sender",  "message",    "upload",  "resume",
        "when",      "interrupted", "account",   "plan",    "limit",      "year",    "report",
        "quarterly", "budget",      "meeting",   "notes",   "draft",      "final",   "review",
        "customer",  "order",       "invoice",   "payment", "shipping",   "address", "phone"};
    std::mt19937 rng(2);
    Bytes b;
    b.reserve(kPieceSize + 64);
    int col = 0;
    while (b.size() < kPieceSize) {
      std::string w = kWords[rng() % (sizeof kWords / sizeof *kWords)];
      if (rng() % 11 == 0) w = std::to_string(rng() % 100000);
      if (rng() % 9 == 0) w += rng() % 2 ? "," : ".";
      b.insert(b.end(), w.begin(), w.end());
      col += static_cast<int>(w.size()) + 1;
      if (col > 72) {
        b.push_back('\n');
        col = 0;
      } else {
        b.push_back(' ');
      }
    }
    b.resize(kPieceSize);
    return b;
  }();
  return kind == kRandom ? random : text;
}

const Bytes& Key() {
  static const Bytes key(32, 0x42);
  return key;
}

// A piece sealed once, as a record keeps it, and the stored bytes (gzip
// member or the piece itself) its ciphertext opens to.
struct Sealed {
  SealedPayload payload;
  Bytes stored;
};

Sealed Seal(Kind kind) {
  PayloadSealer sealer;
  Sealed s{ownedPayload(sealer.seal(Piece(kind), Key(), kAAD).value()), {}};
  s.stored = s.payload.CipherText;
  (void)decryptData(Key(), kAAD, s.payload.Encryption, s.payload.Nonce, s.stored);
  return s;
}

const Sealed& SealedPiece(Kind kind) {
  static const Sealed sealed[2] = {Seal(kRandom), Seal(kText)};
  return sealed[kind];
}

StreamChunkRequest ChunkRequest(Kind kind) {
  const Sealed& s = SealedPiece(kind);
  StreamChunkRequest req;
  req.AccountCredential = "vrel_cred_0123456789abcdefghijklmnopqrstuvwxyz";
  req.TransferID = "stream_AAAAAAAAAAAAAAAAAAAAAA";
  req.Chunk.FileID = "f1";
  req.Chunk.ChunkNumber = 0;
  req.Chunk.Payload = s.payload;
  return req;
}

StreamChunkGetResponse ChunkResponse(Kind kind) {
  StreamChunkRequest req = ChunkRequest(kind);
  StreamChunkGetResponse resp;
  resp.TransferID = req.TransferID;
  resp.FileID = req.Chunk.FileID;
  resp.ChunkNumber = req.Chunk.ChunkNumber;
  resp.Payload.Compression = req.Chunk.Payload.Compression;
  resp.Payload.Encryption = req.Chunk.Payload.Encryption;
  resp.Payload.OriginalSize = req.Chunk.Payload.OriginalSize;
  resp.Payload.StoredSize = req.Chunk.Payload.StoredSize;
  resp.Payload.Nonce = std::move(req.Chunk.Payload.Nonce);
  resp.Payload.CipherText = std::move(req.Chunk.Payload.CipherText);
  return resp;
}

void Label(benchmark::State& state, Kind kind, std::size_t bytes) {
  state.SetLabel(std::string(kind == kRandom ? "random" : "text") +
                 (kKeepHeap ? ", heap kept" : ""));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Each benchmark keeps its buffers across iterations, as the piece loops
// keep them across pieces.
void BM_Compress(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const Bytes& piece = Piece(kind);
  auto out = std::make_unique_for_overwrite<std::uint8_t[]>(piece.size());
  for (auto _ : state) {
    auto c = compressPayload(piece.data(), piece.size(), out.get());
    benchmark::DoNotOptimize(c);
  }
  Label(state, kind, piece.size());
}

void BM_Encrypt(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const Bytes& stored = SealedPiece(kind).stored;
  EncryptedData e;
  for (auto _ : state) {
    auto st = encryptData(Key(), stored.data(), stored.size(), kAAD, e);
    benchmark::DoNotOptimize(st);
  }
  Label(state, kind, kPieceSize);
}

// The reference for the codec rule: everything a sender does to a piece
// before it is put into a record.
void BM_CompressEncrypt(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const Bytes& piece = Piece(kind);
  PayloadSealer sealer;
  for (auto _ : state) {
    auto sealed = sealer.seal(piece, Key(), kAAD);
    benchmark::DoNotOptimize(sealed);
  }
  Label(state, kind, piece.size());
}

void BM_Restore(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const SealedPayload& sealed = SealedPiece(kind).payload;
  PayloadOpener opener;
  SealedPayload work = sealed;
  for (auto _ : state) {
    // Opening uses the ciphertext up; refilling the kept buffer is not
    // part of the work measured.
    state.PauseTiming();
    work.CipherText.assign(sealed.CipherText.begin(), sealed.CipherText.end());
    state.ResumeTiming();
    auto r = opener.open(work, Key(), kAAD);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  Label(state, kind, kPieceSize);
}

// The upload record: the client encodes it, the relay decodes it.
void BM_ChunkRequestJSON(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const StreamChunkRequest req = ChunkRequest(kind);
  for (auto _ : state) {
    std::string text = encodeJSON(req);
    StreamChunkRequest back;
    auto st = decodeJSON(text, back);
    if (!st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(back);
  }
  Label(state, kind, kPieceSize);
}

// The download record: the relay encodes it, the client decodes it.
void BM_ChunkGetResponseJSON(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const StreamChunkGetResponse resp = ChunkResponse(kind);
  for (auto _ : state) {
    std::string text = encodeJSON(resp);
    StreamChunkGetResponse back;
    auto st = decodeJSON(text, back);
    if (!st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(back);
  }
  Label(state, kind, kPieceSize);
}

void BM_ChunkGetResponseEncode(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const StreamChunkGetResponse resp = ChunkResponse(kind);
  for (auto _ : state) {
    std::string text = encodeJSON(resp);
    benchmark::DoNotOptimize(text);
  }
  Label(state, kind, kPieceSize);
}

void BM_ChunkGetResponseDecode(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const std::string text = encodeJSON(ChunkResponse(kind));
  for (auto _ : state) {
    StreamChunkGetResponse back;
    auto st = decodeJSON(text, back);
    if (!st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(back);
  }
  Label(state, kind, kPieceSize);
}

// The base64 share of the round trip: subtracted from the JSON figures it
// leaves the codec's own cost.
void BM_CipherTextBase64(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const Bytes& ct = SealedPiece(kind).payload.CipherText;
  for (auto _ : state) {
    std::string text;
    appendBase64(text, ct.data(), ct.size());
    Bytes back;
    if (!decodeBase64(text, back)) state.SkipWithError("base64");
    benchmark::DoNotOptimize(back);
  }
  Label(state, kind, kPieceSize);
}

#define VREL_PIECE_BENCH(fn) \
  BENCHMARK(fn)->Arg(kRandom)->Arg(kText)->Unit(benchmark::kMillisecond)->MinTime(0.5)

VREL_PIECE_BENCH(BM_Compress);
VREL_PIECE_BENCH(BM_Encrypt);
VREL_PIECE_BENCH(BM_CompressEncrypt);
VREL_PIECE_BENCH(BM_Restore);
VREL_PIECE_BENCH(BM_ChunkRequestJSON);
VREL_PIECE_BENCH(BM_ChunkGetResponseJSON);
VREL_PIECE_BENCH(BM_ChunkGetResponseEncode);
VREL_PIECE_BENCH(BM_ChunkGetResponseDecode);
VREL_PIECE_BENCH(BM_CipherTextBase64);

}  // namespace
}  // namespace vrel
