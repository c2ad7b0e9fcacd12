#include "relay/http/http_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <simdjson.h>

#include "relay/http/body_budget.h"
#include "relay/http/buffer_pool.h"
#include "relay/http/client_address.h"
#include "relay/http/metrics.h"
#include "relay/http/operation_policy.h"
#include "relay/http/rate_limiter.h"
#include "relay/http/operation_dispatch.h"
#include "relay/http/worker_pool.h"
#include "wire/error_codes.h"
#include "wire/routes.h"

namespace vrel::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A body must arrive at the minimum rate only after this long, so that a
// client on a slow start (TCP slow start, a busy sender) is not cut off.
constexpr auto kBodyGrace = std::chrono::seconds(10);
constexpr auto kWriteGrace = std::chrono::seconds(10);
// After a refusal the client may still be sending its body. Reading (and
// dropping) it for a while lets the client see the answer instead of a
// connection reset.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = std::size_t{256} << 20;
constexpr int kBusyRetryAfter = 5;
constexpr int kListenBacklog = 4096;
// Connections the metrics listener serves at once, apart from the clients'
// --max-connections: a few scrapers, never the whole cap.
constexpr std::size_t kMetricsConnections = 8;
// One address (an IPv6 /64) may hold this fraction of the connections and
// of the body memory, so that slow or unauthenticated requests from one
// place cannot lock everyone else out. It always gets one body in memory.
constexpr std::size_t kShareDivisor = 8;
constexpr std::size_t kMinConnectionShare = 16;
constexpr std::size_t kIdleReadBytes = 4096;
constexpr std::size_t kDirectReadBytes = std::size_t{4} << 20;
// The least a body holds ahead of what it has received.
constexpr std::size_t kFirstStep = std::size_t{64} << 10;

// Bodies whose memory is kept for the next: enough for a window of pieces
// side by side (the largest piece's body, base64 and JSON around its
// cipher text, fits), at most 64 MiB idle.
constexpr std::size_t kKeptBodies = 4;
constexpr std::size_t kLargestKeptBody = std::size_t{16} << 20;

constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kHealthPath = "/v1/health";
constexpr std::string_view kMetricsPath = "/metrics";

// A request body as one std::string. The session reserves it (with
// simdjson's padding, so the JSON codec parses it in place) once the body
// is admitted; the reader only appends, without zero-filling first.
struct RequestBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        asio::const_buffer b = *it;
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

std::string_view viewOf(boost::core::string_view s) { return std::string_view(s.data(), s.size()); }

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

Result<tcp::endpoint> endpointOf(asio::io_context& io, const std::string& host, int port) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(addr, static_cast<unsigned short>(port));
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, std::to_string(port), ec);
  if (ec || found.empty()) return failf("resolve {}: {}", host, ec ? ec.message() : "no address");
  return found.begin()->endpoint();
}

}  // namespace

// What every connection shares.
struct Core {
  Core(RelayService& s, DiskGuard* d, HTTPOptions o)
      : service(s),
        disk(d),
        opt(std::move(o)),
        workers(opt.Workers),
        budget(opt.BodyMemoryBytes),
        accounts(opt.AccountsPerHour, opt.AccountBurst) {}

  RelayService& service;
  DiskGuard* disk;
  const HTTPOptions opt;
  WorkerPool workers;
  BodyBudget budget;
  BufferPool bodies{kKeptBodies, kLargestKeptBody};
  RateLimiter accounts;
  Metrics metrics;
  std::optional<ssl::context> tls;
  std::atomic<std::size_t> connections{0};
  // The metrics listener's own, so that a flood of clients does not leave
  // monitoring blind.
  std::atomic<std::size_t> metrics_connections{0};
  // Connections and body memory held per address (shareKey), for the fair
  // share each may take.
  std::mutex share_mu;
  std::unordered_map<std::string, std::size_t> connections_by_share;
  std::unordered_map<std::string, std::size_t> memory_by_share;

