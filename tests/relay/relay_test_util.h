// Helpers for driving a real vrel-relay over HTTP: a JSON client that keeps
// the raw answer, throwaway identities, and builders for envelopes, stream
// manifests and pieces with random (but size-consistent) cipher text.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "wire/records.h"

namespace vrel::testing {

// Carries the outcome of a request as data instead of failing the test, so a test can assert on
// refusals. The error stays at its defaults when the body is not a JSON error.
struct HTTPAnswer {
  int status = 0;  // -1 when no answer came
  std::string body;
  ErrorBody error;  // filled for non-2xx answers with a JSON error body
};

inline std::string toUpperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A free loopback port (for a metrics listener).
inline int freePort() {
  // If socket() fails, fd is -1 and the bind below fails too, so that case also ends in the -1
  // return.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays zero from the initializer, which makes the kernel choose a free one;
  // getsockname then reads back which. The socket is closed before returning so that the caller
  // can bind the port itself.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Aborts the whole test program when the random source fails, so callers need no error path.
inline Bytes randomData(std::size_t n) {
  auto b = randomBytes(n);
  if (!b) std::abort();
  return *b;
}

class RelayClient {
 public:
  explicit RelayClient(const std::string& url) : client_(url) {
    // Test relays use self-signed certificates.
    client_.enable_server_certificate_verification(false);
    // A timeout surfaces as status -1 through finish(), like a refused connection.
    client_.set_connection_timeout(10, 0);
    client_.set_read_timeout(120, 0);
    client_.set_write_timeout(120, 0);
  }

  // Sends the body byte for byte. The burst helpers below rely on this to send bodies they encoded
  // in advance.
  HTTPAnswer postRaw(const std::string& path, const std::string& body) {
    return finish(client_.Post(path.c_str(), body, "application/json"));
  }
  template <class Req>
  HTTPAnswer post(const std::string& path, const Req& req) {
    return postRaw(path, encodeJSON(req));
  }
  HTTPAnswer get(const std::string& path) { return finish(client_.Get(path.c_str())); }

  // Posts and decodes a 2xx answer; records a test failure otherwise.
  template <class Resp, class Req>
  Resp call(const std::string& path, const Req& req) {
    HTTPAnswer a = post(path, req);
    Resp out{};
    // The check is for exactly 200. The failure is recorded without stopping the test, because a
    // function that returns a value cannot use ASSERT; the caller goes on with a default Resp.
    if (a.status != 200) {
      ADD_FAILURE() << path << " answered " << a.status << ": " << a.body;
      return out;
    }
    if (auto st = decodeJSON(a.body, out); !st) ADD_FAILURE() << path << ": " << st.error().text();
    return out;
  }

 private:
  static HTTPAnswer finish(const httplib::Result& r) {
    HTTPAnswer a;
    // Without an answer there is no response to dereference, so the transport error's name goes
    // into the body, where failure messages will show it.
    if (!r) {
      a.status = -1;
      a.body = httplib::to_string(r.error());
      return a;
    }
    a.status = r->status;
    a.body = r->body;
    // The decode result is dropped on purpose: an error answer need not be JSON, and its text is
    // still in the body.
    if (a.status < 200 || a.status > 299) (void)decodeJSON(a.body, a.error);
    return a;
  }

  httplib::Client client_;
};

struct TestName {
  std::string name;
  Bytes public_key;
  std::string key_id;
};

// The public key is plain random bytes with no private key behind it. The key ID is the first 12
// bytes of its SHA-256 digest, which base64url turns into 16 characters.
inline TestName newName(const std::string& name) {
  TestName n{name, randomData(32), ""};
  Digest256 d = sha256Of(n.public_key.data(), n.public_key.size());
  n.key_id = encodeBase64URL(d.data(), 12);
  return n;
}

struct TestAccount {
  std::string credential;
  TestName name;
};

// When the call fails, the test failure is already recorded and the credential comes from a
// default response, so later requests with it should be expected to fail too.
inline TestAccount createAccount(RelayClient& c, const std::string& name) {
  TestAccount a{"", newName(name)};
  auto resp = c.call<CreateFreeAccountResponse>(
      "/v1/accounts/free", CreateFreeAccountRequest{a.name.name, a.name.public_key, a.name.key_id});
  a.credential = resp.AccountCredential;
  return a;
}

inline std::string newEnvelopeID() {
  Bytes b = randomData(16);
  return hexLower(b.data(), b.size());
}

inline std::string newStreamID() {
  Bytes b = randomData(16);
  return "stream_" + encodeBase64URL(b.data(), b.size());
}

// Counts from the real system clock, not from a clock the test moves; a negative argument gives a
// time in the past.
inline std::string timeFromNow(std::int64_t seconds) {
  return formatRFC3339UTC(std::time(nullptr) + static_cast<std::time_t>(seconds));
}

// A payload as the client would store it uncompressed: cipher text is the
// original size plus the 16-byte tag.
inline TransferPayload payloadOf(std::int64_t original_size) {
  TransferPayload p;
  p.Compression = "none";
  p.Encryption = "aes-256-gcm";
  p.OriginalSize = original_size;
  p.Nonce = randomData(12);
  p.CipherText = randomData(static_cast<std::size_t>(original_size) + 16);
  // Taken from the buffer itself so that the two agree: an original size of 100 gives 116 here.
  p.StoredSize = static_cast<std::int64_t>(p.CipherText.size());
  return p;
}

inline TransferFile fileOf(const std::string& file_name, std::int64_t original_size) {
  TransferPayload p = payloadOf(original_size);
  // The values are matched to the members by position, so this list must follow the order in which
  // TransferFile declares them.
  return TransferFile{file_name,    p.Compression, p.Encryption, p.OriginalSize,
                      p.StoredSize, p.Nonce,       p.CipherText};
}

inline WrappedKey wrappedKey() {
  return WrappedKey{"x25519-aes-256-gcm", randomData(12), randomData(48)};
}

inline TransferEnvelope envelopeOf(const std::string& sender, const std::string& recipient,
                                   const std::string& message,
                                   const std::vector<std::int64_t>& file_sizes) {
  TransferEnvelope e;
  e.Version = "1";
  e.TransferID = newEnvelopeID();
  e.Sender = sender;
  e.Recipient = recipient;
  e.CreatedAt = timeFromNow(0);
  e.ExpiresAt = timeFromNow(86400);
  // Just the length of the message is used, not its text: "kept" becomes 4 original and 20 stored
  // bytes of random data. An empty message leaves the field unset.
  if (!message.empty()) e.Message = payloadOf(static_cast<std::int64_t>(message.size()));
  for (std::size_t i = 0; i < file_sizes.size(); ++i) {
    e.Files.push_back(fileOf("file-" + std::to_string(i + 1) + ".bin", file_sizes[i]));
  }
  // A message with sizes {100} is "mixed" and one with {} is "message"; an empty message gives
  // "file" whatever the list holds.
  e.Type = message.empty() ? "file" : (file_sizes.empty() ? "message" : "mixed");
  e.WrappedTransferKey = wrappedKey();
  // Both key IDs are fixed text of the same 16-character length as those from newName, and are
  // unrelated to any account's key.
  e.SenderKeyID = "senderkeyid00000";
  e.RecipientKeyID = "recipkeyid000000";
  return e;
}

// Rounds up by adding chunk - 1 before the truncating division: 3000 bytes in pieces of 1024 give
// 4023 / 1024 = 3, 2048 give 2, and an empty file gives 0. The chunk size must be positive.
inline std::int64_t pieceCount(std::int64_t size, std::int64_t chunk) {
  return (size + chunk - 1) / chunk;
}

// A start request for files of the given sizes, all with one piece size.
inline StreamStartRequest streamOf(const TestAccount& sender, const std::string& recipient,
                                   const std::vector<std::int64_t>& sizes,
                                   std::int64_t chunk_size) {
  StreamStartRequest r;
  r.AccountCredential = sender.credential;
  r.Version = "1";
  r.TransferID = newStreamID();
  r.Sender = sender.name.name;
  r.Recipient = recipient;
  r.CreatedAt = timeFromNow(0);
  r.ExpiresAt = timeFromNow(86400);
  r.SenderKeyID = sender.name.key_id;
  r.RecipientKeyID = "recipkeyid000000";
  r.WrappedTransferKey = wrappedKey();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    StreamFileManifest f;
    char num[24];
    // Pads to at least three digits and grows beyond that, so file 1 is "001" and file 1000 is
    // "1000", and the IDs stay distinct within the stream.
    std::snprintf(num, sizeof num, "%03zu", i + 1);
    f.FileID = r.TransferID + "-file-" + num;
    f.FileName = "part " + std::to_string(i + 1) + ".dat";
    f.OriginalSize = sizes[i];
    f.ChunkSize = chunk_size;
    f.ChunkCount = pieceCount(sizes[i], chunk_size);
    // The digest is random too, so it matches no content that pieceOf produces.
    Bytes digest = randomData(32);
    f.SHA256 = hexLower(digest.data(), digest.size());
    r.Files.push_back(f);
  }
  return r;
}

// Piece n of a manifest file, with fresh random cipher text.
inline StreamChunkRequest pieceOf(const StreamStartRequest& s, std::size_t file, std::int64_t n) {
  // The file index counts from zero, and at() throws if it is out of range.
  const StreamFileManifest& f = s.Files.at(file);
  StreamChunkRequest r;
  r.AccountCredential = s.AccountCredential;
  r.TransferID = s.TransferID;
  r.Chunk.FileID = f.FileID;
  r.Chunk.ChunkNumber = n;
  r.Chunk.Payload.Compression = "none";
  r.Chunk.Payload.Encryption = "aes-256-gcm";
  // The last piece takes what remains: for 3000 bytes in pieces of 1024, piece 2 holds 3000 - 2048
  // = 952. n must stay between 0 and ChunkCount - 1; piece 3 would come out as -72, which is no
  // usable buffer size.
  r.Chunk.Payload.OriginalSize = std::min(f.ChunkSize, f.OriginalSize - n * f.ChunkSize);
  r.Chunk.Payload.Nonce = randomData(12);
  r.Chunk.Payload.CipherText =
      randomData(static_cast<std::size_t>(r.Chunk.Payload.OriginalSize) + 16);
  r.Chunk.Payload.StoredSize = static_cast<std::int64_t>(r.Chunk.Payload.CipherText.size());
  return r;
}

// Pieces of one stream uploaded from four connections at once until `kill`
// stops the relay, which happens once `kill_after` pieces are acknowledged.
struct PieceBurst {
  // Kept because pieceOf gives different bytes on each call; the read-back compares against these.
  // The bodies hold the same pieces encoded, at the same index.
  std::vector<StreamChunkRequest> pieces;
  std::vector<std::string> bodies;
  std::set<std::int64_t> acknowledged;
};

inline PieceBurst uploadUntilKilled(const std::string& url, const StreamStartRequest& s,
                                    int piece_count, int kill_after,
                                    const std::function<void()>& kill) {
  PieceBurst burst;
  // Everything is built before the threads start, so they can read the bodies without a lock. The
  // pieces come from the stream's first file, which must have at least piece_count of them.
  for (int n = 0; n < piece_count; ++n) {
    burst.pieces.push_back(pieceOf(s, 0, n));
    burst.bodies.push_back(encodeJSON(burst.pieces.back()));
  }
  std::atomic<int> next{0};
  std::atomic<int> acknowledged_count{0};
  std::mutex mu;
  std::vector<std::thread> uploaders;
  for (int t = 0; t < 4; ++t) {
    uploaders.emplace_back([&] {
      RelayClient c(url);
      for (;;) {
        // Hands each number to one thread; a number past the end tells the thread to stop.
        int n = next.fetch_add(1);
        if (n >= piece_count) return;
        HTTPAnswer a = c.postRaw("/v1/transfers/stream/chunk", burst.bodies[n]);
        // A piece whose answer was lost is not recorded as acknowledged, though the relay may
        // still have stored it.
        if (a.status != 200) return;  // the relay is gone
        // The lock guards the set, while the separate atomic count lets the waiting loop below
        // poll without it.
        std::lock_guard lock(mu);
        burst.acknowledged.insert(n);
        acknowledged_count.fetch_add(1);
      }
    });
  }
  // Waits at most 3000 times 10 ms, about 30 seconds, so a stuck relay cannot hang the test here.
  for (int i = 0; i < 3000 && acknowledged_count.load() < kill_after; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Sampled before the kill, since answers may still arrive while the relay is stopping. The kill
  // and the joins run even if the count was not reached, because the threads must end before burst
  // is returned.
  const bool reached = acknowledged_count.load() >= kill_after;
  kill();
  for (auto& t : uploaders) t.join();
  EXPECT_TRUE(reached) << "fewer than " << kill_after << " pieces acknowledged before the kill";
  // If all pieces got through, the kill interrupted nothing and the test would prove nothing about
  // recovery.
  EXPECT_LT(static_cast<int>(burst.acknowledged.size()), piece_count)
      << "the burst ended before the kill";
  return burst;
}

// The piece numbers the relay holds of the stream's first file; every
// acknowledged piece must be among them.
inline std::set<std::int64_t> heldPieces(RelayClient& relay, const std::string& credential,
                                         const std::string& transfer_id, const PieceBurst& burst) {
  auto status = relay.call<StreamStatusResponse>("/v1/transfers/stream/status",
                                                 StreamTransferRequest{credential, transfer_id});
  std::set<std::int64_t> held;
  EXPECT_EQ(status.Files.size(), 1u);
  if (status.Files.empty()) return held;
  for (const auto& r : status.Files[0].ReceivedRanges) {
    // Ranges include both ends: First 0 and Last 2 stand for pieces 0, 1 and 2.
    for (std::int64_t n = r.First; n <= r.Last; ++n) held.insert(n);
  }
  // Checked in one direction, because the relay may also hold pieces whose answer never reached
  // the uploader.
  for (std::int64_t n : burst.acknowledged)
    EXPECT_TRUE(held.count(n)) << "acknowledged piece " << n << " was lost";
  return held;
}

// Uploads the pieces the relay lacks, completes the stream, and checks
// that the recipient reads back every piece exactly as it was sent.
inline void finishAndReadBack(RelayClient& relay, const std::string& sender_credential,
                              const std::string& recipient_credential, const StreamStartRequest& s,
                              const PieceBurst& burst, const std::set<std::int64_t>& held) {
  const int piece_count = static_cast<int>(burst.pieces.size());
  for (int n = 0; n < piece_count; ++n) {
    // Pieces the relay reports as held are not sent again, so the read-back below also tests what
    // survived the kill. The missing ones go out with their original bodies, or the comparison
    // would fail.
    if (!held.count(n)) {
      ASSERT_EQ(relay.postRaw("/v1/transfers/stream/chunk", burst.bodies[n]).status, 200);
    }
  }
  // A failed ASSERT leaves just this function; the calling test continues unless it checks for
  // fatal failures.
  ASSERT_EQ(relay
                .post("/v1/transfers/stream/complete",
                      StreamTransferRequest{sender_credential, s.TransferID})
                .status,
            200);
  for (int n = 0; n < piece_count; ++n) {
    // Reads with the recipient's credential, whereas the upload and completion used the sender's.
    HTTPAnswer a =
        relay.post("/v1/transfers/stream/chunk/get",
                   StreamChunkGetRequest{recipient_credential, s.TransferID, s.Files[0].FileID, n});
    ASSERT_EQ(a.status, 200) << "piece " << n << ": " << a.body;
    StreamChunkGetResponse got;
    ASSERT_TRUE(decodeJSON(a.body, got));
    EXPECT_EQ(got.Payload.Nonce, burst.pieces[n].Chunk.Payload.Nonce) << "piece " << n;
    EXPECT_EQ(got.Payload.CipherText, burst.pieces[n].Chunk.Payload.CipherText) << "piece " << n;
  }
}

}  // namespace vrel::testing
