// A synthetic client that drives one vrel-relay on loopback, for
// bench/relay_bench.sh. Plain blocking sockets, one thread per connection,
// HTTP/1.1 with keep-alive; it measures, the script reports.
//
//   relay_load pieces   PORT CREDENTIAL SENDER RECIPIENT CONNS PIECES PIECE_MIB
//   relay_load lookups  PORT NAME CONNS SECONDS
//   relay_load slow     PORT SLOW_HEADER SLOW_BODY PROBES
//   relay_load accounts PORT COUNT
//   relay_load bodies   PORT CONNS BODY_MIB
//   relay_load account  PORT NAME      (prints the new account's credential)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "wire/records.h"

namespace {

using Clock = std::chrono::steady_clock;
using vrel::Bytes;

// Opens a blocking connection to the loopback address. On a failed connect the descriptor is
// closed here and -1 is returned; otherwise the caller owns it and must close it. Passing -1 on to
// request is harmless: the send fails and the answer carries status -1.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Head and body leave in separate sends. Without this option a small later segment could wait
  // for the acknowledgement of the earlier one, and that wait would show up in the measured
  // latencies.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may take just part of the buffer, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a connection closed by the relay into an error return instead of a SIGPIPE that would end
// the process. After false an unknown part of the request is out, so the connection cannot carry
// another one.
bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

struct Answer {
  // Stays -1 until a whole answer has arrived, so a failed send, a closed connection and a receive
  // timeout all look like an unexpected status to the callers.
  int status = -1;
  std::string body;
};

// Reads one answer with a Content-Length body; `in` keeps what follows.
Answer readAnswer(int fd, std::string& in) {
  Answer a;
  char buf[65536];
  std::size_t end;
  // Looks in the kept bytes before receiving, since the last read may already have brought part of
  // this answer.
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return a;
    in.append(buf, static_cast<std::size_t>(r));
  }
  std::string head = in.substr(0, end);
  // Without a Content-Length header the answer ends at the blank line.
  std::size_t length = 0;
  // Each CRLF found is the end of one line, so the next header name starts at p + 2.
  // "content-length:" has 15 characters, which puts its value at p + 17; strtoull skips the space
  // before the digits.
  for (std::size_t p = 0; (p = head.find("\r\n", p)) != std::string::npos; p += 2) {
    if (strncasecmp(head.c_str() + p + 2, "content-length:", 15) == 0) {
      length = std::strtoull(head.c_str() + p + 17, nullptr, 10);
    }
  }
  // The 4 is the blank line's "\r\n\r\n". With end = 100 and length = 20 the answer is complete at
  // 124 bytes.
  while (in.size() < end + 4 + length) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return a;
    in.append(buf, static_cast<std::size_t>(r));
  }
  // "HTTP/1.1 " is nine characters long, so the status code starts at offset 9.
  a.status = std::atoi(head.c_str() + 9);
  a.body = in.substr(end + 4, length);
  // Removes exactly this answer, so the next call on the same connection starts at the next status
  // line.
  in.erase(0, end + 4 + length);
  return a;
}

// Ends with the blank line, so the body has to follow directly. The relay is told to expect length
// bytes, whatever the caller then sends.
std::string head(const char* method, const std::string& path, std::size_t length) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\n\r\n",
      method, path, length);
}

// One request at a time: the next may go out on this connection after the answer has been read in
// full. `in` belongs to the connection and must be emptied when fd is replaced.
Answer request(int fd, std::string& in, const char* method, const std::string& path,
               const std::string& body) {
  std::string h = head(method, path, body.size());
  if (!sendAll(fd, h.data(), h.size()) || !sendAll(fd, body.data(), body.size())) return {};
  return readAnswer(fd, in);
}

Bytes random(std::size_t n) {
  auto b = vrel::randomBytes(n);
  if (!b) std::abort();
  return *b;
}