  std::size_t connectionShare() const {
    return std::max(kMinConnectionShare, opt.MaxConnections / kShareDivisor);
  }
  // Takes a connection slot for the address; false when it holds its share.
  bool takeConnection(const std::string& share) {
    std::lock_guard lk(share_mu);
    std::size_t& n = connections_by_share[share];
    if (n >= connectionShare()) return false;
    ++n;
    return true;
  }
  void releaseConnection(const std::string& share) {
    std::lock_guard lk(share_mu);
    auto it = connections_by_share.find(share);
    if (it != connections_by_share.end() && --it->second == 0) connections_by_share.erase(it);
  }
  // True when the address, already holding a body's worth of memory, would
  // pass half the budget with `need` more. What small requests and answers
  // hold does not count as a body: the answer a client has just read may
  // still be held until its write completes here, and must not turn the
  // client's next upload away.
  bool overMemoryShare(const std::string& share, std::size_t need) {
    std::lock_guard lk(share_mu);
    auto it = memory_by_share.find(share);
    std::size_t held = it == memory_by_share.end() ? 0 : it->second;
    return held >= kSmallHolding && held + need > budget.limit() / 2;
  }
  static constexpr std::size_t kSmallHolding = std::size_t{1} << 20;
  // Changes what the address holds from `before` to `after` bytes.
  void moveMemory(const std::string& share, std::size_t before, std::size_t after) {
    if (before == after) return;
    std::lock_guard lk(share_mu);
    std::size_t& n = memory_by_share[share];
    n = n + after - before;
    if (n == 0) memory_by_share.erase(share);
  }
  std::atomic<int> in_flight{0};
  std::atomic<bool> stopping{false};

  // Read at scrape time, on a worker (the stored bytes come from SQLite).
  Gauges gauges() {
    Gauges g;
    g.BodyBytesInMemory = budget.used();
    g.BodyBudgetBytes = budget.limit();
    g.Connections = connections.load();
    g.QueuedRequests = workers.queued();
    if (auto stored = service.storedBytes(); stored) g.StoredBytes = *stored;
    if (disk != nullptr) {
      if (auto free = disk->freeBytes(); free) g.FreeDiskBytes = *free;
    }
    return g;
  }
};

namespace {

enum class Kind { kNone, kOperation, kHealth, kMetrics };
// What a request does once its memory step is granted.
enum class Next { kAdmit, kRead, kHandle };

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  Session(Core& core, tcp::socket&& socket, bool metrics_only)
      : core_(core),
        stream_(makeStream(core, std::move(socket))),
        metrics_only_(metrics_only),
        wait_timer_(stream_.get_executor()),
        watchdog_(stream_.get_executor()) {
    beast::error_code ec;
    auto ep = lowest().socket().remote_endpoint(ec);
    peer_ = ec ? "-" : canonicalAddress(ep.address().to_string());
  }

  ~Session() {
    releaseBudget();
    (metrics_only_ ? core_.metrics_connections : core_.connections).fetch_sub(1);
    if (!connection_share_.empty()) core_.releaseConnection(connection_share_);
  }

