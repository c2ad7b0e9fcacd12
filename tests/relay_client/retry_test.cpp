// Retries: how the HTTP transport names a failure another try may cure, and
// the retrying transport's decisions, waits and budget, on an injected
// clock (nothing here sleeps for real).
#include "relay_client/retrying_transport.h"

#include <signal.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/transfer_progress.h"
#include "relay_client/http_client.h"
#include "relay_client/relay_api.h"
#include "relay_client/test_servers.h"

namespace vrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::RawRequest;
using testing::RawServer;

const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

const wire::Route& route(wire::Operation op) { return wire::routeOf(op); }

// Time that moves only when slept through; chance fixed at `random`.
class FakeClock : public RetryClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep(milliseconds d) override {
    now_ += d;
    slept += d;
  }
  double random() override { return chance; }
  void pass(milliseconds d) { now_ += d; }

  double chance = 0.5;
  milliseconds slept{0};

 private:
  std::chrono::steady_clock::time_point now_{};
};

// Gives the scripted outcomes in turn (success once they run out); each
// try may take some time on the clock.
class ScriptedFailures : public Transport {
 public:
  explicit ScriptedFailures(FakeClock& clock) : clock_(clock) {}
  Status exchange(const wire::Route&, std::string_view, const std::string*,
                  std::string* answer) override {
    ++tries;
    clock_.pass(each_try);
    if (outcomes.empty()) {
      if (answer != nullptr) *answer = "{}";
      return {};
    }
    Error e = outcomes.front();
    outcomes.pop_front();
    return fail(std::move(e));
  }
  std::deque<Error> outcomes;
  int tries = 0;
  milliseconds each_try{0};

 private:
  FakeClock& clock_;
};

class Notices : public ExchangeObserver {
 public:
  void retrying(const RetryNotice& n) override {
    attempts.push_back(n.attempt);
    waits.push_back(n.wait);
    operations.emplace_back(n.operation);
  }
  std::vector<int> attempts;
  std::vector<milliseconds> waits;
  std::vector<std::string> operations;
};

Error failure(ErrorCode how) {
  return Error("connection reset", how).wrap("connect to Vrel server X", ErrorCode::kUnreachable);
}
Error busy(int status, std::chrono::seconds after) {
  return answerError(status, "", R"({"code":"busy"})").mark(ErrorCode::kBusy).withRetryAfter(after);
}

