// The relay's limits on an open network, each against a real vrel-relay on
// loopback: header size and deadline, body size before the body is read,
// the memory budget for bodies, connections, Free accounts per address,
// the free-space floor and a full disk; and the operator's side: health,
// metrics and the access log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/relay_test_util.h"
#include "support/test_support.h"

namespace vrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

struct RawAnswer {
  int status = -1;  // -1: the connection ended without an answer
  std::string head;
  std::string body;
  ErrorBody error;
};

// One TCP connection that writes exactly what the test says, for requests
// no well-behaved client would send.
class RawConnection {
 public:
  // `source` picks the loopback address the connection comes from.
  explicit RawConnection(int port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ADD_FAILURE() << "bind " << source << ": " << std::strerror(errno);
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer: the header block and a Content-Length body. Gives up
  // after `seconds` (a bound for a broken relay, not a measurement).
  RawAnswer read(int seconds = 60) {
    RawAnswer a;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::size_t head_end = std::string::npos;
    std::size_t want = std::string::npos;
    while (std::chrono::steady_clock::now() < deadline) {
      if (head_end == std::string::npos) head_end = in_.find("\r\n\r\n");
      if (head_end != std::string::npos && want == std::string::npos) {
        a.head = in_.substr(0, head_end + 4);
        std::smatch m;
        static const std::regex kLength("\r\n[Cc]ontent-[Ll]ength: *([0-9]+)");
        want = std::regex_search(a.head, m, kLength) ? std::stoul(m[1].str()) : 0;
      }
      if (want != std::string::npos && in_.size() >= head_end + 4 + want) {
        a.body = in_.substr(head_end + 4, want);
        in_.erase(0, head_end + 4 + want);
        a.status = std::stoi(a.head.substr(9, 3));
        if (a.status >= 300) (void)decodeJSON(a.body, a.error);
        return a;
      }
      if (!fill(100)) break;
    }
    return a;
  }

  // True once the relay has closed the connection (within `seconds`).
  bool closedByRelay(int seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!fill(100)) return eof_;
    }
    return false;
  }

  std::string header(const RawAnswer& a, const std::string& name) {
    std::smatch m;
    std::regex re("\r\n" + name + ": *([^\r]*)", std::regex::icase);
    return std::regex_search(a.head, m, re) ? m[1].str() : "";
  }

 private:
  // Waits up to `ms` for data; false when the connection ended.
  bool fill(int ms) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r <= 0) return r == 0;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

std::string postHead(const std::string& path, std::size_t length, const std::string& extra = "") {
  return "POST " + path +
         " HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + extra + "\r\n";
}

std::string createAccountBody(const std::string& name) {
  TestName n = newName(name);
  return encodeJSON(CreateFreeAccountRequest{n.name, n.public_key, n.key_id});
}

TEST(RelayLimitsTest, HeaderBlockOverTheLimitGets431) {
  RelayProcess relay;
  RawConnection c(portOf(relay.url()));
  std::string head = "GET /v1/vrel-names/alice HTTP/1.1\r\nHost: relay\r\n";
  for (int i = 0; i < 40; ++i)
    head += "X-Filler-" + std::to_string(i) + ": " + std::string(500, 'a') + "\r\n";
  ASSERT_TRUE(c.send(head + "\r\n"));
  RawAnswer a = c.read();
  EXPECT_EQ(a.status, 431) << a.head;
  EXPECT_EQ(a.error.Code, "headers_too_large");
}