  // The address whose connection share this connection holds.
  void holdsConnectionOf(std::string share) { connection_share_ = std::move(share); }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
  }

 private:
  static Stream makeStream(Core& core, tcp::socket&& socket) {
    if constexpr (kTLS) {
      return Stream(std::move(socket), *core.tls);
    } else {
      return Stream(std::move(socket));
    }
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  std::chrono::seconds seconds(int n) const { return std::chrono::seconds(n); }

  void begin() {
    if constexpr (kTLS) {
      lowest().expires_after(seconds(core_.opt.HeaderTimeoutSeconds));
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->closeNow();
                                self->readHeader();
                              });
    } else {
      readHeader();
    }
  }

  // Between requests on a kept-alive connection: wait (up to the idle
  // limit) for the next request's first bytes.
  void waitForRequest() {
    if (buffer_.size() > 0) return readHeader();
    lowest().expires_after(seconds(core_.opt.IdleTimeoutSeconds));
    stream_.async_read_some(buffer_.prepare(kIdleReadBytes),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->closeNow();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  // The header and body deadlines run on a timer of their own rather than
  // the stream's: when one passes, the pending read is cancelled and the
  // client still gets a 408 answer instead of a bare close. The stream's
  // own expiry stays behind it as a backstop.
  void setDeadline(Clock::time_point when) {
    lowest().expires_at(when + kWriteGrace);
    watchdog_.expires_at(when);
    watchdog_.async_wait([self = this->shared_from_this(), gen = ++watchdog_gen_](
                             beast::error_code ec) { self->onDeadline(ec, gen); });
  }

  void clearDeadline() {
    ++watchdog_gen_;
    watchdog_.cancel();
  }

  void onDeadline(beast::error_code ec, std::uint64_t gen) {
    if (ec || gen != watchdog_gen_) return;
    timed_out_ = true;
    beast::error_code ignored;
    lowest().socket().cancel(ignored);
  }

  std::size_t largestBody() const {
    return std::max({core_.opt.MaxUploadBytes, core_.opt.MaxBodyBytes, core_.opt.MaxManifestBytes});
  }

  void readHeader() {
    parser_.emplace();
    timed_out_ = false;
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(core_.opt.MaxHeaderBytes, UINT32_MAX)));
    // The largest body of any operation; the operation's own limit is
    // applied once the header says which operation it is.
    parser_->body_limit(largestBody());
    started_ = Clock::now();
    setDeadline(started_ + seconds(core_.opt.HeaderTimeoutSeconds));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(beast::error_code ec) {
    clearDeadline();
    if (timed_out_) {
      // A connection that never started a request just ends.
      if (buffer_.size() == 0) return closeNow();
      return refuse("header_timeout", 408, wire::code::kRequestTimeout,
                    fmt::format("request header block not received within {} seconds",
                                core_.opt.HeaderTimeoutSeconds));
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof) return closeNow();
    if (ec == http::error::header_limit) {
      return refuse(
          "header_size", 431, wire::code::kHeadersTooLarge,
          fmt::format("request header block is larger than {} bytes", core_.opt.MaxHeaderBytes));
    }
    if (ec == http::error::body_limit) {
      return refuse("body_size", 413, wire::code::kTooLarge,
                    fmt::format("request body is larger than {} bytes", largestBody()));
    }
    if (ec == beast::error::timeout) {
      // The stream has closed the socket already: no answer is possible,
      // and a client this slow would hardly read one.
      if (buffer_.size() > 0) core_.metrics.countRefusal("header_timeout");
      return closeNow();
    }
    if (ec) {
      if (&ec.category() == &http::make_error_code(http::error::bad_target).category()) {
        return refuse("", 400, wire::code::kBadRequest, "malformed request");
      }
      return closeNow();
    }

    auto& req = parser_->get();
    client_ = peer_;
    if (core_.opt.TrustForwardedFor) {
      // The first address is the client as the first proxy saw it; a value
      // that is no address is ignored.
      auto xff = viewOf(req["X-Forwarded-For"]);
      if (auto forwarded = forwardedClient(xff)) client_ = std::move(*forwarded);
    }
    memory_share_ = shareKey(client_);
    std::string_view target = viewOf(req.target());
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view method = viewOf(req.method_string());

    if (metrics_only_) {
      if (method != "GET" || path != kMetricsPath) {
        return refuse("", 404, wire::code::kNotFound, "metrics are at GET /metrics");
      }
      kind_ = Kind::kMetrics;
      op_name_ = "Metrics";
    } else if (method == "GET" && path == kHealthPath) {
      kind_ = Kind::kHealth;
      op_name_ = "Health";
    } else {
      std::string_view segment;
      auto op = wire::matchRoute(method, path, &segment);
      if (!op) return refuse("", 404, wire::code::kNotFound, "no such relay operation");
      kind_ = Kind::kOperation;
      op_ = *op;
      op_name_ = wire::routeOf(*op).Name;
      name_segment_ = std::string(segment);
    }

    const OperationPolicy& policy = kind_ == Kind::kOperation ? policyOf(op_) : kPlainRequestPolicy;
    const bool upload = policy.Body == BodyClass::kUpload || policy.Body == BodyClass::kBinaryPiece;
    std::size_t limit = upload                                ? core_.opt.MaxUploadBytes
                        : policy.Body == BodyClass::kManifest ? core_.opt.MaxManifestBytes
                                                              : core_.opt.MaxBodyBytes;
    auto length = parser_->content_length();
    if (length && *length > limit) {
      return refuse("body_size", 413, wire::code::kTooLarge,
                    fmt::format("request body is larger than {} bytes", limit));
    }
    if (policy.AddsData && core_.disk != nullptr) {
      // Refused before the body is read: below the floor already, or an
      // upload whose body would take free space below it.
      std::uint64_t adds = upload ? length.value_or(limit) : 0;
      if (core_.disk->wouldCrossFloor(adds)) {
        return refuse(
            "disk", 507, wire::code::kInsufficientStorage,
            "the relay is low on storage space and accepts no uploads for now; try again later");
      }
    }
    if (policy.Rate == RateLimit::kNewAccounts) {
      double wait = 0;
      if (!core_.accounts.allow(limitKeys(client_), wait)) {
        return refuse("rate", 429, wire::code::kRateLimited,
                      "too many new accounts from this address; try again later",
                      std::max(1, static_cast<int>(std::ceil(wait))));
      }
    }
    parser_->body_limit(limit);
    if (parser_->is_done()) {
      body_complete_ = true;
      return handle();
    }

    // What the request may hold: a chunked body has no size up front and
    // is charged its limit. The answer an operation reserves is claimed
    // too (the answer's real size is charged once built).
    need_ = length ? static_cast<std::size_t>(*length) : limit;
    if (policy.Body == BodyClass::kUpload) {
      // While an upload is handled its body, the JSON parser's copy of its
      // strings (the base64 text again) and the decoded payloads (three
      // quarters of the base64) are in memory together.
      need_ = std::max(need_, std::min(need_ * 2 + need_ / 4 * 3, core_.budget.limit()));
    }
    if (policy.Body == BodyClass::kManifest) {
      // A start of several MiB is parsed whole: its strings are in memory
      // twice while it is handled.
      need_ = std::max(need_, std::min(need_ * 2, core_.budget.limit()));
    }
    if (policy.AnswerReserve > 0) {
      // Never more than the whole budget, which would refuse every request.
      need_ = std::max(need_, std::min(need_ + policy.AnswerReserve, core_.budget.limit()));
    }
    // An upload from an address that claims its share of the memory is
    // refused itself (429: its own share, not the relay, is full) rather
    // than making everyone else wait. Uploads are what can hold memory for
    // long; small bodies and answers take their turn.
    if (upload && core_.overMemoryShare(memory_share_, need_)) {
      return refuse("address_memory", 429, wire::code::kRateLimited,
                    "this address is using its share of the relay's memory; try again later",
                    kBusyRetryAfter);
    }
    auto claim = core_.budget.open(need_);
    if (!claim) {
      return refuse("body_memory", 503, wire::code::kBusy,
                    "the relay cannot hold a body this large now", kBusyRetryAfter);
    }
    claim_ = *claim;
    holdMemory(need_);
    if (length && !parser_->chunked()) {
      direct_length_ = static_cast<std::size_t>(*length);
      direct_ = true;
      // What came with the header, and a first step beyond it.
      takeStep(std::min(direct_length_, std::max(kFirstStep, buffer_.size())), Next::kAdmit);
    } else {
      takeStep(need_, Next::kAdmit);
    }
  }

  // The body memory is taken as the body arrives: each step raises what
  // the request holds a little beyond what it has received (a quarter of
  // it, between kFirstStep and kDirectReadBytes), and the last step, once
  // the body is in, takes the rest of its claim. A step the budget cannot
  // give now waits, up to --body-wait, with the body's clock stopped.
  void takeStep(std::size_t bytes, Next next) {
    next_ = next;
    auto granted = [self = this->shared_from_this()] {
      asio::post(self->stream_.get_executor(), [self] { self->onGranted(); });
    };
    step_ = bytes;
    if (core_.budget.grow(*claim_, bytes, std::move(granted)) == BodyBudget::Outcome::kReserved) {
      held_ = std::max(held_, bytes);
      return proceed();
    }
    clearDeadline();
    waiting_ = true;
    wait_started_ = Clock::now();
    wait_timer_.expires_after(seconds(core_.opt.BodyWaitSeconds));
    wait_timer_.async_wait(
        [self = this->shared_from_this()](beast::error_code ec) { self->onWaitOver(ec); });
  }

  void onWaitOver(beast::error_code ec) {
    if (ec || !waiting_) return;
    // When the grant won the race, onGranted is on its way.
    if (!core_.budget.cancel(*claim_)) return;
    waiting_ = false;
    refuse("body_memory", 503, wire::code::kBusy,
           "the relay is busy receiving other uploads; try again later", kBusyRetryAfter);
  }

  void onGranted() {
    if (!waiting_) return;
    waiting_ = false;
    wait_timer_.cancel();
    waited_ += Clock::now() - wait_started_;
    held_ = std::max(held_, step_);
    proceed();
  }

  void proceed() {
    switch (next_) {
      case Next::kAdmit:
        return admitBody();
      case Next::kRead:
        return readBody();
      case Next::kHandle:
        return handle();
    }
  }

  void admitBody() {
    auto& req = parser_->get();
    if (direct_) {
      // A body of known size goes straight from the socket into its one
      // buffer, in large reads, past the parser: no staging copy, and a
      // few system calls per piece instead of hundreds. The padding lets
      // the JSON codec parse it in place. A fresh buffer's pages are
      // touched only as the body fills them; a large body takes a kept
      // buffer, whose pages are already there.
      std::string& body = req.body();
      body = core_.bodies.take(direct_length_ + simdjson::SIMDJSON_PADDING);
      body.reserve(direct_length_ + simdjson::SIMDJSON_PADDING);
      body.resize_and_overwrite(direct_length_, [](char*, std::size_t n) { return n; });
      std::size_t have = std::min(buffer_.size(), direct_length_);
      asio::buffer_copy(asio::buffer(body.data(), have), buffer_.data());
      buffer_.consume(have);
      direct_got_ = have;
    }
    body_started_ = Clock::now();
    if (beast::iequals(viewOf(req[http::field::expect]), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest().expires_after(kWriteGrace);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->closeNow();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    // The deadline moves with every byte received: after the grace, each
    // byte buys 1/rate seconds.
    std::size_t received = direct_ ? direct_got_ : parser_->get().body().size();
    if (direct_) {
      if (direct_got_ == direct_length_) {
        body_complete_ = true;
        clearDeadline();
        if (held_ < need_) return takeStep(need_, Next::kHandle);
        return handle();
      }
      if (direct_got_ >= held_) {
        std::size_t ahead = std::clamp(direct_got_ / 4, kFirstStep, kDirectReadBytes);
        return takeStep(std::min(direct_length_, direct_got_ + ahead), Next::kRead);
      }
    }
    auto earned = std::chrono::milliseconds(received * 1000 /
                                            std::max<std::size_t>(1, core_.opt.MinBodyRate));
    setDeadline(body_started_ + kBodyGrace + earned +
                std::chrono::duration_cast<Clock::duration>(waited_));
    if (direct_) {
      std::string& body = parser_->get().body();
      std::size_t want = std::min(held_ - direct_got_, kDirectReadBytes);
      stream_.async_read_some(
          asio::buffer(body.data() + direct_got_, want),
          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
            self->direct_got_ += n;
            if (self->timed_out_) return self->refuseSlowBody();
            if (ec) {
              if (ec == beast::error::timeout) self->core_.metrics.countRefusal("body_rate");
              return self->closeNow();
            }
            self->readBody();
          });
      return;
    }
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            self->onBodyRead(ec);
                          });
  }

  void refuseSlowBody() {
    clearDeadline();
    refuse(
        "body_rate", 408, wire::code::kRequestTimeout,
        fmt::format("request body arrived slower than {} bytes a second", core_.opt.MinBodyRate));
  }

  void onBodyRead(beast::error_code ec) {
    if (timed_out_) return refuseSlowBody();
    if (ec == http::error::body_limit) {
      return refuse(
          "body_size", 413, wire::code::kTooLarge,
          fmt::format("request body is larger than {} bytes", parser_->get().body().size()));
    }
    if (ec == beast::error::timeout) {
      core_.metrics.countRefusal("body_rate");
      return closeNow();
    }
    if (ec) {
      if (&ec.category() == &http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::partial_message) {
        return refuse("", 400, wire::code::kBadRequest, "malformed request body");
      }
      return closeNow();
    }
    if (!parser_->is_done()) return readBody();
    body_complete_ = true;
    handle();
  }

  void handle() {
    clearDeadline();
    lowest().expires_never();
    std::string body = std::move(parser_->get().body());
    bytes_in_ = body.size();
    core_.in_flight.fetch_add(1);
    counted_ = true;
    core_.workers.submit([self = this->shared_from_this(), body = std::move(body)]() mutable {
      Reply reply;
      try {
        reply = self->run(body);
      } catch (const std::exception& e) {
        fmt::print(stderr, "vrel-relay: request failed: {}\n", e.what());
        reply = errorReply(500, wire::code::kInternal, "internal relay error");
      }
      self->core_.bodies.give(std::move(body));
      // The strand is idle while the request is here, so the reservation
      // is this thread's to change: from the body (and an expected
      // answer) to the answer that waits to be written.
      // A request without a body has no claim yet; its answer is charged too.
      if (!self->claim_) self->claim_ = self->core_.budget.open(0);
      self->core_.budget.settle(*self->claim_, reply.Body.size());
      self->held_ = reply.Body.size();
      self->holdMemory(self->held_);
      asio::post(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
        self->respond(std::move(reply), false);
      });
    });
  }

  Reply run(std::string& body) {
    switch (kind_) {
      case Kind::kHealth:
        return healthReply(core_.service);
      case Kind::kMetrics:
        return Reply{200, core_.metrics.render(core_.gauges()), 0};
      case Kind::kOperation:
        return dispatch(core_.service, op_, name_segment_, body, &core_.bodies);
      case Kind::kNone:
        break;
    }
    return errorReply(404, wire::code::kNotFound, "no such relay operation");
  }

  // Answers without running the request; the connection closes after the
  // answer, since the request's body (if any) was not read.
  void refuse(std::string_view limit, int status, std::string_view code, std::string message,
              int retry_after = 0) {
    if (!limit.empty()) core_.metrics.countRefusal(limit);
    releaseBudget();
    bool body_pending = parser_ && !body_complete_;
    respond(errorReply(status, code, std::move(message), retry_after),
            body_pending || status >= 500);
  }

  void respond(Reply reply, bool close) {
    clearDeadline();
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(reply.Status));
    res_.set(http::field::server, "vrel-relay");
    res_.set(http::field::content_type, kind_ == Kind::kMetrics && reply.Status == 200
                                            ? std::string_view(kMetricsType)
                                            : reply.Type);
    if (reply.RetryAfter > 0) res_.set(http::field::retry_after, std::to_string(reply.RetryAfter));
    res_.body() = std::move(reply.Body);
    bool keep = !close && parser_ && body_complete_ && parser_->get().keep_alive() &&
                !core_.stopping.load();
    res_.keep_alive(keep);
    res_.prepare_payload();
    auto earned = std::chrono::milliseconds(res_.body().size() * 1000 /
                                            std::max<std::size_t>(1, core_.opt.MinBodyRate));
    lowest().expires_after(kWriteGrace + earned);
    http::async_write(stream_, res_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        self->onWritten(ec);
                      });
  }

  void onWritten(beast::error_code ec) {
    AccessRecord r;
    r.Client = client_.empty() ? std::string_view(peer_) : std::string_view(client_);
    r.Operation = op_name_;
    r.Status = static_cast<int>(res_.result_int());
    r.BytesIn = bytes_in_;
    r.BytesOut = res_.body().size();
    r.Seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    writeAccessLog(core_.opt.Log, r);
    // A piece answer's memory serves the next large body or answer.
    core_.bodies.give(std::move(res_.body()));
    core_.metrics.countRequest(r.Operation, r.Status, r.BytesIn, r.BytesOut, r.Seconds);
    releaseBudget();
    if (counted_) {
      core_.in_flight.fetch_sub(1);
      counted_ = false;
    }
    if (ec) return closeNow();
    if (!res_.keep_alive()) return closeGracefully();
    // Ready for the next request on this connection.
    res_ = {};
    parser_.reset();
    kind_ = Kind::kNone;
    op_name_ = "-";
    client_.clear();
    name_segment_.clear();
    bytes_in_ = 0;
    body_complete_ = false;
    direct_ = false;
    direct_length_ = direct_got_ = 0;
    need_ = 0;
    waited_ = {};
    waitForRequest();
  }

  void closeGracefully() {
    if constexpr (kTLS) {
      lowest().expires_after(kLingerTime);
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->closeNow(); });
    } else {
      beast::error_code ec;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return closeNow();
      lowest().expires_after(kLingerTime);
      buffer_.clear();
      drain();
    }
  }

  // Reads and drops what the client still sends, until it closes.
  void drain() {
    stream_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->closeNow();
                              self->drain();
                            });
  }

  void closeNow() {
    clearDeadline();
    releaseBudget();
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }

  // What this request holds of its address's memory share: its need while
  // it waits, its reservation once granted.
  void holdMemory(std::size_t n) {
    core_.moveMemory(memory_share_, memory_held_, n);
    memory_held_ = n;
  }

  void releaseBudget() {
    holdMemory(0);
    if (!claim_) return;
    BodyBudget::ClaimID id = *claim_;
    claim_.reset();
    held_ = 0;
    waiting_ = false;
    core_.budget.close(id);
  }

  Core& core_;
  Stream stream_;
  bool metrics_only_;
  asio::steady_timer wait_timer_;
  asio::steady_timer watchdog_;
  std::uint64_t watchdog_gen_ = 0;
  bool timed_out_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<RequestBody>> parser_;
  http::response<http::string_body> res_;
  std::string peer_;

  // The request in progress.
  Kind kind_ = Kind::kNone;
  wire::Operation op_ = wire::Operation::CreateFreeAccount;
  std::string op_name_ = "-";
  std::string client_;
  std::string name_segment_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point body_started_;
  std::size_t need_ = 0;  // the most it may hold
  std::optional<BodyBudget::ClaimID> claim_;
  std::size_t held_ = 0;  // what it holds now
  std::size_t step_ = 0;  // what it holds once the step it waits for is granted
  Next next_ = Next::kAdmit;
  Clock::time_point wait_started_;
  Clock::duration waited_{};  // time spent waiting for steps, off the body's clock
  std::string memory_share_;
  std::size_t memory_held_ = 0;
  std::string connection_share_;
  bool waiting_ = false;
  std::uint64_t bytes_in_ = 0;
  bool counted_ = false;
  bool body_complete_ = false;
  // A Content-Length body read straight into its buffer.
  bool direct_ = false;
  std::size_t direct_length_ = 0;
  std::size_t direct_got_ = 0;
  std::size_t drained_ = 0;
};

}  // namespace