TEST(Retry, WhatAnotherTryMayCure) {
  using wire::Operation;
  struct Case {
    const char* label;
    Operation op;
    Error err;
    bool retried;
  };
  const Case cases[] = {
      {"no connection, any request", Operation::SendTransfer, failure(ErrorCode::kNotSent), true},
      {"reset mid-piece", Operation::StoreStreamChunk, failure(ErrorCode::kDropped), true},
      {"reset mid-download", Operation::GetStreamChunk, failure(ErrorCode::kDropped), true},
      {"silent relay", Operation::GetStreamStatus, failure(ErrorCode::kStalled), true},
      {"busy with Retry-After", Operation::FindVrelName, busy(503, 2s), true},
      {"rate limited with Retry-After", Operation::ListTransfers, busy(429, 1s), true},
      {"envelope that may have arrived", Operation::SendTransfer, failure(ErrorCode::kDropped),
       false},
      {"envelope on a busy relay", Operation::SendTransfer, busy(503, 1s), false},
      {"name registration that may have arrived", Operation::RegisterVrelName,
       failure(ErrorCode::kStalled), false},
      {"403", Operation::GetStreamChunk, answerError(403, "", R"({"code":"unauthorized"})"), false},
      {"500 without Retry-After", Operation::GetStreamStatus, answerError(500, "", "oops"), false},
      {"503 without Retry-After", Operation::StoreStreamChunk, answerError(503, "", ""), false},
      {"unreachable of no known kind", Operation::FindVrelName,
       Error("could not resolve host").wrap("connect", ErrorCode::kUnreachable), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(mayRetry(route(c.op), c.err), c.retried);
    FakeClock clock;
    ScriptedFailures inner(clock);
    inner.outcomes.push_back(c.err);
    RetryingTransport retrying(inner, RetryPolicy{}, clock);
    std::string answer;
    auto st = retrying.exchange(route(c.op), "", nullptr, &answer);
    EXPECT_EQ(static_cast<bool>(st), c.retried);
    EXPECT_EQ(inner.tries, c.retried ? 2 : 1);
    if (!c.retried) {
      EXPECT_EQ(st.error().text(), c.err.text()) << "ends the command as it always did";
      EXPECT_FALSE(st.error().has(ErrorCode::kGaveUp));
    }
  }
}

TEST(Retry, FullJitterBackoffDoublesUpToThirtySeconds) {
  FakeClock clock;
  clock.chance = 0.5;
  ScriptedFailures inner(clock);
  for (int i = 0; i < 8; ++i) inner.outcomes.push_back(failure(ErrorCode::kNotSent));
  Notices notices;
  RetryingTransport retrying(inner, RetryPolicy{.budget = 10min}, clock);
  retrying.setObserver(&notices);
  ASSERT_TRUE(retrying.exchange(route(wire::Operation::GetStreamStatus), "", nullptr, nullptr));
  EXPECT_EQ(inner.tries, 9);
  EXPECT_EQ(notices.attempts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Half of 1 s, 2 s, 4 s, ... with the ceiling held at 30 s.
  EXPECT_EQ(notices.waits, (std::vector<milliseconds>{500ms, 1s, 2s, 4s, 8s, 15s, 15s, 15s}));
  EXPECT_EQ(notices.operations.front(), "GetStreamStatus");
  EXPECT_EQ(clock.slept, 60500ms);
}

TEST(Retry, RetryAfterIsWaitedOutAsGiven) {
  FakeClock clock;
  ScriptedFailures inner(clock);
  inner.outcomes.push_back(busy(503, 7s));
  Notices notices;
  RetryingTransport retrying(inner, RetryPolicy{}, clock);
  retrying.setObserver(&notices);
  ASSERT_TRUE(retrying.exchange(route(wire::Operation::GetStreamChunk), "", nullptr, nullptr));
  EXPECT_EQ(notices.waits, (std::vector<milliseconds>{7s}));
  EXPECT_EQ(clock.slept, 7s);

  // Longer than what is left of the budget: given up at once, not cut short.
  FakeClock clock2;
  ScriptedFailures inner2(clock2);
  inner2.outcomes.push_back(busy(429, 5min));
  RetryingTransport retrying2(inner2, RetryPolicy{}, clock2);
  auto st = retrying2.exchange(route(wire::Operation::GetStreamChunk), "", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().has(ErrorCode::kGaveUp));
  EXPECT_EQ(clock2.slept, 0ms);
  EXPECT_EQ(st.error().findServerError()->HTTPStatus, 429);
}

TEST(Retry, TheBudgetCountsWaitsAndFailedTriesNotMovingOnes) {
  // A first try that moved bytes for ten minutes before it broke costs
  // nothing; the waits and the failed tries after it do.
  FakeClock clock;
  clock.chance = 0.99;
  ScriptedFailures inner(clock);
  inner.each_try = 10min;
  inner.outcomes.push_back(failure(ErrorCode::kDropped));
  RetryingTransport retrying(inner, RetryPolicy{.budget = 2s}, clock);
  ASSERT_TRUE(retrying.exchange(route(wire::Operation::StoreStreamChunk), "", nullptr, nullptr));
  EXPECT_EQ(retrying.spent(), 990ms) << "only the wait";

  // A relay that stays down: tries until the budget is spent, then the
  // last failure, its text unchanged, marked as given up.
  FakeClock down_clock;
  ScriptedFailures down(down_clock);
  down.each_try = 100ms;
  for (int i = 0; i < 100; ++i) down.outcomes.push_back(failure(ErrorCode::kNotSent));
  RetryingTransport bounded(down, RetryPolicy{.budget = 1s}, down_clock);
  auto st = bounded.exchange(route(wire::Operation::StoreStreamChunk), "", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().has(ErrorCode::kGaveUp));
  EXPECT_EQ(st.error().text(), failure(ErrorCode::kNotSent).text());
  EXPECT_GE(bounded.spent(), 1s);
  EXPECT_GT(down.tries, 2);
  // Later exchanges of the same command find the budget spent.
  const int before = down.tries;
  EXPECT_FALSE(bounded.exchange(route(wire::Operation::GetStreamStatus), "", nullptr, nullptr));
  EXPECT_EQ(down.tries, before + 1);

  // 0: one try only.
  FakeClock zero_clock;
  ScriptedFailures once(zero_clock);
  once.outcomes.push_back(failure(ErrorCode::kNotSent));
  RetryingTransport none(once, RetryPolicy{.budget = 0ms}, zero_clock);
  auto single = none.exchange(route(wire::Operation::FindVrelName), "", nullptr, nullptr);
  ASSERT_FALSE(single);
  EXPECT_EQ(once.tries, 1);
  EXPECT_TRUE(single.error().has(ErrorCode::kGaveUp));
}

// The HTTP transport names each failure by what a retry can know of it.
TEST(Retry, TheHTTPTransportClassifiesFailures) {
  {
    HTTPServerClient client("http://127.0.0.1:1");
    auto got = FindVrelName({client, ""}, "n");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().has(ErrorCode::kNotSent)) << got.error().text();
    EXPECT_TRUE(got.error().has(ErrorCode::kUnreachable));
  }
  struct Case {
    const char* label;
    RawServer::Handler handler;
    ErrorCode how;
    std::optional<std::chrono::seconds> after;
  };
  const Case cases[] = {
      {"closed before answering",
       [](const RawRequest&, RawServer::Reply& out) { out.close(); },
       ErrorCode::kDropped,
       {}},
      {"closed in the middle of the answer",
       [](const RawRequest&, RawServer::Reply& out) {
         out.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"vrel_name\":");
         out.close();
       },
       ErrorCode::kDropped,
       {}},
      {"silent",
       [](const RawRequest&, RawServer::Reply& out) {
         out.pause(10s);
         out.close();
       },
       ErrorCode::kStalled,
       {}},
      {"503 with Retry-After",
       [](const RawRequest&, RawServer::Reply& out) {
         out.write(testing::httpAnswer(503, R"({"code":"busy"})", "application/json",
                                       "Retry-After: 3\r\n"));
       },
       ErrorCode::kBusy, 3s},
      {"429 with Retry-After",
       [](const RawRequest&, RawServer::Reply& out) {
         out.write(testing::httpAnswer(429, "slow down", "text/plain", "Retry-After: 0\r\n"));
       },
       ErrorCode::kBusy, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RawServer server(c.handler);
    HTTPServerClient client(server.url());
    client.setTimeout(300ms);
    auto got = FindVrelName({client, ""}, "n");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().has(c.how)) << got.error().text();
    EXPECT_FALSE(got.error().has(ErrorCode::kNotSent)) << "the request was sent";
    EXPECT_EQ(got.error().retryAfter(), c.after);
  }
  // Refusals a wait does not cure carry no cause to retry.
  for (auto [status, headers] :
       {std::pair{403, ""}, {500, ""}, {503, ""}, {500, "Retry-After: 1\r\n"}}) {
    SCOPED_TRACE(status);
    RawServer server([=](const RawRequest&, RawServer::Reply& out) {
      out.write(testing::httpAnswer(status, R"({"code":"no"})", "application/json", headers));
    });
    HTTPServerClient client(server.url());
    auto got = GetStreamStatus({client, ""}, {});
    ASSERT_FALSE(got);
    EXPECT_FALSE(mayRetry(route(wire::Operation::GetStreamStatus), got.error()));
  }
}