TEST(RelayLimitsTest, BodyOverTheOperationsLimitIsRefusedBeforeItIsRead) {
  RelayProcess relay;
  {
    // Only the header is sent: the answer cannot wait for the body.
    RawConnection c(portOf(relay.url()));
    ASSERT_TRUE(c.send(postHead("/v1/transfers/list", 2 << 20)));
    RawAnswer a = c.read();
    EXPECT_EQ(a.status, 413) << a.head;
    EXPECT_EQ(a.error.Code, "too_large");
  }
  {
    RawConnection c(portOf(relay.url()));
    ASSERT_TRUE(c.send(postHead("/v1/transfers/stream/chunk", std::size_t{145} << 20)));
    RawAnswer a = c.read();
    EXPECT_EQ(a.status, 413) << a.head;
    EXPECT_EQ(a.error.Code, "too_large");
  }
  {
    // The start of a streaming transfer lists every file of a folder: it
    // has a limit of its own, above the records' (8 MiB by default).
    RawConnection c(portOf(relay.url()));
    ASSERT_TRUE(c.send(postHead("/v1/transfers/stream/start", (std::size_t{8} << 20) + 1)));
    RawAnswer a = c.read();
    EXPECT_EQ(a.status, 413) << a.head;
    EXPECT_EQ(a.error.Code, "too_large");
  }
  {
    RawConnection c(portOf(relay.url()));
    const std::string body(std::size_t{2} << 20, ' ');
    ASSERT_TRUE(c.send(postHead("/v1/transfers/stream/start", body.size()) + body));
    RawAnswer a = c.read();
    EXPECT_EQ(a.status, 400) << "read, then found no record: " << a.head;
  }
  {
    // A chunked body is counted as it arrives.
    RawConnection c(portOf(relay.url()));
    ASSERT_TRUE(c.send(
        "POST /v1/transfers/list HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string piece(256 << 10, ' ');
    std::string chunk = "40000\r\n" + piece + "\r\n";
    for (int i = 0; i < 5 && c.send(chunk); ++i) {
    }
    RawAnswer a = c.read();
    EXPECT_EQ(a.status, 413) << a.head;
    EXPECT_EQ(a.error.Code, "too_large");
  }
  // The relay answers the next client as before.
  RelayClient client(relay.url());
  EXPECT_EQ(client.get("/v1/vrel-names/nobody").status, 404);
}

// A body holds the budget as it arrives. One that cannot take its next
// step (the bodies in progress could not all be finished) waits, and gets
// 503 with Retry-After when the wait runs out.
TEST(RelayLimitsTest, BodyThatCannotTakeItsNextStepGets503WithRetryAfter) {
  RelayProcess relay("", {"--body-memory", "3M", "--body-wait", "1"});
  const int port = portOf(relay.url());
  // The first body, 1.5 MiB, arrives but for its last byte: it holds
  // 1.5 MiB and may take the whole budget once in (an upload is charged for
  // the parser's copy and its decoded payload too). It asks to continue,
  // and the relay says so once its first step is held.
  const std::size_t length = 3 << 19;
  RawConnection holder(port, "127.0.0.1");
  ASSERT_TRUE(
      holder.send(postHead("/v1/transfers/stream/chunk", length, "Expect: 100-continue\r\n")));
  ASSERT_EQ(holder.read().status, 100);
  ASSERT_TRUE(holder.send(std::string(length - 1, 'A')));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // A second such body from another address gets no room: with both
  // part-way, neither could be finished.
  RawConnection second(port, "127.0.0.2");
  ASSERT_TRUE(second.send(postHead("/v1/transfers/stream/chunk", length)));
  std::thread sender([&] { (void)second.send(std::string(length, 'A')); });
  RawAnswer a = second.read();
  sender.join();
  EXPECT_EQ(a.status, 503) << a.head;
  EXPECT_EQ(a.error.Code, "busy");
  EXPECT_FALSE(second.header(a, "Retry-After").empty()) << a.head;

  // Small bodies of other operations still fit beside the first.
  RelayClient client(relay.url());
  EXPECT_EQ(client.postRaw("/v1/accounts/status", "{}").status, 401);
}

// Answers count against the budget too: a piece download reserves a
// piece's answer (at most the whole budget), so downloads at once take
// turns instead of piling answers up in memory, and all are served.
TEST(RelayLimitsTest, PieceDownloadsAtOnceTakeTurnsWithinTheBudget) {
  RelayProcess relay("", {"--body-memory", "4M"});
  RelayClient client(relay.url());
  TestAccount alice = createAccount(client, "alice");
  TestAccount bob = createAccount(client, "bob");
  constexpr int kPieces = 8;
  StreamStartRequest s = streamOf(alice, "bob", {kPieces * 1024}, 1024);
  ASSERT_EQ(client.post("/v1/transfers/stream/start", s).status, 200);
  for (int n = 0; n < kPieces; ++n) {
    ASSERT_EQ(client.post("/v1/transfers/stream/chunk", pieceOf(s, 0, n)).status, 200);
  }
  ASSERT_EQ(client
                .post("/v1/transfers/stream/complete",
                      StreamTransferRequest{alice.credential, s.TransferID})
                .status,
            200);
  std::vector<int> statuses(kPieces);
  std::vector<std::thread> readers;
  for (int n = 0; n < kPieces; ++n) {
    readers.emplace_back([&, n] {
      RelayClient c(relay.url());
      statuses[n] =
          c.post("/v1/transfers/stream/chunk/get",
                 StreamChunkGetRequest{bob.credential, s.TransferID, s.Files[0].FileID, n})
              .status;
    });
  }
  for (auto& t : readers) t.join();
  for (int n = 0; n < kPieces; ++n) EXPECT_EQ(statuses[n], 200) << "piece " << n;
}

TEST(RelayLimitsTest, SlowHeaderIsCutOffAtItsDeadline) {
  RelayProcess relay("", {"--header-timeout", "1"});
  RawConnection slow(portOf(relay.url()));
  ASSERT_TRUE(slow.send("GET /v1/health HTTP/1.1\r\nHost: re"));
  RawAnswer answer = slow.read();
  EXPECT_EQ(answer.status, 408) << answer.head;
  EXPECT_EQ(answer.error.Code, "request_timeout");
  EXPECT_TRUE(slow.closedByRelay());
  // Meanwhile and afterwards, others are served.
  RelayClient client(relay.url());
  EXPECT_EQ(client.get("/v1/health").status, 200);
}

TEST(RelayLimitsTest, SlowBodyIsCutOffBelowTheMinimumRate) {
  RelayProcess relay("", {"--min-body-rate", "1M"});
  RawConnection slow(portOf(relay.url()));
  ASSERT_TRUE(slow.send(postHead("/v1/transfers/stream/chunk", 64 << 20) + "{"));
  // After the grace the body would need megabytes a second; it gets none.
  RawAnswer answer = slow.read(120);
  EXPECT_EQ(answer.status, 408) << answer.head;
  EXPECT_EQ(answer.error.Code, "request_timeout");
  EXPECT_TRUE(slow.closedByRelay());
}

TEST(RelayLimitsTest, ConnectionsBeyondTheMaximumAreRefused) {
  RelayProcess relay("", {"--max-connections", "2"});
  RawConnection a(portOf(relay.url())), b(portOf(relay.url()));
  // Answered requests prove both connections are held.
  for (RawConnection* c : {&a, &b}) {
    ASSERT_TRUE(c->send("GET /v1/health HTTP/1.1\r\nHost: relay\r\n\r\n"));
    EXPECT_EQ(c->read().status, 200);
  }
  RawConnection third(portOf(relay.url()));
  RawAnswer refused = third.read();
  EXPECT_EQ(refused.status, 503) << refused.head;
  EXPECT_EQ(refused.error.Code, "busy");
}

// One address holds at most its share of the connections (a sixteenth at
// least); the next from it is refused, while another address is served.
TEST(RelayLimitsTest, OneAddressHoldsOnlyItsShareOfConnections) {
  RelayProcess relay("", {"--max-connections", "32"});
  const int port = portOf(relay.url());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<RawConnection>(port, "127.0.0.1"));
    ASSERT_TRUE(held.back()->send("GET /v1/health HTTP/1.1\r\nHost: relay\r\n\r\n"));
    ASSERT_EQ(held.back()->read().status, 200);
  }
  // Its own share is full, not the relay: 429.
  RawConnection over(port, "127.0.0.1");
  RawAnswer refused = over.read();
  EXPECT_EQ(refused.status, 429) << refused.head;
  EXPECT_EQ(refused.error.Code, "rate_limited");
  EXPECT_FALSE(over.header(refused, "Retry-After").empty());
  RawConnection other(port, "127.0.0.2");
  ASSERT_TRUE(other.send("GET /v1/health HTTP/1.1\r\nHost: relay\r\n\r\n"));
  EXPECT_EQ(other.read().status, 200);
}