struct HTTPRelayServer::Impl {
  struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io), retry(io) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    bool metrics_only = false;
    tcp::endpoint bound;
  };

  Impl(RelayService& service, DiskGuard* disk, const HTTPOptions& options)
      : core(service, disk, options) {}

  Status listen(Listener& l, const std::string& host, int port) {
    auto ep = endpointOf(io, host, port);
    if (!ep) return fail(ep.error());
    beast::error_code ec;
    l.acceptor.open(ep->protocol(), ec);
    if (!ec) l.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && ep->address().is_v6()) l.acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) l.acceptor.bind(*ep, ec);
    if (!ec) l.acceptor.listen(kListenBacklog, ec);
    if (!ec) l.bound = l.acceptor.local_endpoint(ec);
    if (ec) return failf("listen on {}: {}", formatEndpoint(*ep), ec.message());
    return {};
  }

  void accept(Listener& l) {
    l.acceptor.async_accept(asio::make_strand(io),
                            [this, &l](beast::error_code ec, tcp::socket socket) {
                              if (!l.acceptor.is_open()) return;
                              if (ec) {
                                // Out of descriptors, most likely: try again shortly rather than
                                // spin.
                                l.retry.expires_after(std::chrono::milliseconds(100));
                                l.retry.async_wait([this, &l](beast::error_code) {
                                  if (l.acceptor.is_open()) accept(l);
                                });
                                return;
                              }
                              accepted(l, std::move(socket));
                              accept(l);
                            });
  }

  void accepted(Listener& l, tcp::socket socket) {
    if (l.metrics_only) {
      if (core.metrics_connections.fetch_add(1) >= kMetricsConnections) {
        core.metrics_connections.fetch_sub(1);
        core.metrics.countRefusal("metrics_connections");
        refuseConnection(socket, false);
        return;
      }
    } else {
      core.metrics.countConnection();
      if (core.connections.fetch_add(1) >= core.opt.MaxConnections) {
        core.connections.fetch_sub(1);
        core.metrics.countRefusal("connections");
        refuseConnection(socket, core.tls.has_value());
        return;
      }
    }
    beast::error_code ec;
    // One address may hold its share of the connections. Behind a proxy
    // every connection comes from the proxy, so there is no share to keep.
    std::string share;
    if (!l.metrics_only && !core.opt.TrustForwardedFor) {
      auto ep = socket.remote_endpoint(ec);
      if (!ec) share = shareKey(canonicalAddress(ep.address().to_string()));
      if (!share.empty() && !core.takeConnection(share)) {
        core.connections.fetch_sub(1);
        core.metrics.countRefusal("address_connections");
        refuseConnection(socket, core.tls.has_value(), true);
        return;
      }
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (core.tls && !l.metrics_only) {
      auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
          core, std::move(socket), false);
      s->holdsConnectionOf(std::move(share));
      s->start();
    } else {
      auto s =
          std::make_shared<Session<beast::tcp_stream>>(core, std::move(socket), l.metrics_only);
      s->holdsConnectionOf(std::move(share));
      s->start();
    }
  }

  // Too many connections: a short answer without waiting for the request,
  // then close. Over TLS there is no way to answer before the handshake.
  // 503 when the relay is full; 429 when the client's own address holds
  // its share.
  void refuseConnection(tcp::socket& socket, bool tls, bool own_share = false) {
    beast::error_code ec;
    if (!tls) {
      static const auto answer = [](std::string_view status, std::string_view code,
                                    std::string_view message) {
        std::string body = fmt::format(R"({{"code":"{}","message":"{}"}})", code, message);
        return fmt::format(
            "HTTP/1.1 {}\r\nContent-Type: application/json\r\nRetry-After: {}\r\n"
            "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
            status, kBusyRetryAfter, body.size(), body);
      };
      static const std::string kFull =
          answer("503 Service Unavailable", wire::code::kBusy,
                 "the relay has too many connections; try again later");
      static const std::string kShare =
          answer("429 Too Many Requests", wire::code::kRateLimited,
                 "this address has too many connections to the relay; try again later");
      socket.non_blocking(true, ec);
      asio::write(socket, asio::buffer(own_share ? kShare : kFull), ec);
      socket.shutdown(tcp::socket::shutdown_send, ec);
    }
    socket.close(ec);
  }

  Core core;
  asio::io_context io;
  Listener main{io};
  std::optional<Listener> metrics;
  std::mutex mu;
  std::condition_variable cv;
  bool stop_requested = false;
};