// Every call makes a new random key, so no two accounts share one. The key ID is the first 12
// bytes of the key's SHA-256, which become 16 base64url characters.
std::string accountBody(const std::string& name) {
  Bytes key = random(32);
  auto d = vrel::sha256Of(key.data(), key.size());
  return vrel::encodeJSON(
      vrel::CreateFreeAccountRequest{name, key, vrel::encodeBase64URL(d.data(), 12)});
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts the caller's vector in place to read percentiles by index: with 200 samples p50 is l[100]
// and p99 is l[198]. The rate divides by the seconds passed in, not by the summed latencies,
// because requests of several connections overlap.
void printLatencies(std::vector<double>& l, double seconds) {
  std::sort(l.begin(), l.end());
  double sum = 0;
  for (double x : l) sum += x;
  if (l.empty()) {
    fmt::print("no answers\n");
    return;
  }
  fmt::print("requests={} rate={:.0f}/s mean={:.2f}ms p50={:.2f}ms p99={:.2f}ms max={:.2f}ms\n",
             l.size(), static_cast<double>(l.size()) / seconds, sum / static_cast<double>(l.size()),
             l[l.size() / 2], l[l.size() * 99 / 100], l.back());
}

// Writes nothing but the credential to stdout and sends errors to stderr, so a caller can capture
// the output as it is. The result becomes the exit status.
int account(int port, const std::string& name) {
  int fd = connectTo(port);
  std::string in;
  Answer a = request(fd, in, "POST", "/v1/accounts/free", accountBody(name));
  ::close(fd);
  vrel::CreateFreeAccountResponse resp;
  if (a.status != 200 || !vrel::decodeJSON(a.body, resp)) {
    fmt::print(stderr, "create account: {} {}\n", a.status, a.body);
    return 1;
  }
  fmt::print("{}\n", resp.AccountCredential);
  return 0;
}

// Pieces of one stream from several connections at once; MB/s of request
// bodies.
int pieces(int port, const std::string& credential, const std::string& sender,
           const std::string& recipient, int conns, int count, int piece_mib) {
  // Widened before the shift: 2048 MiB is already 2^31 and would not fit an int.
  std::int64_t chunk = std::int64_t{piece_mib} << 20;
  vrel::StreamStartRequest s;
  s.AccountCredential = credential;
  s.Version = "1";
  Bytes id = random(16);
  s.TransferID = "stream_" + vrel::encodeBase64URL(id.data(), id.size());
  s.Sender = sender;
  s.Recipient = recipient;
  s.CreatedAt = vrel::formatRFC3339UTC(std::time(nullptr));
  s.ExpiresAt = vrel::formatRFC3339UTC(std::time(nullptr) + 86400);
  s.SenderKeyID = "senderkeyid00000";
  s.RecipientKeyID = "recipkeyid000000";
  // Random bytes in the lengths AES-256-GCM gives: a 12-byte nonce, and 48 bytes for a 32-byte key
  // with its 16-byte tag. Nothing in this client unwraps them.
  s.WrappedTransferKey = vrel::WrappedKey{"x25519-aes-256-gcm", random(12), random(48)};
  vrel::StreamFileManifest f;
  f.FileID = s.TransferID + "-file-001";
  f.FileName = "bench.bin";
  // An exact multiple of the piece size, so every piece is full and one body length fits them all
  // apart from the digits of the number.
  f.OriginalSize = chunk * count;
  f.ChunkSize = chunk;
  f.ChunkCount = count;
  Bytes digest = random(32);
  f.SHA256 = vrel::hexLower(digest.data(), digest.size());
  s.Files.push_back(f);
  {
    // The transfer has to be registered before a piece of it is sent, so a refusal ends the run
    // here.
    int fd = connectTo(port);
    std::string in;
    Answer a = request(fd, in, "POST", "/v1/transfers/stream/start", vrel::encodeJSON(s));
    ::close(fd);
    if (a.status != 200) {
      fmt::print(stderr, "start: {} {}\n", a.status, a.body);
      return 1;
    }
  }
  // One body, spliced around the piece number.
  vrel::StreamChunkRequest r;
  r.AccountCredential = credential;
  r.TransferID = s.TransferID;
  r.Chunk.FileID = f.FileID;
  // A marker of nine digits, found again in the encoded text and cut out below.
  r.Chunk.ChunkNumber = 987654321;
  r.Chunk.Payload.Compression = "none";
  r.Chunk.Payload.Encryption = "aes-256-gcm";
  r.Chunk.Payload.OriginalSize = chunk;
  r.Chunk.Payload.Nonce = random(12);
  // GCM ciphertext is as long as its input plus a 16-byte tag; StoredSize has to agree with it.
  r.Chunk.Payload.CipherText = random(static_cast<std::size_t>(chunk) + 16);
  r.Chunk.Payload.StoredSize = chunk + 16;
  std::string templ = vrel::encodeJSON(r);
  auto at = templ.find("987654321");
  // For piece 7 the body is prefix + "7" + suffix. The large JSON text is thus encoded once, and
  // the threads share the two halves read-only.
  std::string prefix = templ.substr(0, at), suffix = templ.substr(at + 9);

  // Hands out the piece numbers: fetch_add returns the old value, so with count = 3 the threads
  // draw 0, 1 and 2 once each, and a draw of 3 or more ends a thread. A failed piece is not drawn
  // again.
  std::atomic<int> next{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> failures{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&] {
      int fd = connectTo(port);
      std::string in;
      for (int n; (n = next.fetch_add(1)) < count;) {
        std::string number = std::to_string(n);
        // The length varies with the digits: the body for piece 10 is one byte longer than for
        // piece 9.
        std::string h = head("POST", "/v1/transfers/stream/chunk",
                             prefix.size() + number.size() + suffix.size());
        bool ok = sendAll(fd, h.data(), h.size()) && sendAll(fd, prefix.data(), prefix.size()) &&
                  sendAll(fd, number.data(), number.size()) &&
                  sendAll(fd, suffix.data(), suffix.size());
        Answer a = ok ? readAnswer(fd, in) : Answer{};
        if (a.status != 200) {
          // Prints the first failure alone; the others would mostly repeat it, and the total is
          // reported at the end.
          if (failures.fetch_add(1) == 0)
            fmt::print(stderr, "piece {}: {} {}\n", n, a.status, a.body);
          ::close(fd);
          // After a failure the position in the old byte stream is unknown, so the thread starts
          // on a new connection and drops bytes kept from the old one.
          fd = connectTo(port);
          in.clear();
          continue;
        }
        bytes.fetch_add(prefix.size() + number.size() + suffix.size());
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // bytes counts accepted pieces alone, so the mean divides by count - failures; max keeps the
  // divisor from being zero when every piece failed. MB here is 10^6 bytes.
  fmt::print("pieces={} piece_body_bytes={} failures={} seconds={:.2f} MB/s={:.0f}\n", count,
             bytes.load() / static_cast<std::uint64_t>(std::max(1, count - failures.load())),
             failures.load(), secs, static_cast<double>(bytes.load()) / 1e6 / secs);
  return failures.load() == 0 ? 0 : 1;
}

// FindVrelName from many kept-alive connections for a while.
int lookups(int port, const std::string& name, int conns, int seconds) {
  // Guards `all`. Each thread collects into its own vector and merges once at its end, so the lock
  // never delays a timed request.
  std::mutex mu;
  std::vector<double> all;
  std::atomic<int> errors{0};
  auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  std::string req = "GET /v1/vrel-names/" + name + " HTTP/1.1\r\nHost: relay\r\n\r\n";
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      int fd = connectTo(port);
      std::string in;
      while (fd >= 0 && Clock::now() < end) {
        auto t = Clock::now();
        if (!sendAll(fd, req.data(), req.size()) || readAnswer(fd, in).status != 200) {
          // An error ends this connection's loop while the others go on; latencies it measured
          // before still count.
          errors.fetch_add(1);
          break;
        }
        mine.push_back(ms(Clock::now() - t));
      }
      if (fd >= 0) ::close(fd);
      std::lock_guard lk(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  fmt::print("connections={} errors={} ", conns, errors.load());
  printLatencies(all, seconds);
  return 0;
}

// Probe requests while many connections send their header or body at one
// byte a second.
int slow(int port, int slow_header, int slow_body, int probes) {
  std::atomic<bool> done{false};
  std::vector<int> fds;
  for (int i = 0; i < slow_header + slow_body; ++i) {
    int fd = connectTo(port);
    if (fd < 0) continue;
    // The header stops inside the Host value, so each added "a" lengthens that value and the
    // header never ends. The body variant announces 100000 bytes and sends one, leaving more than
    // a day's worth at a byte a second.
    std::string start = i < slow_header ? "GET /v1/health HTTP/1.1\r\nHost: re"
                                        : head("POST", "/v1/transfers/list", 100000) + "{";
    sendAll(fd, start.data(), start.size());
    fds.push_back(fd);
  }
  std::thread trickle([&] {
    while (!done.load()) {
      // Results are ignored because the relay may close a slow connection at any time; the
      // descriptor stays open here until the end.
      for (int fd : fds) sendAll(fd, "a", 1);
      // Ten sleeps of 100 ms make the second, so done is noticed within about a tenth of a second
      // instead of a whole one.
      for (int i = 0; i < 10 && !done.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<double> l;
  int failed = 0;
  auto t0 = Clock::now();
  // Gives up after three failures, as each may use up the full receive limit.
  for (int i = 0; i < probes && failed < 3; ++i) {
    auto t = Clock::now();
    int fd = connectTo(port);
    // A probe that waits longer than this counts as failed.
    timeval limit{10, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string in;
    Answer a = fd >= 0 ? request(fd, in, "GET", "/v1/vrel-names/nobody", "") : Answer{};
    if (fd >= 0) ::close(fd);
    // 404 is the expected answer to the lookup of "nobody" and proves that the relay handled it.
    // The latency includes connecting, since each probe opens its own connection.
    if (a.status == 404) {
      l.push_back(ms(Clock::now() - t));
    } else {
      ++failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  done.store(true);
  // Must come before the closes below: the thread still sends on these descriptors, and a closed
  // number could be reused for something else.
  trickle.join();
  for (int fd : fds) ::close(fd);
  fmt::print("slow_connections={} probe_failures={} ", fds.size(), failed);
  printLatencies(l, secs);
  return 0;
}

// Free accounts from one address as fast as one connection allows.
int accounts(int port, int count) {
  int fd = connectTo(port);
  std::string in;
  int created = 0, limited = 0, other = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Six random bytes give 12 hex digits, which keeps names from colliding within a run and with
    // accounts of earlier runs.
    Bytes tag = random(6);
    Answer a = request(fd, in, "POST", "/v1/accounts/free",
                       accountBody("flood" + vrel::hexLower(tag.data(), tag.size())));
    if (a.status == 200) {
      ++created;
    } else if (a.status == 429) {
      // The relay closes after a refusal it answered before the body.
      ++limited;
      ::close(fd);
      fd = connectTo(port);
      in.clear();
    } else {
      // Includes status -1, so created, limited and other add up to count.
      ++other;
      ::close(fd);
      fd = connectTo(port);
      in.clear();
    }
  }
  ::close(fd);
  fmt::print("attempts={} created={} rate_limited={} other={} seconds={:.2f}\n", count, created,
             limited, other, std::chrono::duration<double>(Clock::now() - t0).count());
  return 0;
}

// Unauthenticated large bodies at once (the relay's memory is what counts).
int bodies(int port, int conns, int body_mib) {
  std::size_t size = std::size_t(body_mib) << 20;
  std::string block(1 << 20, 'x');
  std::mutex mu;
  std::vector<int> statuses;
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&] {
      int fd = connectTo(port);
      std::string h = head("POST", "/v1/transfers", size);
      bool ok = sendAll(fd, h.data(), h.size());
      // Stops at the first failed send, which happens when the relay closes without taking the
      // whole body.
      for (std::size_t sent = 0; ok && sent < size; sent += block.size()) {
        ok = sendAll(fd, block.data(), std::min(block.size(), size - sent));
      }
      std::string in;
      // Read even after a failed send, because a refusal may have arrived before the body was
      // finished. No answer is listed as -1.
      Answer a = readAnswer(fd, in);
      ::close(fd);
      std::lock_guard lk(mu);
      statuses.push_back(a.status);
    });
  }
  for (auto& t : threads) t.join();
  // Groups equal statuses, as the threads finish in no fixed order.
  std::sort(statuses.begin(), statuses.end());
  fmt::print("statuses:");
  for (int s : statuses) fmt::print(" {}", s);
  fmt::print("\n");
  return 0;
}

}  // namespace

// The argument count is tested before a[0] and n() are used, so neither reaches past the end.
// Numbers go through atoi, which turns text without digits into 0. A command that does not match
// exits with 2.
int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  auto n = [&](std::size_t i) { return std::atoi(a.at(i).c_str()); };
  if (a.size() == 3 && a[0] == "account") return account(n(1), a[2]);
  if (a.size() == 8 && a[0] == "pieces") return pieces(n(1), a[2], a[3], a[4], n(5), n(6), n(7));
  if (a.size() == 5 && a[0] == "lookups") return lookups(n(1), a[2], n(3), n(4));
  if (a.size() == 5 && a[0] == "slow") return slow(n(1), n(2), n(3), n(4));
  if (a.size() == 3 && a[0] == "accounts") return accounts(n(1), n(2));
  if (a.size() == 4 && a[0] == "bodies") return bodies(n(1), n(2), n(3));
  fmt::print(stderr, "usage: see the comment at the top of bench/relay_load.cpp\n");
  return 2;
}
