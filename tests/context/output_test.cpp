// The output sink: text or JSON records, never both; records framed with
// "v" and "type"; progress at most four a second; a reason for every kind
// of failure.
#include "context/output.h"

#include "context/command_context.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace vrel {
namespace {

using namespace std::chrono_literals;

// Describe hands each field to the visitor by name, and the order of these calls is the order of
// the fields in the JSON record: "text" comes before "n" in the line
// JSONModeWritesOnlyFramedRecords expects.
struct Sample {
  std::string text;
  std::int64_t n = 0;
  template <class V>
  void Describe(V& v) const {
    v("text", text);
    v("n", n);
  }
};

// Both streams in memory, and a clock the test moves.
class OutputTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so out_, err_ and now_ must stay above
  // output_, which takes the two streams in its constructor. The clock lambda reads now_ at each
  // call, so a test moves time simply by adding to it.
  OutputTest()
      : out_(std::tmpfile()), err_(std::tmpfile()), output_(out_, err_, [this] { return now_; }) {}
  ~OutputTest() override {
    std::fclose(out_);
    std::fclose(err_);
  }
  // Flushing first makes buffered output visible to the read. The loop stops only at end of file,
  // which leaves the position behind the last byte, so a test may look at the stream and then let
  // the output write more.
  static std::string contents(std::FILE* f) {
    std::fflush(f);
    std::string s;
    std::rewind(f);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
  // A line is stored only when its line break is met. Whatever is left over after the last one
  // must be empty, so a record cut short fails the test that called this.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = contents(out_), line;
    for (char c : all) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    EXPECT_EQ(line, "") << "every record ends with a line break";
    return out;
  }

  std::FILE* out_;
  std::FILE* err_;
  Output::Clock::time_point now_{};
  Output output_;
};

// Only the printed line may reach the stream; the record, the progress calls and the retry all
// leave it untouched, since JSON is off until setJSON is called.
TEST_F(OutputTest, TextModeWritesLinesAndDropsRecords) {
  output_.print("Transfer ID: {}\n", "abc");
  output_.record("result", Sample{"x", 1});
  output_.fileStarted("f", 2, 0);
  output_.progress(1, 2);
  output_.retrying({"StoreStreamChunk", "reset", 2, 1500ms});
  EXPECT_EQ(contents(out_), "Transfer ID: abc\n");
}

TEST_F(OutputTest, JSONModeWritesOnlyFramedRecords) {
  output_.setJSON(true);
  output_.print("Transfer ID: {}\n", "abc");
  output_.write("more text\n");
  // What a sender or relay chose, control characters and quotes included,
  // is escaped as JSON, not quoted for a terminal.
  output_.record("result", Sample{"a\"b\\c\x1b[2J\n\xff", 7});
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"v":1,"type":"result","text":"a\"b\\c\u001b[2J\n�","n":7})");
}

TEST_F(OutputTest, WarningsStayOnStandardErrorAndBecomeRecords) {
  output_.warning("warning: relay URL http://x is not encrypted\n");
  EXPECT_EQ(contents(out_), "");
  output_.setJSON(true);
  output_.warning("warning: transfer t has no signed manifest\n");
  // Both warnings arrive here word for word, whichever mode was on. The record made in JSON mode
  // carries the same message without its "warning: " prefix and its line break.
  EXPECT_EQ(contents(err_),
            "warning: relay URL http://x is not encrypted\n"
            "warning: transfer t has no signed manifest\n");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                R"({"v":1,"type":"warning","message":"transfer t has no signed manifest"})"}));
}

// fileStarted writes its record at time 0. Update i then comes at i * 50 ms, so the next record is
// due at 250 ms, which is i = 5 and explains bytes_done 5 in the second line. From there every
// fifth update passes, up to i = 40 at 2000 ms: 8 records plus the first make 9.
TEST_F(OutputTest, ProgressAtMostFourASecond) {
  output_.setJSON(true);
  output_.fileStarted("big.iso", 40, 0);
  now_ += 50ms;
  for (int i = 1; i <= 40; ++i) {
    output_.progress(i, 40);
    now_ += 50ms;  // twenty updates a second
  }
  auto got = lines();
  // Two seconds of updates: one at once, then one per 250 ms.
  EXPECT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0],
            R"({"v":1,"type":"progress","file":"big.iso","bytes_done":0,"bytes_total":40})");
  EXPECT_EQ(got[1],
            R"({"v":1,"type":"progress","file":"big.iso","bytes_done":5,"bytes_total":40})");
}

TEST_F(OutputTest, RetryAndErrorRecords) {
  output_.setJSON(true);
  output_.retrying({"StoreStreamChunk", "connection reset", 2, 1500ms});
  // wrap puts "upload piece: " before the server's message, while the code and the HTTP status are
  // still found in the chain and become fields of their own.
  output_.error(Error::fromServer({"rate_limited", "slow down", 429}).wrap("upload piece"));
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          R"({"v":1,"type":"retry","operation":"StoreStreamChunk","attempt":2,"wait_ms":1500,"cause":"connection reset"})",
          R"({"v":1,"type":"error","reason":"relay_refused","message":"upload piece: slow down","relay_code":"rate_limited","http_status":429})"}));
}