HTTPRelayServer::HTTPRelayServer() = default;

HTTPRelayServer::~HTTPRelayServer() = default;

Result<std::unique_ptr<HTTPRelayServer>> HTTPRelayServer::create(RelayService& service,
                                                                 DiskGuard* disk,
                                                                 const HTTPOptions& options) {
  if (options.TLSCert.empty() != options.TLSKey.empty()) {
    return failf("--tls-cert and --tls-key must be given together");
  }
  std::unique_ptr<HTTPRelayServer> s(new HTTPRelayServer());
  s->impl_ = std::make_unique<Impl>(service, disk, options);
  if (!options.TLSCert.empty()) {
    auto& ctx = s->impl_->core.tls.emplace(ssl::context::tls_server);
    beast::error_code ec;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                        ssl::context::single_dh_use,
                    ec);
    if (!ec) ctx.use_certificate_chain_file(options.TLSCert, ec);
    if (!ec) ctx.use_private_key_file(options.TLSKey, ssl::context::pem, ec);
    if (ec || SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
      return failf("load TLS certificate {} and key {}: not a valid pair", options.TLSCert,
                   options.TLSKey);
    }
  }
  return s;
}

Result<std::string> HTTPRelayServer::bind() {
  Impl& m = *impl_;
  const HTTPOptions& o = m.core.opt;
  if (auto st = m.listen(m.main, o.Host, o.Port); !st) return fail(st.error());
  if (!o.MetricsHost.empty()) {
    m.metrics.emplace(m.io);
    m.metrics->metrics_only = true;
    if (auto st = m.listen(*m.metrics, o.MetricsHost, o.MetricsPort); !st)
      return fail(st.error().wrap("metrics"));
  }
  // Listening on every interface: loopback reaches it from this machine.
  tcp::endpoint ep = m.main.bound;
  if (ep.address().is_unspecified()) {
    ep.address(ep.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                    : asio::ip::address(asio::ip::address_v4::loopback()));
  }
  return fmt::format("{}://{}", o.TLSCert.empty() ? "http" : "https", formatEndpoint(ep));
}