// Slow uploads declaring the largest body from one address: the first claims
// the address's share, the others are refused at once (429, with
// Retry-After) instead of queueing in front of everyone, and an
// authenticated request is answered.
TEST(RelayLimitsTest, SlowBodiesFromOneAddressCannotHoldTheMemory) {
  RelayProcess relay("", {"--body-wait", "60"});
  const int port = portOf(relay.url());
  RelayClient client(relay.url());
  TestAccount alice = createAccount(client, "alice");
  RawConnection first(port, "127.0.0.1");
  ASSERT_TRUE(first.send(postHead("/v1/transfers", 144 << 20) + "{\"account_credential\":\""));
  // Its header reaches the relay before the others are opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 2; ++i) {
    RawConnection more(port, "127.0.0.1");
    ASSERT_TRUE(more.send(postHead("/v1/transfers", 144 << 20) + "{"));
    RawAnswer a = more.read(30);
    EXPECT_EQ(a.status, 429) << a.head;
    EXPECT_EQ(a.error.Code, "rate_limited");
    EXPECT_FALSE(more.header(a, "Retry-After").empty());
  }
  RawConnection probe(port, "127.0.0.2");
  std::string body = encodeJSON(AccountStatusRequest{alice.credential});
  ASSERT_TRUE(probe.send(postHead("/v1/accounts/status", body.size()) + body));
  EXPECT_EQ(probe.read(30).status, 200);
}