// The context subscribes its output to the transfer's progress: under
// -json what the progress line would show becomes records.
TEST(OutputOfAContext, HearsTheTransfersProgress) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  {
    // The inner scope destroys the context before the stream is read back. The file started in
    // text mode must leave no trace, which the comparison of the whole stream below proves. The
    // third argument of startFile, 5, is the bytes already done and shows up as bytes_done.
    CommandContext ctx(UserDirs{}, out, err);
    ctx.progress().startFile("a\x1b.txt", 10);  // text mode: no record
    ctx.output().setJSON(true);
    ctx.progress().startFile("b.txt", 20, 5);
    ctx.progress().retrying({"GetStreamChunk", "connection reset", 1, 1000ms});
  }
  std::fflush(out);
  std::rewind(out);
  char buf[1024] = {};
  std::string got(buf, std::fread(buf, 1, sizeof buf - 1, out));
  EXPECT_EQ(
      got,
      "{\"v\":1,\"type\":\"progress\",\"file\":\"b.txt\",\"bytes_done\":5,\"bytes_total\":20}\n"
      "{\"v\":1,\"type\":\"retry\",\"operation\":\"GetStreamChunk\",\"attempt\":1,"
      "\"wait_ms\":1000,\"cause\":\"connection reset\"}\n");
  std::fclose(out);
  std::fclose(err);
}

TEST(FailureReason, FromTheTypedCausesInTheChain) {
  struct Case {
    Error err;
    std::string_view reason;
    std::string relay_code;
  };
  // A server error keeps its code in relay_code even where the reason is more specific than
  // "relay_refused". A mark outranks the cause beneath it: ENOENT alone is "local_io", but marked
  // kAccount it is "account". An error without any kind falls through to "failed".
  const Case cases[] = {
      {Error("usage: vrel list", ErrorCode::kUsage), "usage", ""},
      {Error("connect", ErrorCode::kUnreachable).wrap("find"), "relay_unreachable", ""},
      {Error("reset", ErrorCode::kDropped).mark(ErrorCode::kGaveUp), "relay_unreachable", ""},
      {Error("no byte moved", ErrorCode::kStalled), "relay_unreachable", ""},
      {Error::fromServer({"conflict", "", 409}), "relay_refused", "conflict"},
      {Error::fromServer({"transfer_not_found", "", 404}).restate("transfer was not found"),
       "not_found", "transfer_not_found"},
      {Error::fromServer({"vrel_name_not_found", "", 404}), "not_found", "vrel_name_not_found"},
      {Error::fromServer({"annual_transfer_limit", "", 403}), "plan_limit",
       "annual_transfer_limit"},
      {Error("file too big", ErrorCode::kPlanLimit), "plan_limit", ""},
      {Error::fromServer({"account_expired", "", 403}), "account", "account_expired"},
      {Error::fromErrno(ENOENT, "open account.dat").mark(ErrorCode::kAccount), "account", ""},
      {Error("changed", ErrorCode::kKeyChanged).wrap("check"), "key_changed", ""},
      {Error("sender key mismatch", ErrorCode::kKeyMismatch), "key_mismatch", ""},
      {Error("manifest", ErrorCode::kManifestMismatch), "manifest_mismatch", ""},
      {Error("SHA-256", ErrorCode::kIntegrity).wrap("verify"), "integrity", ""},
      {Error::fromErrno(ENOSPC, "write"), "local_io", ""},
      {Error::fromErrno(ENOENT, "open x"), "local_io", ""},
      {Error("stopped", ErrorCode::kInterrupted), "interrupted", ""},
      {Error("1 of 2 failed", ErrorCode::kPartial), "partial", ""},
      {Error("something else"), "failed", ""},
  };
  for (const Case& c : cases) {
    FailureReason got = failureReason(c.err);
    EXPECT_EQ(got.reason, c.reason) << c.err.text();
    EXPECT_EQ(got.relay_code, c.relay_code) << c.err.text();
  }
}

// A mark adds a kind without touching what is there: the text stays the same, isNotFound still
// sees the ENOENT, and a later wrap only puts its prefix in front.
TEST(ErrorMark, KeepsTheTextAndAddsTheKind) {
  Error e = Error::fromErrno(ENOENT, "open account.dat").mark(ErrorCode::kAccount);
  EXPECT_EQ(e.text(), Error::fromErrno(ENOENT, "open account.dat").text());
  EXPECT_TRUE(e.isNotFound());
  EXPECT_TRUE(e.has(ErrorCode::kAccount));
  EXPECT_EQ(e.wrap("load").text(), "load: " + e.text());
}

}  // namespace
}  // namespace vrel
