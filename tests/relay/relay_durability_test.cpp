// The relay under stress: killed in the middle of a burst of piece
// uploads, many clients at once, racing writers, a clean stop on SIGTERM,
// and TLS.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "relay/relay_test_util.h"
#include "support/test_support.h"

namespace vrel::testing {
namespace {

namespace fs = std::filesystem;

// Blob files under the relay's data directory, and leftover temporaries.
struct BlobCount {
  // Regular files at any depth under blobs, except those whose direct parent directory is named
  // tmp.
  int blobs = 0;
  int temporaries = 0;
};

// Walks the directory as it is at the moment of the call. The iterator throws if data_dir has no
// blobs directory, which fails the test instead of counting zero.
BlobCount countBlobs(const std::string& data_dir) {
  BlobCount n;
  for (const auto& e : fs::recursive_directory_iterator(data_dir + "/blobs")) {
    // The iterator also yields the subdirectories themselves, which must not count as blobs.
    if (!e.is_regular_file()) continue;
    (e.path().parent_path().filename() == "tmp" ? n.temporaries : n.blobs)++;
  }
  return n;
}

TEST(RelayDurabilityTest, KilledDuringPieceBurstKeepsExactlyTheWholePieces) {
  RelayProcess relay;
  RelayClient client(relay.url());
  TestAccount alice = createAccount(client, "alice");
  TestAccount bob = createAccount(client, "bob");
  ASSERT_EQ(relay.admin({"set-plan", "alice", "personal"}).exit_code,
            0);  // 16 MiB is over Free's file size
  constexpr std::int64_t kChunk = 256 * 1024;
  constexpr int kPieces = 64;
  // 64 pieces of 262,144 bytes less 1000 make 16,776,216 bytes, so the last piece is short.
  StreamStartRequest s = streamOf(alice, "bob", {kChunk * kPieces - 1000}, kChunk);
  ASSERT_EQ(client.post("/v1/transfers/stream/start", s).status, 200);

  PieceBurst burst = uploadUntilKilled(relay.url(), s, kPieces, 12, [&] { relay.kill(SIGKILL); });

  relay.restart();
  // A new client takes its address from the relay again, so the test does not assume that a
  // restart keeps the old one.
  RelayClient after(relay.url());
  std::set<std::int64_t> held = heldPieces(after, alice.credential, s.TransferID, burst);
  // Every blob on disk belongs to a recorded piece; nothing half-written stays.
  BlobCount blobs = countBlobs(relay.dataDir());
  // This is the only transfer, with one file per held piece. A higher count means a blob without a
  // record, a lower one a record whose blob is gone. The count has to precede the finishing
  // uploads, which add blobs.
  EXPECT_EQ(blobs.blobs, static_cast<int>(held.size()));
  EXPECT_EQ(blobs.temporaries, 0);
  finishAndReadBack(after, alice.credential, bob.credential, s, burst, held);
}

TEST(RelayDurabilityTest, RestartKeepsAccountsAndTransfers) {
  RelayProcess relay;
  RelayClient client(relay.url());
  TestAccount alice = createAccount(client, "alice");
  // The name is registered as "Bob", addressed as "bob" and looked up as "BOB", so the restart
  // must also keep the matching that ignores case.
  TestAccount bob = createAccount(client, "Bob");
  TransferEnvelope env = envelopeOf("alice", "bob", "kept", {});
  ASSERT_EQ(client.post("/v1/transfers", SendTransferRequest{alice.credential, env}).status, 200);

  relay.restart();
  RelayClient after(relay.url());
  HTTPAnswer got =
      after.post("/v1/transfers/get", GetTransferRequest{bob.credential, "bob", env.TransferID});
  ASSERT_EQ(got.status, 200) << got.body;
  // Compares the whole JSON text, so a changed field, order or number format would show.
  EXPECT_EQ(got.body, encodeJSON(env));
  EXPECT_EQ(after.get("/v1/vrel-names/BOB").status, 200);
}

TEST(RelayDurabilityTest, ManyClientsAtOnce) {
  RelayProcess relay;
  constexpr int kClients = 40;  // more than the relay's worker threads
  constexpr int kEnvelopes = 4;
  // Sized before the threads start: each one assigns its own element and the vector does not
  // reallocate under them.
  std::vector<TestAccount> accounts(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      RelayClient c(relay.url());
      accounts[i] = createAccount(c, "user-" + std::to_string(i));
    });
  }
  // All accounts must exist before the sends begin, since each client sends to a name that another
  // thread registers.
  for (auto& t : threads) t.join();
  threads.clear();
  // Workers count failures and carry on; the main thread judges the total after the join.
  std::atomic<int> failures{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      RelayClient c(relay.url());
      // The recipients form a ring: user-0 sends to user-1 and user-39 to user-0. Each account
      // thus hears from exactly one sender, which gives the 4 envelopes and 1 stream expected
      // below.
      std::string to = "user-" + std::to_string((i + 1) % kClients);
      for (int k = 0; k < kEnvelopes; ++k) {
        TransferEnvelope env =
            envelopeOf(accounts[i].name.name, to, "message " + std::to_string(k), {5000});
        if (c.post("/v1/transfers", SendTransferRequest{accounts[i].credential, env}).status != 200)
          ++failures;
      }
      // 3000 bytes in pieces of 1024 make three, of 1024, 1024 and 952 bytes, matching the three
      // uploads in the loop.
      StreamStartRequest s = streamOf(accounts[i], to, {3000}, 1024);
      if (c.post("/v1/transfers/stream/start", s).status != 200) ++failures;
      for (int n = 0; n < 3; ++n) {
        if (c.post("/v1/transfers/stream/chunk", pieceOf(s, 0, n)).status != 200) ++failures;
      }
      if (c.post("/v1/transfers/stream/complete",
                 StreamTransferRequest{accounts[i].credential, s.TransferID})
              .status != 200) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  RelayClient c(relay.url());
  for (int i = 0; i < kClients; ++i) {
    auto envelopes = c.call<std::vector<TransferSummary>>(
        "/v1/transfers/list", ListTransfersRequest{accounts[i].credential, accounts[i].name.name});
    auto streams = c.call<std::vector<StreamListItem>>(
        "/v1/transfers/stream/list",
        StreamListRequest{accounts[i].credential, accounts[i].name.name});
    EXPECT_EQ(envelopes.size(), static_cast<std::size_t>(kEnvelopes)) << i;
    EXPECT_EQ(streams.size(), 1u) << i;
  }
}

TEST(RelayDurabilityTest, RacingWritersCannotBreakTheRules) {
  RelayProcess relay;
  // One name, claimed at once in several spellings: exactly one wins.
  const std::vector<std::string> spellings = {"racer", "Racer", "RACER", "rAcer",
                                              "raCer", "racEr", "raceR", "RaCeR"};
  std::atomic<int> won{0}, taken{0};
  std::vector<std::thread> threads;
  for (const auto& name : spellings) {
    threads.emplace_back([&, name] {
      RelayClient c(relay.url());
      TestName n = newName(name);
      HTTPAnswer a =
          c.post("/v1/accounts/free", CreateFreeAccountRequest{n.name, n.public_key, n.key_id});
      if (a.status == 200) ++won;
      if (a.error.Code == "vrel_name_taken") ++taken;
    });
  }
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(taken.load(), static_cast<int>(spellings.size()) - 1);

  // Concurrent sends against an allowance that fits exactly three of them.
  RelayClient c(relay.url());
  TestAccount alice = createAccount(c, "alice");
  TestAccount bob = createAccount(c, "bob");
  // The requests are encoded before the threads start, so the threads do little but post and the
  // sends overlap more.
  std::vector<std::string> bodies;
  for (int i = 0; i < 8; ++i) {
    bodies.push_back(
        encodeJSON(SendTransferRequest{alice.credential, envelopeOf("alice", "bob", "", {4000})}));
  }
  std::int64_t stored =
      static_cast<std::int64_t>(encodeJSON(envelopeOf("alice", "bob", "", {4000}))
                                    .size());  // every one encodes to the same length
  // 1 GiB, the yearly allowance of the Free plan that alice is on.
  std::int64_t limit = std::int64_t{1} << 30;
  // Leaves room for three and a half envelopes. If one took 6000 bytes, 21,000 would be free:
  // three use 18,000 and the remaining 3000 cannot hold a fourth. The spare half keeps the result
  // from hanging on an exact fit.
  ASSERT_EQ(relay.admin({"set-usage", "alice", std::to_string(limit - 3 * stored - stored / 2)})
                .exit_code,
            0);
  std::atomic<int> accepted{0}, over{0};
  for (const auto& body : bodies) {
    threads.emplace_back([&, body] {
      RelayClient rc(relay.url());
      HTTPAnswer a = rc.postRaw("/v1/transfers", body);
      if (a.status == 200) ++accepted;
      if (a.error.Code == "annual_transfer_limit") ++over;
    });
  }
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(accepted.load(), 3);
  // Eight sends less the three that fit. A check made apart from the booking could let more
  // through.
  EXPECT_EQ(over.load(), 5);
  auto status =
      c.call<AccountEntitlement>("/v1/accounts/status", AccountStatusRequest{alice.credential});
  EXPECT_LE(status.TransferUsedBytes, limit);

  // The same piece uploaded concurrently in different versions: the stored
  // piece is one of them whole, its nonce matching its cipher text.
  ASSERT_EQ(relay.admin({"set-usage", "alice", "0"}).exit_code, 0);
  StreamStartRequest s = streamOf(alice, "bob", {1024}, 1024);
  ASSERT_EQ(c.post("/v1/transfers/stream/start", s).status, 200);
  std::vector<StreamChunkRequest> versions;
  // Six requests for the same piece number, built separately so that nonce and cipher text tell
  // them apart.
  for (int i = 0; i < 6; ++i) versions.push_back(pieceOf(s, 0, 0));
  for (int round = 0; round < 5; ++round) {
    for (const auto& v : versions) {
      threads.emplace_back([&, v] {
        RelayClient rc(relay.url());
        EXPECT_EQ(rc.post("/v1/transfers/stream/chunk", v).status, 200);
      });
    }
    // Joining in each round makes six uploads race at a time, and from the second round on they
    // also replace a piece stored earlier.
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ASSERT_EQ(
      c.post("/v1/transfers/stream/complete", StreamTransferRequest{alice.credential, s.TransferID})
          .status,
      200);
  auto got = c.call<StreamChunkGetResponse>(
      "/v1/transfers/stream/chunk/get",
      StreamChunkGetRequest{bob.credential, s.TransferID, s.Files[0].FileID, 0});
  int matches = 0;
  for (const auto& v : versions) {
    // Both parts must come from the same version. A nonce from one upload beside the cipher text
    // of another matches none, and the count stays 0.
    if (got.Payload.Nonce == v.Chunk.Payload.Nonce &&
        got.Payload.CipherText == v.Chunk.Payload.CipherText)
      ++matches;
  }
  EXPECT_EQ(matches, 1);
  // Replaced copies are removed as they are replaced.
  BlobCount blobs = countBlobs(relay.dataDir());
  EXPECT_EQ(blobs.blobs, 3 + 1);  // three envelopes and the one surviving piece
}

TEST(RelayDurabilityTest, BackgroundSweepReclaimsExpiredTransfers) {
  RelayProcess relay("", {"--sweep-interval", "1"});
  RelayClient c(relay.url());
  TestAccount alice = createAccount(c, "alice");
  TestAccount bob = createAccount(c, "bob");
  TransferEnvelope env = envelopeOf("alice", "bob", "brief", {100});
  // Two seconds ahead: late enough for the send to be accepted and its blob counted, soon enough
  // to expire during the wait.
  env.ExpiresAt = timeFromNow(2);
  ASSERT_EQ(c.post("/v1/transfers", SendTransferRequest{alice.credential, env}).status, 200);
  // Proves that there is a blob to reclaim; without it the wait would end at once and the test
  // would pass on nothing.
  ASSERT_EQ(countBlobs(relay.dataDir()).blobs, 1);
  // Wait (bounded) for the expiry to pass and the sweep to run.
  for (int i = 0; i < 150 && countBlobs(relay.dataDir()).blobs > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(countBlobs(relay.dataDir()).blobs, 0);
  EXPECT_EQ(c.post("/v1/transfers/get", GetTransferRequest{bob.credential, "bob", env.TransferID})
                .error.Code,
            "transfer_not_found");
}

// Starts vrel-relay itself so that its exit status can be seen.
TEST(RelayDurabilityTest, SIGTERMStopsTheRelayCleanly) {
  TempDir dir;
  int out[2];
  // The relay prints its address as its first line on standard output, and the pipe brings that
  // line to the test.
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    // Port 0 lets the system choose a free port, which is why the address has to be read back. A
    // successful execl does not return.
    execl(VREL_RELAY_BINARY, VREL_RELAY_BINARY, "--listen", "127.0.0.1:0", "--data",
          dir.file("data").c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit skips the exit handlers and stdio buffers that the child
    // copied from the test process.
    _exit(127);
  }
  // The parent gives up its write end; otherwise a relay that died before printing would leave the
  // read below waiting without an end of file.
  close(out[1]);
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(out[0]);
  // rfind with position 0 tests the start of the string. An empty line, as after a failed exec,
  // fails here.
  ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;
  {
    // The scope destroys the client before the signal is sent.
    RelayClient c(line);
    createAccount(c, "alice");
  }
  kill(pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  // With WNOHANG waitpid returns 0 while the relay still runs and its pid once it is reaped. 200
  // rounds of 50 ms allow about 10 seconds.
  for (int i = 0; i < 200 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    // The stuck process is killed and reaped before FAIL returns from the test, so it does not
    // outlive it.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "vrel-relay did not stop on SIGTERM";
  }
  // An exit code has meaning only after a normal exit. A relay that died of SIGTERM instead of
  // handling it stops here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RelayDurabilityTest, SecondRelayOnTheSameDataIsRefused) {
  RelayProcess relay;
  // Port 0 rules out a clash of ports, so the data directory is the one thing the two relays can
  // contend for.
  CommandResult second =
      runProgram(VREL_RELAY_BINARY, {"--listen", "127.0.0.1:0", "--data", relay.dataDir()}, {});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("in use"), std::string::npos) << second.err;
}

// A start that fails (here on a port another relay holds) removes what it
// created: a data directory it made, or the files it added to one that was
// there; nothing of a directory that already held data.
TEST(RelayDurabilityTest, FailedStartLeavesNothingBehind) {
  RelayProcess busy;
  std::string port = busy.url().substr(busy.url().find("://") + 3);
  TempDir dir;
  // Only "empty" is created here; "fresh" must not exist, so that the relay itself has to make it.
  ASSERT_EQ(mkdir(dir.file("empty").c_str(), 0700), 0);
  struct Case {
    std::string data;
    bool existed;
  };
  for (const Case& c : {Case{dir.file("fresh"), false}, Case{dir.file("empty"), true}}) {
    SCOPED_TRACE(c.data);
    CommandResult r = runProgram(VREL_RELAY_BINARY, {"--listen", port, "--data", c.data}, {});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
    struct stat st {};
    if (!c.existed) {
      EXPECT_NE(stat(c.data.c_str(), &st), 0) << "the data directory is left behind";
      // There is no directory left to list in this case.
      continue;
    }
    ASSERT_EQ(stat(c.data.c_str(), &st), 0);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(c.data))
      left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
  }
  // A directory in use keeps everything.
  CommandResult again =
      runProgram(VREL_RELAY_BINARY, {"--listen", port, "--data", busy.dataDir()}, {});
  EXPECT_EQ(again.exit_code, 1);
  struct stat st {};
  // The first relay is still running on these files, so the failed start must not count them as
  // its own.
  EXPECT_EQ(stat((busy.dataDir() + "/relay.db").c_str(), &st), 0);
  EXPECT_EQ(stat((busy.dataDir() + "/space.reserve").c_str(), &st), 0);
}

TEST(RelayDurabilityTest, StartBelowTheFreeSpaceFloorWarns) {
  TempDir dir;
  {
    // The scope ends the relay before its error output is read back from the file.
    RelayProcess relay("", {"--min-free-space", "1000T"}, dir.file("relay.err"));
    // The floor refuses uploads, not the start: the relay must still come up and give its address.
    ASSERT_FALSE(relay.url().empty());
  }
  std::string err = readWholeFile(dir.file("relay.err"));
  EXPECT_NE(err.find("below --min-free-space"), std::string::npos) << err;
  EXPECT_NE(err.find("uploads will be refused until space is freed"), std::string::npos) << err;
}

// A self-signed certificate for 127.0.0.1 written as PEM files.
void writeSelfSignedCertificate(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 stands for X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now, so the certificate is already in force when the
  // relay starts.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  // A pointer into the certificate, which keeps ownership; it is not freed separately.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, which makes it
  // self-signed.
  X509_set_issuer_name(cert, name);
  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature's size, or 0 on failure.
  ASSERT_NE(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* f = fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  fclose(f);
  f = fopen(key_path.c_str(), "w");
  // Without a cipher the key is written unencrypted, so the relay can load it without a
  // passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(RelayDurabilityTest, ServesOverTLS) {
  TempDir dir;
  writeSelfSignedCertificate(dir.file("cert.pem"), dir.file("key.pem"));
  RelayProcess relay("", {"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
  ASSERT_EQ(relay.url().rfind("https://127.0.0.1:", 0), 0u) << relay.url();
  RelayClient c(relay.url());
  TestAccount alice = createAccount(c, "alice");
  EXPECT_FALSE(alice.credential.empty());
  EXPECT_EQ(c.get("/v1/vrel-names/alice").status, 200);
}

}  // namespace
}  // namespace vrel::testing
