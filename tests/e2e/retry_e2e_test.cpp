// A bad link between vrel and a real relay: a connection dropped in the
// middle of a piece is ridden out by sending (or fetching) the piece again,
// and a relay down past the retry budget ends the command with a hint that
// the same command resumes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vrel::testing {
namespace {

using ::testing::HasSubstr;

// A loopback proxy in front of the relay that breaks one connection once:
// after `after` bytes of a request (upload) or of its answer (download) on
// the route whose request line begins with `request_line`.
class DroppingProxy {
 public:
  // Listens on loopback with the port left at zero, so the kernel picks a free one and getsockname
  // reads it back for url(). The accept thread starts last, once fd_ and port_ hold their final
  // values.
  DroppingProxy(int upstream_port, std::string request_line, bool in_answer, std::size_t after)
      : upstream_port_(upstream_port),
        request_line_(std::move(request_line)),
        in_answer_(in_answer),
        after_(after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters: the accept thread is joined first, so conns_ can no longer grow while its
  // threads are being joined, and fd_ is closed only when nobody polls it any more. Each loop
  // polls for at most 50 ms at a time, which bounds how long an idle thread takes to notice
  // stopping_.
  ~DroppingProxy() {
    stopping_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool dropped() const { return dropped_; }
  // How many requests on the route passed through.
  int requests() const { return requests_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Only the accept thread touches conns_ until the destructor has joined it, so the vector
      // needs no lock.
      conns_.emplace_back([this, client] { pump(client); });
    }
  }

  // Relays one client connection in both directions on a single thread, counting bytes on the
  // chosen side once the watched request line has been seen. It owns both sockets and closes them
  // on each way out.
  void pump(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    // Both are per connection, while dropped_ is shared by all of them.
    bool armed = false;
    std::size_t counted = 0;
    char buf[65536];
    while (!stopping_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool closed = false;
      for (int side = 0; side < 2 && !closed; ++side) {
        // A hangup or error also goes on to read, which then reports the end of the connection;
        // data still queued before a hangup is delivered first.
        if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::read(p[side].fd, buf, sizeof buf);
        if (n <= 0) {
          closed = true;
          break;
        }
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        const bool request_side = side == 0;
        // A connection may carry several requests, so each match restarts the count. Once the drop
        // has happened armed stays false, which lets the repeated request through untouched.
        if (request_side && chunk.find(request_line_) != std::string_view::npos) {
          ++requests_;
          armed = !dropped_;
          counted = 0;
        }
        // The inequality picks the direction: with in_answer_ false only bytes from the client
        // count, with it true only bytes from the relay. Headers count as well as the body.
        if (armed && request_side != in_answer_) {
          counted += chunk.size();
          // The chunk that crosses the limit is not forwarded. With a limit of 1048576 and full
          // reads of 65536, sixteen chunks pass and the seventeenth triggers the drop. The
          // exchange lets just one thread win if two connections cross the limit together.
          if (counted > after_ && !dropped_.exchange(true)) {
            // Both ends go at once, with data unread: a reset.
            ::close(client);
            ::close(server);
            return;
          }
        }
        const int to = request_side ? server : client;
        // send may accept only part of the chunk, so the rest is offered again. MSG_NOSIGNAL turns
        // a vanished peer into an error return instead of a SIGPIPE that would end the test
        // program.
        for (std::size_t off = 0; off < chunk.size();) {
          ssize_t w = ::send(to, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
          if (w <= 0) {
            closed = true;
            break;
          }
          off += static_cast<std::size_t>(w);
        }
      }
      if (closed) break;
    }
    ::close(client);
    ::close(server);
  }

  int upstream_port_;
  std::string request_line_;
  bool in_answer_;
  std::size_t after_;
  int fd_ = -1;
  int port_ = 0;
  // Written by one thread and read by others: the test's own thread, the accept thread and the
  // pumps.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> dropped_{false};
  std::atomic<int> requests_{0};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

class RetryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(alice_.vrel({"init", "alice"}).exit_code, 0);
    ASSERT_EQ(bob_.vrel({"init", "bob"}).exit_code, 0);
    path_ = files_.file("data.bin");
    writeWholeFile(path_, content_);
  }
  // Stores the URL in the profile's configuration, so later commands go through the proxy. A
  // failed ASSERT here leaves only this helper; the calling test runs on, marked as failed.
  void useRelayURL(const Profile& p, const std::string& url) {
    auto r = p.vrel({"config", "set", "url", url});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Declared before the profiles because their initialisers ask it for its URL; it is also
  // destroyed after them.
  RelayProcess relay_;
  Profile alice_{relay_.url()};
  Profile bob_{relay_.url()};
  TempDir files_;
  std::string path_;
  // One piece whose upload and answer are several MiB.
  const std::string content_ = randomContent(3 << 20, 7);
};

TEST_F(RetryE2E, AConnectionDroppedMidPieceIsRiddenOutBothWays) {
  {
    // Cuts the request after 1 MiB, well inside the 3 MiB piece. The proxy lives only for this
    // block, and alice runs no command after it.
    DroppingProxy proxy(portOf(relay_.url()), "POST /v1/transfers/stream/chunk/binary HTTP", false,
                        1 << 20);
    useRelayURL(alice_, proxy.url());
    auto sent = alice_.vrel({"send", "bob", "-f", path_});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(proxy.dropped());
    // One request that was cut and one repeat; a higher count would mean the piece was sent more
    // often than needed.
    EXPECT_EQ(proxy.requests(), 2) << "the piece went again";
    EXPECT_THAT(sent.out, HasSubstr("  piece 1/1 uploaded\n"));
  }
  {
    // Here the answer is cut instead. The longer path keeps this route distinct from the upload
    // route above.
    DroppingProxy proxy(portOf(relay_.url()), "POST /v1/transfers/stream/chunk/get/binary HTTP",
                        true, 1 << 20);
    useRelayURL(bob_, proxy.url());
    auto got = bob_.vrel({"get"});
    ASSERT_EQ(got.exit_code, 0) << got.err;
    EXPECT_TRUE(proxy.dropped());
    EXPECT_EQ(proxy.requests(), 2) << "the piece was fetched again";
    EXPECT_THAT(got.out, HasSubstr("Retrieved 1 of 1 waiting transfer(s)."));
  }
  EXPECT_EQ(readWholeFile(bob_.downloads() + "/data.bin"), content_);
}

TEST_F(RetryE2E, ARelayDownPastTheBudgetEndsWithAResumeHintAndARerunCompletes) {
  const std::string url = relay_.url();
  relay_.kill(SIGTERM);
  // Both runs share this one vector, so the rerun really is the same command. The one second
  // budget keeps the failing run short.
  const std::vector<std::string> send{"send", "bob", "-f", path_, "-retry-for", "1s"};
  auto failed = alice_.vrel(send);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_THAT(failed.err, ::testing::StartsWith("connect to Vrel server " + url + ": "));
  EXPECT_TRUE(
      failed.err.ends_with("\nhint: run the same command again to resume where it stopped\n"))
      << failed.err;

  // Alice's profile is not reconfigured, so the rerun depends on the relay answering at its
  // earlier URL.
  relay_.restart();
  auto again = alice_.vrel(send);
  ASSERT_EQ(again.exit_code, 0) << again.err;

  // The same for a streamed get, with the budget from the configuration.
  ASSERT_EQ(bob_.vrel({"config", "set", "retry_for", "1s"}).exit_code, 0);
  relay_.kill(SIGTERM);
  auto lost = bob_.vrel({"get"});
  EXPECT_EQ(lost.exit_code, 1);
  EXPECT_THAT(lost.err, HasSubstr("\nhint: run the same command again"));
  relay_.restart();
  // A bad duration fails with its own message and leaves the transfer waiting, as the next get
  // shows by fetching it.
  auto bad = bob_.vrel({"get", "-retry-for", "soon"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "-retry-for: invalid duration \"soon\"\n");
  // Also covers the spelling with two dashes and an equals sign.
  auto got = bob_.vrel({"get", "--retry-for=30s"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(readWholeFile(bob_.downloads() + "/data.bin"), content_);
}

}  // namespace
}  // namespace vrel::testing