// A relay that stops sending bytes is tried again once the inactivity
// limit (shortened here) has passed, and the second try gets through.
TEST(Retry, ASilentRelayIsTriedAgainAfterTheInactivityLimit) {
  std::atomic<int> requests{0};
  RawServer server([&](const RawRequest&, RawServer::Reply& out) {
    if (requests++ == 0) {
      out.write("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{");
      out.pause(10s);
      return out.close();
    }
    out.write(testing::httpAnswer(200, R"({"vrel_name":"tamrine","key_id":"k"})"));
  });
  HTTPServerClient client(server.url());
  client.setTimeout(300ms);
  FakeClock clock;
  Notices notices;
  RetryingTransport retrying(client, RetryPolicy{}, clock);
  retrying.setObserver(&notices);
  auto got = FindVrelName({retrying, ""}, "tamrine");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->KeyID, "k");
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(notices.attempts, (std::vector<int>{1}));
}

// What subscribers hear: file bytes, moving within a piece as the
// exchange's own bytes move, never backwards, and the retries.
class Heard : public TransferObserver {
 public:
  void fileStarted(std::string_view name, std::int64_t total, std::int64_t done) override {
    events.push_back(fmt::format("start {} {} {}", name, total, done));
  }
  void progress(std::int64_t done, std::int64_t total) override {
    events.push_back(fmt::format("{}/{}", done, total));
  }
  void retrying(const RetryNotice& n) override {
    events.push_back(fmt::format("retry {} {} {}ms", n.operation, n.attempt, n.wait.count()));
  }
  void fileEnded() override { events.push_back("end"); }
  std::vector<std::string> events;
};

TEST(TransferProgress, PieceBytesBecomeFileBytes) {
  TransferProgress hub;
  Heard heard;
  TransferProgress::Subscription sub(hub, &heard);
  hub.startFile("f", 1000);
  {
    TransferProgress::Piece piece(hub, 400, 400, true);
    hub.bytesMoved({.sent = 100, .send_total = 1000});       // a tenth of the body
    hub.bytesMoved({.sent = 500, .send_total = 1000});       // half
    hub.bytesMoved({.received = 90, .receive_total = 100});  // the answer: not the piece
    hub.retrying({"StoreStreamChunk", "reset", 1, 500ms});
    hub.bytesMoved({.sent = 100, .send_total = 1000});  // sent again from the start
  }
  hub.bytesMoved({.sent = 900, .send_total = 1000});  // no piece on the wire
  hub.progressTo(800);
  hub.endFile();
  // An envelope: its own bytes, its size known once it moves.
  hub.startFile("message", 0);
  {
    TransferProgress::Piece whole(hub, 0, -1, false);
    hub.bytesMoved({.received = 30, .receive_total = 60});
  }
  EXPECT_EQ(heard.events, (std::vector<std::string>{"start f 1000 0", "440/1000", "600/1000",
                                                    "retry StoreStreamChunk 1 500ms", "800/1000",
                                                    "end", "start message 0 0", "30/60"}));
}

}  // namespace
}  // namespace vrel