std::string HTTPRelayServer::listenAddress() const { return formatEndpoint(impl_->main.bound); }

std::string HTTPRelayServer::metricsURL() const {
  if (!impl_->metrics) return "";
  return "http://" + formatEndpoint(impl_->metrics->bound) + std::string(kMetricsPath);
}

Status HTTPRelayServer::serve() {
  Impl& m = *impl_;
  auto guard = asio::make_work_guard(m.io);
  m.accept(m.main);
  if (m.metrics) m.accept(*m.metrics);
  int n = m.core.opt.Threads > 0 ? m.core.opt.Threads
                                 : static_cast<int>(std::thread::hardware_concurrency());
  n = std::max(n, 1);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&m] {
      // A handler that throws (out of memory) must not end the thread,
      // nor the process.
      for (;;) {
        try {
          m.io.run();
          return;
        } catch (const std::exception& e) {
          fmt::print(stderr, "vrel-relay: {}\n", e.what());
        }
      }
    });
  }
  {
    std::unique_lock lk(m.mu);
    m.cv.wait(lk, [&] { return m.stop_requested; });
  }
  // No new connections; answers in progress finish (each closes its
  // connection once written), for up to half a minute.
  m.core.stopping.store(true);
  asio::post(m.io, [&m] {
    beast::error_code ec;
    m.main.acceptor.close(ec);
    m.main.retry.cancel();
    if (m.metrics) {
      m.metrics->acceptor.close(ec);
      m.metrics->retry.cancel();
    }
  });
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (m.core.in_flight.load() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  guard.reset();
  m.io.stop();
  for (auto& t : threads) t.join();
  m.core.workers.stop();
  return {};
}

void HTTPRelayServer::stop() {
  std::lock_guard lk(impl_->mu);
  impl_->stop_requested = true;
  impl_->cv.notify_all();
}

}  // namespace vrel::relay