// Slow uploads declaring the largest body from three addresses (together
// more than the budget could hold) hold only what they have sent: an
// authenticated request from a fourth is answered at once, not after the
// body wait.
TEST(RelayLimitsTest, SlowBodiesFromSeveralAddressesHoldOnlyWhatTheySent) {
  RelayProcess relay("", {"--body-wait", "60"});
  const int port = portOf(relay.url());
  RelayClient client(relay.url());
  TestAccount alice = createAccount(client, "alice");
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (const char* source : {"127.0.0.1", "127.0.0.3", "127.0.0.4"}) {
    slow.push_back(std::make_unique<RawConnection>(port, source));
    ASSERT_TRUE(
        slow.back()->send(postHead("/v1/transfers", 144 << 20) + "{\"account_credential\":\""));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& c : slow) ASSERT_TRUE(c->send(std::string(2048, 'A')));
  RawConnection probe(port, "127.0.0.2");
  std::string body = encodeJSON(AccountStatusRequest{alice.credential});
  ASSERT_TRUE(probe.send(postHead("/v1/accounts/status", body.size()) + body));
  EXPECT_EQ(probe.read(30).status, 200);
}

TEST(RelayLimitsTest, FreeAccountsAreLimitedPerAddress) {
  RelayProcess relay("", {"--accounts-per-hour", "1", "--account-burst", "2"});
  RelayClient client(relay.url());
  for (const char* name : {"first", "second"}) {
    EXPECT_EQ(client.postRaw("/v1/accounts/free", createAccountBody(name)).status, 200);
  }
  HTTPAnswer refused = client.postRaw("/v1/accounts/free", createAccountBody("third"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.error.Code, "rate_limited");
  EXPECT_THAT(refused.error.Message, HasSubstr("try again later"));
  // Without --trust-forwarded-for the header changes nothing.
  RawConnection c(portOf(relay.url()));
  std::string body = createAccountBody("fourth");
  ASSERT_TRUE(c.send(
      postHead("/v1/accounts/free", body.size(), "X-Forwarded-For: 203.0.113.9\r\n") + body));
  EXPECT_EQ(c.read().status, 429);
}

TEST(RelayLimitsTest, BehindAProxyTheFirstForwardedAddressCounts) {
  RelayProcess relay("",
                     {"--accounts-per-hour", "1", "--account-burst", "1", "--trust-forwarded-for"});
  auto create = [&](const std::string& name, const std::string& forwarded) {
    RawConnection c(portOf(relay.url()));
    std::string body = createAccountBody(name);
    c.send(postHead("/v1/accounts/free", body.size(), "X-Forwarded-For: " + forwarded + "\r\n") +
           body);
    return c.read().status;
  };
  EXPECT_EQ(create("one", "203.0.113.1, 10.0.0.1"), 200);
  EXPECT_EQ(create("two", "203.0.113.1, 10.0.0.2"), 429);
  EXPECT_EQ(create("three", "203.0.113.2, 10.0.0.1"), 200);
  // One IPv6 /64 counts as one client, whichever of its addresses it names.
  EXPECT_EQ(create("four", "2001:db8:1:2::1"), 200);
  EXPECT_EQ(create("five", "2001:db8:1:2::2"), 429);
  EXPECT_EQ(create("six", "[2001:db8:1:2:ffff::9]:443"), 429);
  EXPECT_EQ(create("seven", "2001:db8:1:3::1"), 200);
}

// A forwarded value that is no address is ignored: the log shows the peer,
// on one line, and the rate limit counts the peer.
TEST(RelayLimitsTest, ForwardedTextThatIsNoAddressIsIgnored) {
  TempDir dir;
  std::string log = dir.file("relay.err");
  RelayProcess relay(
      "", {"--trust-forwarded-for", "--accounts-per-hour", "0", "--account-burst", "1"}, log);
  auto send = [&](const std::string& path, const std::string& body, const std::string& forwarded) {
    RawConnection c(portOf(relay.url()));
    std::string head =
        body.empty() ? "GET " + path + " HTTP/1.1\r\nHost: relay\r\n" +
                           "X-Forwarded-For: " + forwarded + "\r\n\r\n"
                     : postHead(path, body.size(), "X-Forwarded-For: " + forwarded + "\r\n") + body;
    c.send(head);
    return c.read().status;
  };
  const std::string forged = "203.0.113.9 - \"GET /forged\" 200 0 0 0.000" + std::string(8000, 'x');
  EXPECT_EQ(send("/v1/health", "", forged), 200);
  EXPECT_EQ(send("/v1/health", "", "2001:db8::77"), 200);
  // Made-up keys do not make up accounts: both count as the peer.
  EXPECT_EQ(send("/v1/accounts/free", createAccountBody("made"), "not-an-address-1"), 200);
  EXPECT_EQ(send("/v1/accounts/free", createAccountBody("up"), "not-an-address-2"), 429);
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text = readWholeFile(log);
    if (std::count(text.begin(), text.end(), '\n') >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(text, Not(HasSubstr("forged")));
  EXPECT_THAT(text, Not(HasSubstr("not-an-address")));
  EXPECT_THAT(text, HasSubstr(" 127.0.0.1 Health 200 "));
  EXPECT_THAT(text, HasSubstr(" 2001:db8::77 Health 200 "));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
}

TEST(RelayLimitsTest, UploadsBelowTheFreeSpaceFloorGet507) {
  RelayProcess relay("", {"--min-free-space", "1000000T"});
  RelayClient client(relay.url());
  TestAccount alice = createAccount(client, "alice");
  createAccount(client, "bob");
  HTTPAnswer send = client.post(
      "/v1/transfers", SendTransferRequest{alice.credential, envelopeOf("alice", "bob", "hi", {})});
  EXPECT_EQ(send.status, 507);
  EXPECT_EQ(send.error.Code, "insufficient_storage");
  HTTPAnswer start =
      client.post("/v1/transfers/stream/start", streamOf(alice, "bob", {1000}, 1 << 20));
  EXPECT_EQ(start.status, 507);
  // Reading and deleting go on.
  EXPECT_EQ(
      client.post("/v1/transfers/list", ListTransfersRequest{alice.credential, "alice"}).status,
      200);
  HTTPAnswer del = client.post("/v1/transfers/delete",
                               DeleteTransferRequest{alice.credential, "alice", newEnvelopeID()});
  EXPECT_EQ(del.status, 404);
}

// A real full disk: a small tmpfs as the data directory (needs root; the
// test is skipped without it).
TEST(RelayLimitsTest, RecipientsCanDeleteOnAFullDisk) {
  TempDir dir;
  std::string mnt = dir.path() + "/disk";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=24m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  std::vector<std::string> ids;
  {
    RelayProcess relay(mnt + "/relay", {"--min-free-space", "4M", "--space-reserve", "1M"});
    RelayClient client(relay.url());
    TestAccount alice = createAccount(client, "alice");
    TestAccount bob = createAccount(client, "bob");
    for (int i = 0; i < 3; ++i) {
      auto sent = client.call<SendTransferResponse>(
          "/v1/transfers",
          SendTransferRequest{alice.credential, envelopeOf("alice", "bob", "", {1 << 20})});
      ids.push_back(sent.TransferID);
    }
    // Something else fills the disk to the last byte.
    {
      std::ofstream filler(mnt + "/filler", std::ios::binary);
      std::string block(1 << 16, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    HTTPAnswer refused =
        client.post("/v1/transfers",
                    SendTransferRequest{alice.credential, envelopeOf("alice", "bob", "", {1000})});
    EXPECT_EQ(refused.status, 507);
    EXPECT_EQ(refused.error.Code, "insufficient_storage");
    for (const auto& id : ids) {
      HTTPAnswer del =
          client.post("/v1/transfers/delete", DeleteTransferRequest{bob.credential, "bob", id});
      EXPECT_EQ(del.status, 200) << del.body;
    }
    auto list = client.call<std::vector<TransferSummary>>(
        "/v1/transfers/list", ListTransfersRequest{bob.credential, "bob"});
    EXPECT_TRUE(list.empty());
  }
}

// An upload whose body would take free space below the floor is refused
// from its Content-Length, before the body is read; smaller ones still fit.
TEST(RelayLimitsTest, UploadThatWouldCrossTheFloorGets507BeforeItsBody) {
  TempDir dir;
  std::string mnt = dir.path() + "/disk";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=24m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  RelayProcess relay(mnt + "/relay", {"--min-free-space", "4M", "--space-reserve", "0"});
  RelayClient client(relay.url());
  TestAccount alice = createAccount(client, "alice");
  createAccount(client, "bob");
  EXPECT_EQ(client
                .post("/v1/transfers",
                      SendTransferRequest{alice.credential, envelopeOf("alice", "bob", "", {1000})})
                .status,
            200);
  for (const char* path : {"/v1/transfers", "/v1/transfers/stream/chunk"}) {
    SCOPED_TRACE(path);
    RawConnection big(portOf(relay.url()));
    ASSERT_TRUE(big.send(postHead(path, 30 << 20) + "{"));
    RawAnswer refused = big.read(30);
    EXPECT_EQ(refused.status, 507) << refused.head;
    EXPECT_EQ(refused.error.Code, "insufficient_storage");
  }
}

// The metrics listener has connections of its own: with every client slot
// taken, a scrape is still answered.
TEST(RelayLimitsTest, MetricsAreServedWhileClientConnectionsAreFull) {
  int metrics_port = freePort();
  ASSERT_GT(metrics_port, 0);
  RelayProcess relay("", {"--max-connections", "2", "--metrics-listen",
                          "127.0.0.1:" + std::to_string(metrics_port)});
  RawConnection a(portOf(relay.url())), b(portOf(relay.url()));
  for (RawConnection* c : {&a, &b}) {
    ASSERT_TRUE(c->send("GET /v1/health HTTP/1.1\r\nHost: relay\r\n\r\n"));
    EXPECT_EQ(c->read().status, 200);
  }
  RawConnection third(portOf(relay.url()));
  EXPECT_EQ(third.read().status, 503);
  RelayClient metrics("http://127.0.0.1:" + std::to_string(metrics_port));
  HTTPAnswer m = metrics.get("/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_THAT(m.body, HasSubstr("vrel_relay_connections 2\n"));
  EXPECT_THAT(m.body, HasSubstr("vrel_relay_refusals_total{limit=\"connections\"} 1\n"));
}

TEST(RelayLimitsTest, HealthAndMetrics) {
  int metrics_port = freePort();
  ASSERT_GT(metrics_port, 0);
  RelayProcess relay("", {"--metrics-listen", "127.0.0.1:" + std::to_string(metrics_port)});
  RelayClient client(relay.url());
  HTTPAnswer health = client.get("/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(client.get("/v1/vrel-names/nobody").status, 404);
  // Metrics are not served on the API address, nor the API on the metrics one.
  EXPECT_EQ(client.get("/metrics").status, 404);
  RelayClient metrics("http://127.0.0.1:" + std::to_string(metrics_port));
  EXPECT_EQ(metrics.get("/v1/health").status, 404);

  // A request is counted once its answer is sent, so the client may ask
  // before the count of its last request is in: wait for it.
  HTTPAnswer m;
  for (int i = 0; i < 600; ++i) {
    m = metrics.get("/metrics");
    if (m.status == 200 &&
        m.body.find("vrel_relay_request_duration_seconds_count{operation=\"FindVrelName\"} 1\n") !=
            std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(m.status, 200);
  EXPECT_THAT(m.body, HasSubstr("# TYPE vrel_relay_requests_total counter\n"));
  EXPECT_THAT(m.body,
              HasSubstr("vrel_relay_requests_total{operation=\"Health\",status=\"200\"} 1\n"));
  EXPECT_THAT(
      m.body,
      HasSubstr("vrel_relay_requests_total{operation=\"FindVrelName\",status=\"404\"} 1\n"));
  EXPECT_THAT(m.body, HasSubstr("vrel_relay_body_memory_bytes "));
  EXPECT_THAT(m.body, HasSubstr("vrel_relay_connections "));
  EXPECT_THAT(m.body, HasSubstr("vrel_relay_stored_bytes 0\n"));
  // One duration histogram per operation, its buckets cumulative up to +Inf.
  EXPECT_THAT(m.body, HasSubstr("# TYPE vrel_relay_request_duration_seconds histogram\n"));
  EXPECT_THAT(m.body, HasSubstr("vrel_relay_request_duration_seconds_bucket{operation="
                                "\"Health\",le=\"+Inf\"} 1\n"));
  EXPECT_THAT(
      m.body,
      HasSubstr("vrel_relay_request_duration_seconds_count{operation=\"FindVrelName\"} 1\n"));
  EXPECT_THAT(m.body, HasSubstr("vrel_relay_request_duration_seconds_sum{operation=\"Health\"} "));
  // Every line is a comment or `name{labels} value`.
  static const std::regex kLine(
      R"((# (HELP|TYPE) .*)|([a-z_]+(\{([a-z_]+="[^"]*",?)*\})? [0-9.e+-]+))");
  std::istringstream lines(m.body);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  }
}

TEST(RelayLimitsTest, AccessLogNamesTheOperationAndNeverACredential) {
  TempDir dir;
  std::string log = dir.file("relay.err");
  RelayProcess relay("", {"--log-format", "json"}, log);
  RelayClient client(relay.url());
  TestAccount alice = createAccount(client, "alice");
  ASSERT_FALSE(alice.credential.empty());
  EXPECT_EQ(client.post("/v1/accounts/status", AccountStatusRequest{alice.credential}).status, 200);
  EXPECT_EQ(
      client.post("/v1/transfers/list", ListTransfersRequest{alice.credential, "alice"}).status,
      200);
  // The line is written once the answer is sent: wait for the third.
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text = readWholeFile(log);
    if (std::count(text.begin(), text.end(), '\n') >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(text, HasSubstr("\"operation\":\"CreateFreeAccount\",\"status\":200"));
  EXPECT_THAT(text, HasSubstr("\"operation\":\"GetAccountStatus\",\"status\":200"));
  EXPECT_THAT(text, HasSubstr("\"client\":\"127.0.0.1\""));
  EXPECT_THAT(text, Not(HasSubstr(alice.credential)));
  EXPECT_THAT(text, Not(HasSubstr(encodeBase64(alice.name.public_key))));
}

TEST(RelayLimitsTest, EncodedLineFeedInANameIsAnInvalidName) {
  RelayProcess relay;
  RelayClient client(relay.url());
  for (const char* path :
       {"/v1/vrel-names/abc%0A", "/v1/vrel-names/abc%0a", "/v1/vrel-names/a%zz"}) {
    HTTPAnswer a = client.get(path);
    EXPECT_EQ(a.status, 400) << path << ": " << a.body;
    EXPECT_EQ(a.error.Code, "bad_request") << path;
  }
  createAccount(client, "abc");
  EXPECT_EQ(client.get("/v1/vrel-names/%61bc").status, 200);
}

}  // namespace
}  // namespace vrel::testing
