// Storing 8 MiB pieces through RelayService (the relay's whole piece path
// below HTTP: checks, durable blob write, record and charge), one after
// another, on each storage backend: SQLite with files, PostgreSQL with
// files, PostgreSQL alone. The PostgreSQL runs need VREL_BENCH_PG_URL;
// bench/relay_pg_bench.sh starts a private server and sets it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/clock.h"
#include "base/text.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "relay/store/file_blob_store.h"
#include "relay/store/pg/pg_blob_store.h"
#include "relay/store/pg/pg_record_store.h"
#include "relay/service/relay_service.h"
#include "relay/store/sqlite/sqlite_record_store.h"

namespace vrel::relay {
namespace {

constexpr std::int64_t kPiece = 8 << 20;
constexpr std::int64_t kPiecesInFile = 60000;  // more than any run stores

enum class Backend { kSQLite, kPostgresFiles, kPostgres };

// Aborts because a benchmark without its random input has nothing to measure.
Bytes randomOrDie(std::size_t n) {
  auto b = randomBytes(n);
  if (!b) std::abort();
  return *b;
}

std::string hexID(std::size_t bytes) {
  Bytes b = randomOrDie(bytes);
  return hexLower(b.data(), b.size());
}

// The stores for one run, in a fresh directory removed afterwards.
struct Stores {
  std::string dir;
  std::unique_ptr<RecordStore> records;
  std::unique_ptr<BlobStore> blobs;
  // An empty dir means that no directory was made. The error_code overload keeps a failed removal
  // from throwing out of the destructor.
  ~Stores() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Returns an empty string on success and otherwise the reason, which the benchmark reports as
// skipped. On failure s may be partly filled; its destructor handles that.
std::string openStores(Backend b, Stores& s) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vrel-piece-bench.XXXXXX").string();
  // mkdtemp replaces the six X in place, so tmpl holds the real path afterwards. It goes into
  // s.dir at once, so the directory is removed even if a store fails to open.
  if (::mkdtemp(tmpl.data()) == nullptr) return "mkdtemp failed";
  s.dir = tmpl;
  const char* url = std::getenv("VREL_BENCH_PG_URL");
  // Checked for both PostgreSQL backends, since each keeps at least its records there. SQLite runs
  // without the variable.
  if (b != Backend::kSQLite && (url == nullptr || *url == '\0'))
    return "set VREL_BENCH_PG_URL (bench/relay_pg_bench.sh)";
  if (b == Backend::kSQLite) {
    auto r = SQLiteRecordStore::open(s.dir + "/relay.db");
    if (!r) return r.error().text();
    s.records = std::move(*r);
  } else {
    auto r = PgRecordStore::open(url);
    if (!r) return r.error().text();
    s.records = std::move(*r);
  }
  if (b == Backend::kPostgres) {
    auto bl = PgBlobStore::open(url);
    if (!bl) return bl.error().text();
    s.blobs = std::move(*bl);
  } else {
    // Reached for SQLite and for PostgreSQL with files: both keep blobs under the run's own
    // directory, so these two runs differ in the record store alone.
    auto bl = FileBlobStore::open(s.dir + "/blobs");
    if (!bl) return bl.error().text();
    s.blobs = std::move(*bl);
  }
  return "";
}

struct Party {
  std::string credential;
  std::string name;
  std::string key_id;
};

// Registers an account through the service, then changes its plan directly in the record store.
// Any failure aborts, since no benchmark can run without both parties.
Party createParty(RelayService& service, RecordStore& records, const std::string& name) {
  Bytes pk = randomOrDie(32);
  Digest256 d = sha256Of(pk.data(), pk.size());
  // The first 12 bytes of the key's SHA-256, 16 characters in base64url. The manifest later names
  // the parties' keys by this ID.
  Party p{"", name, encodeBase64URL(d.data(), 12)};
  auto r = service.createFreeAccount(CreateFreeAccountRequest{name, pk, p.key_id});
  if (!r) std::abort();
  p.credential = r->AccountCredential;
  // Business: files and yearly volume far beyond what a run stores.
  auto owner = records.findName(name);
  // The account was created just above, so the name is taken to exist and the results are
  // dereferenced unchecked.
  auto account = records.accountByRowID((*owner)->AccountRowID);
  AccountRecord a = **account;
  a.PlanKey = "business";
  if (!records.updateAccountTerms(a)) std::abort();
  return p;
}

// One file of kPiecesInFile pieces from alice to bob.
StreamStartRequest manifestOf(const Party& alice, const Party& bob) {
  StreamStartRequest start;
  start.AccountCredential = alice.credential;
  start.Version.push_back('1');  // assigning "1" trips a GCC 12 -Wrestrict false positive here
  Bytes id = randomOrDie(16);
  start.TransferID = "stream_" + encodeBase64URL(id.data(), id.size());
  start.Sender = alice.name;
  start.Recipient = bob.name;
  start.CreatedAt = formatRFC3339UTC(std::time(nullptr));
  start.ExpiresAt = formatRFC3339UTC(std::time(nullptr) + 86400);
  start.SenderKeyID = alice.key_id;
  start.RecipientKeyID = bob.key_id;
  start.WrappedTransferKey = WrappedKey{"x25519-aes-256-gcm", randomOrDie(12), randomOrDie(48)};
  StreamFileManifest f;
  f.FileID = start.TransferID + "-file-001";
  f.FileName = "big.bin";
  // 60000 pieces of 8388608 bytes are 503316480000 bytes, far past 32 bits, hence the 64-bit
  // constants. The size is only declared; a run stores just the pieces it sends.
  f.OriginalSize = kPiece * kPiecesInFile;
  f.ChunkSize = kPiece;
  f.ChunkCount = kPiecesInFile;
  f.SHA256 = hexID(32);
  start.Files.push_back(f);
  return start;
}

// Everything up to the loop is untimed setup: stores, two accounts and a started stream, in that
// order, because each step needs the one before it. A failure in opening the stores or starting
// the stream skips this backend and lets the others run.
void BM_RelayPiece(benchmark::State& state, Backend backend) {
  Stores stores;
  if (std::string problem = openStores(backend, stores); !problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  // Declared after stores and so destroyed before them, which matters because it is built on both.
  RelayService service(*stores.records, *stores.blobs);
  // The PostgreSQL database is not removed with the directory, so fixed names would meet the
  // accounts of an earlier run. Four bytes give eight hex digits.
  std::string suffix = hexID(4);
  Party alice = createParty(service, *stores.records, "alice-" + suffix);
  Party bob = createParty(service, *stores.records, "bob-" + suffix);

  StreamStartRequest start = manifestOf(alice, bob);
  const StreamFileManifest& f = start.Files[0];
  if (auto r = service.startStream(start); !r) {
    state.SkipWithError(r.error().Message.c_str());
    return;
  }

  StreamChunkRequest piece;
  piece.AccountCredential = alice.credential;
  piece.TransferID = start.TransferID;
  piece.Chunk.FileID = f.FileID;
  piece.Chunk.Payload.Compression = "none";
  piece.Chunk.Payload.Encryption = "aes-256-gcm";
  piece.Chunk.Payload.OriginalSize = kPiece;
  piece.Chunk.Payload.Nonce = randomOrDie(12);
  // Made once and sent for every piece, so generating 8 MiB of random data stays out of the
  // timing. The extra 16 bytes are the GCM tag.
  piece.Chunk.Payload.CipherText = randomOrDie(static_cast<std::size_t>(kPiece) + 16);
  piece.Chunk.Payload.StoredSize = kPiece + 16;

  std::int64_t n = 0;
  for (auto _ : state) {
    // Each iteration stores a piece number not used before, here 0 to 63, so every call does the
    // work of a new piece and stays below kPiecesInFile.
    piece.Chunk.ChunkNumber = n++;
    auto r = service.storeChunk(piece);
    if (!r) {
      state.SkipWithError(r.error().Message.c_str());
      return;
    }
  }
  // Counts ciphertext with its tag: 8388624 bytes per piece, 536871936 for 64 pieces.
  state.SetBytesProcessed(state.iterations() * (kPiece + 16));
  // kIsRate divides the total by the elapsed time, giving megabytes of 10^6 bytes per second.
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * (kPiece + 16)) / 1e6, benchmark::Counter::kIsRate);
}

// 64 pieces: 512 MiB per backend, enough to pass the caches.
BENCHMARK_CAPTURE(BM_RelayPiece, SQLite, Backend::kSQLite)
    ->Iterations(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Real time is what counts here: waiting for the disk or the database server uses little CPU time
// in this process and would otherwise be missing from the rate.
BENCHMARK_CAPTURE(BM_RelayPiece, PostgresFiles, Backend::kPostgresFiles)
    ->Iterations(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The fixed iteration count gives every backend the same amount of data, whatever its speed.
BENCHMARK_CAPTURE(BM_RelayPiece, Postgres, Backend::kPostgres)
    ->Iterations(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vrel::relay
