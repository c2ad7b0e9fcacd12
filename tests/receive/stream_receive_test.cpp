// The streaming download of a stream built as a sender builds one, sent
// through the in-process relay or served by a scripted one: partial files
// and resuming, hostile answers, and where files end up.
#include "identity/known_keys.h"
#include "receive/stream_receive.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/quote.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "storage/lock.h"
#include "support/concurrency_gauge.h"
#include "support/fake_stream.h"
#include "support/scripted_transport.h"
#include "support/test_support.h"
#include "support/vrel_home.h"
#include "transfer/stream_piece.h"
#include "wire/transfers.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vrel::testing::ConcurrencyGauge;
using vrel::testing::FakeStream;
using vrel::testing::InProcessRelay;
using vrel::testing::readWholeFile;
using vrel::testing::ScriptedRequest;
using vrel::testing::ScriptedTransport;
using vrel::testing::TempDir;
using vrel::testing::writeWholeFile;

// With a piece size of 4 the pieces are "0123", "4567" and "89". Requests number them 0, 1 and 2,
// while messages to the user count from one, so stream_.pieces[fid][1] is "piece 2" in an error
// text.
constexpr char kContent[] = "0123456789";  // 10 bytes: pieces of 4, 4 and 2

std::string sha256Hex(std::string_view s) {
  Digest256 d = sha256Of(s);
  return hexLower(d.data(), d.size());
}

// Every regular file and link under root, relative to it.
std::vector<std::string> filesUnder(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // is_directory() follows links, so a link to a directory would be left out without the second
    // test. The iterator does not descend through links, which makes such a link one entry.
    if (!e.is_directory() || e.is_symlink()) out.push_back(fs::relative(e.path(), root).string());
  }
  // Directory iteration has no fixed order; sorting lets callers compare against a list written in
  // alphabetical order.
  std::sort(out.begin(), out.end());
  return out;
}

// A test adds files to stream_, may call publish(), runs get() and then looks at the returned
// status, out_, err_, the request log and the files on disk. via_ decides where the download comes
// from: relay_ serves stream_ as the test changes it, stored_ holds what was published, and a
// gauge's connection passes requests on to relay_. The request log grows over the whole test,
// while out_ and err_ hold the last run alone.
class StreamReceiveTest : public testing::VrelHomeTest {
 protected:
  void SetUp() override {
    VrelHomeTest::SetUp();
    // The directory is named but not created: tests of refused transfers check that it does not
    // exist afterwards. Tests that plant a partial file create it themselves.
    downloads_ = dir_.path() + "/downloads";
    fs::create_directories(home_);
    // The relay URL is never used: the relay is handed over directly.
    writeConfig("http://127.0.0.1:1", downloads_);
    // A placeholder for the scripted relay; publish() replaces it with the credential that the
    // in-process relay accepts.
    account_.AccountCredential = "credential-1";
    // Installed before any file is added. Tests change stream_ afterwards, and the relay serves
    // the changed state without a second install.
    stream_.install(relay_);
  }

  // Runs the download; its report lands in out_, its warnings in err_.
  Status get() {
    // Built anew for each run, so that a test can point via_ and connect_ elsewhere between two
    // runs.
    const Relay client{*via_, account_.AccountCredential, connect_};
    // Warnings go to a file of their own, so that tests can compare them apart from the report on
    // stdout. The capture started next has to be ended before another can start, so nothing
    // between the two may return early.
    std::FILE* err = std::tmpfile();
    ::testing::internal::CaptureStdout();
    CommandContext ctx(testing::userDirsOfProcess(), stdout, err);
    Status st =
        getStreamTransfer(ctx, client, stream_.meta.TransferID, account_, stream_.recipient());
    out_ = ::testing::internal::GetCapturedStdout();
    // A stream that was just written to has to be repositioned before it can be read; this also
    // goes back to the first warning.
    std::rewind(err);
    // A test may run the download several times, and err_ must not carry over the warnings of the
    // run before.
    err_.clear();
    char buf[1024];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, err)) > 0;) err_.append(buf, n);
    std::fclose(err);
    return st;
  }

  // Piece numbers requested so far, in order.
  std::vector<std::int64_t> fetched() {
    // Covers the runs since the test began, not just the last one. Tests with several runs note
    // the size beforehand and look at what came after it. Requests whose answer was refused count
    // too.
    std::vector<std::int64_t> out;
    for (const auto& r : requests()) {
      if (r.op == wire::Operation::GetStreamChunk) {
        out.push_back(r.as<StreamChunkGetRequest>().ChunkNumber);
      }
    }
    return out;
  }
  // Stays true once a run has acknowledged the transfer, so expecting false tells something only
  // before the first successful run.
  bool acknowledged() {
    for (const auto& r : requests()) {
      if (r.op == wire::Operation::AcknowledgeStreamTransfer) return true;
    }
    return false;
  }

  // Sends the stream to the in-process relay as its sender would; the
  // download then comes from there.
  void publish() {
    // Files have to be added before this call, because later changes to stream_ do not alter what
    // stored_ already holds.
    auto credential = stream_.publish(stored_);
    ASSERT_TRUE(credential) << credential.error().text();
    account_.AccountCredential = *credential;
    via_ = &stored_;
  }
  std::vector<ScriptedRequest> requests() const {
    // A gauge's connection is neither of the two transports, but it forwards to relay_, so its
    // requests are found in the log of relay_.
    return via_ == &stored_ ? stored_.requests() : relay_.requests();
  }

  std::string partialPath(std::size_t file = 0) const {
    // Must match the name the receiver builds: ".vrel-", the transfer ID, "-", the file ID,
    // ".part". Both IDs come from the relay and become part of a path, which is why the tests
    // below insist on IDs that can be part of a file name.
    return downloads_ + "/.vrel-" + stream_.meta.TransferID + "-" +
           stream_.meta.Files[file].FileID + ".part";
  }

  std::string downloads_;
  ScriptedTransport relay_;  // serves stream_ as it stands
  InProcessRelay stored_;    // holds what publish() sent
  // Not owned. A test that points it at a local connection points it back to relay_ before that
  // connection goes away.
  Transport* via_ = &relay_;
  TransportFactory connect_;  // more connections to via_ (none: one)
  FakeStream stream_;
  Account account_;
  std::string out_;
  std::string err_;
};

TEST_F(StreamReceiveTest, ReceivesVerifiesAndPlaces) {
  stream_.addFile("report.txt", kContent, 4, sha256Hex(kContent));
  publish();
  ASSERT_TRUE(get()) << out_;
  EXPECT_EQ(readWholeFile(downloads_ + "/report.txt"), kContent);
  EXPECT_THAT(fetched(), ElementsAre(0, 1, 2));
  EXPECT_TRUE(acknowledged());
  // The report is compared as a whole, so an extra line, such as one about a piece already
  // downloaded, would fail here.
  EXPECT_EQ(out_, "Receiving transfer " + stream_.meta.TransferID +
                      "\nFrom: alice\n\nFiles:\n"
                      "  Receiving: report.txt\n"
                      "    verifying SHA-256... OK\n"
                      "  " +
                      downloads_ +
                      "/report.txt\n"
                      "\nTransfer complete.\n");
  // Listing the whole tree shows what must be gone as well as what must be there: no partial file
  // and no transfer lock remain among the downloads. The received.dat seen here is absent after a
  // failed download, as the wrong-piece test checks.
  EXPECT_THAT(
      filesUnder(dir_.path()),
      ElementsAre("downloads/report.txt", "vrel-home/.local-key", "vrel-home/.lock",
                  "vrel-home/known-keys.dat", "vrel-home/received.dat", "vrel-home/vrel.toml"));
  struct stat st {};
  ASSERT_EQ(::stat((downloads_ + "/report.txt").c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each row plants a partial file, runs the download and compares the pieces requested. Below the
// full size, the whole pieces on disk count: 9 bytes hold two pieces of 4 and one torn byte, so
// piece 2 alone is fetched. Ten bytes are the complete file and need no request. Twelve bytes are
// exactly three pieces of 4, as many as the file has, and fail on the total size instead; 11 and
// 16 bytes are refused as larger than expected.
TEST_F(StreamReceiveTest, PartialFileDecidesWhereToResume) {
  stream_.addFile("a.txt", kContent, 4, sha256Hex(kContent));
  struct Case {
    std::string partial;  // content of the partial file before the run
    std::vector<std::int64_t> fetched;
    // A "{}" in the text stands for the path of the partial file, which is filled in when the row
    // is checked.
    std::string error;  // empty: success
  } cases[] = {
      {"01234567", {2}, ""},
      {"0123456789", {}, ""},
      // A torn tail (a write cut short) is dropped and its piece fetched
      // again, whatever it holds: one byte, half a piece, a piece less one.
      {"X", {0, 1, 2}, ""},
      {"XY", {0, 1, 2}, ""},
      {"XYZ", {0, 1, 2}, ""},
      {"0123X", {1, 2}, ""},
      {"0123XY", {1, 2}, ""},
      {"0123XYZ", {1, 2}, ""},
      {"01234567X", {2}, ""},
      {"0123456789ab", {}, "reconstructed file \"a.txt\" is 12 bytes; expected 10"},
      {"0123456789a", {}, "partial file \"{}\" is larger than expected"},
      {"0123456789abcdef", {}, "partial file \"{}\" is larger than expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partial);
    // An earlier row that succeeded has recorded this transfer as received. Without forgetting it,
    // the next run would acknowledge the stream as a repeat and fetch nothing.
    forgetReceivedTransfers();
    // An a.txt left by an earlier row would push the new file to the name a-1.txt.
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    writeWholeFile(partialPath(), c.partial);
    // fetched() spans the rows so far; the requests of this row start at this offset.
    const auto before = static_cast<std::ptrdiff_t>(fetched().size());
    Status st = get();
    auto all = fetched();
    EXPECT_EQ(std::vector<std::int64_t>(all.begin() + before, all.end()), c.fetched);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(readWholeFile(downloads_ + "/a.txt"), kContent);
      EXPECT_FALSE(fs::exists(partialPath()));
      // Pieces not requested must have been reported as already downloaded. For "0123X" pieces 1
      // and 2 are fetched, so one was skipped: the line for 1/3 must appear and the one for 2/3
      // must not.
      std::size_t skipped = 3 - c.fetched.size();
      for (std::size_t i = 1; i <= skipped; ++i) {
        EXPECT_THAT(out_, HasSubstr(fmt::format("    piece {}/3 already downloaded\n", i)));
      }
      EXPECT_THAT(out_, ::testing::Not(
                            HasSubstr(fmt::format("piece {}/3 already downloaded", skipped + 1))));
    } else {
      ASSERT_FALSE(st);
      std::string want = c.error;
      if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, partialPath());
      EXPECT_EQ(st.error().text(), want);
      EXPECT_EQ(readWholeFile(partialPath()), c.partial) << "left as it was";
      EXPECT_FALSE(fs::exists(downloads_ + "/a.txt"));
    }
  }
}

// A relay that answers a piece request with something else.
TEST_F(StreamReceiveTest, WrongPiecesStopTheDownloadAndKeepEarlierPieces) {
  stream_.addFile("a.txt", kContent, 4, sha256Hex(kContent));
  const std::string fid = stream_.meta.Files[0].FileID;
  // A copy of the honest pieces, put back before each case and before the final run.
  const auto good = stream_.pieces[fid];
  // The true last piece, "89", sealed with the right key for place 2. Served in place of piece 1
  // it must not open, because the sealing is bound to the piece number as well as to the key.
  auto other = FakeStream::seal(stream_.key, stream_.aad(), stream_.meta.TransferID, fid, 2,
                                reinterpret_cast<const std::uint8_t*>("89"), 2);
  struct Case {
    std::string name;
    std::function<void(StreamChunkGetResponse&)> tamper;
    std::string error;
  } cases[] = {
      {"another piece number", [](auto& p) { p.ChunkNumber = 2; },
       "server returned incorrect piece for a.txt"},
      {"another file ID", [](auto& p) { p.FileID += "x"; },
       "server returned incorrect piece for a.txt"},
      {"negative size", [](auto& p) { p.Payload.OriginalSize = -1; },
       "server returned incorrect piece for a.txt"},
      {"larger than a piece", [](auto& p) { p.Payload.OriginalSize = 5; },
       "server returned incorrect piece for a.txt"},
      {"absurd size", [](auto& p) { p.Payload.OriginalSize = INT64_MAX; },
       "server returned incorrect piece for a.txt"},
      // Bounded by this file's piece size, not by the largest piece there is.
      {"answer larger than such a piece can be",
       [](auto& p) { p.Payload.CipherText = Bytes(wire::sealedRecordBytes(4), 0); },
       "download a.txt piece 2: Vrel server response is too large"},
      {"sealed for another place",
       [&](auto& p) {
         p.Payload.Nonce = other.Payload.Nonce;
         p.Payload.CipherText = other.Payload.CipherText;
         // A size of 2 agrees with the borrowed content and lies within the piece size of 4, so
         // the size check lets it through and the refusal comes from decryption.
         p.Payload.OriginalSize = 2;
       },
       "restore a.txt piece 2: unable to decrypt or authenticate Vrel payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the first piece kept by the case before; otherwise this run would resume after it
    // instead of fetching it.
    fs::remove_all(downloads_);
    stream_.pieces[fid] = good;
    // Tampers with the second of three pieces, so that one good piece comes before the failure and
    // one has yet to come.
    c.tamper(stream_.pieces[fid][1]);
    Status st = get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(readWholeFile(partialPath()), "0123") << "the first piece stays";
    // There is no received.dat, so a failed download is not recorded as received and may be tried
    // again. The known-keys.dat is there already: the sender's key is stored before the pieces are
    // finished.
    EXPECT_THAT(filesUnder(dir_.path()),
                ElementsAre("downloads/" + fs::path(partialPath()).filename().string(),
                            "vrel-home/.local-key", "vrel-home/.lock", "vrel-home/known-keys.dat",
                            "vrel-home/vrel.toml"));
    EXPECT_FALSE(acknowledged());
  }
  // With an honest relay again, the next run resumes after the first piece.
  stream_.pieces[fid] = good;
  // The partial file of the last case is still in place, holding "0123".
  ASSERT_TRUE(get()) << out_;
  EXPECT_THAT(out_, HasSubstr("    piece 1/3 already downloaded\n"));
  EXPECT_EQ(readWholeFile(downloads_ + "/a.txt"), kContent);
}

// Pieces fetched side by side over several connections, as far as the
// relay offers and vrel allows, each checked and written in order; toward a
// relay that offers nothing, one request at a time in ascending order.
TEST_F(StreamReceiveTest, PieceWindowAsOfferedAndOnePieceAtATimeOtherwise) {
  // Enough pieces to fill the largest window, or the gauge could not see kMaxPieceWindow requests
  // at once.
  const std::string content = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";  // ten pieces of 4
  stream_.addFile("a.txt", content, 4, sha256Hex(content));
  // The offer and the most requests expected at the same time. An offer of 0 or 1 gives one at a
  // time, 2 is taken as it is, and 64 is cut down to kMaxPieceWindow.
  struct Case {
    std::int64_t offered;
    int most;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {64, static_cast<int>(kMaxPieceWindow)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    fs::remove_all(downloads_);
    forgetReceivedTransfers();  // the same stream stands for a new one
    const std::size_t before = fetched().size();
    stream_.meta.PieceWindow = c.offered;
    // Stands between the client and relay_ and records how many piece requests are under way
    // together. Its first connection serves as the client's own, and its factory supplies the
    // further ones.
    ConcurrencyGauge gauge(relay_, wire::Operation::GetStreamChunk);
    auto first = gauge.connect();
    via_ = first.get();
    connect_ = gauge.factory();
    Status st = get();
    // The connection and the gauge end with this round of the loop, so neither member may go on
    // referring to them.
    via_ = &relay_;
    connect_ = {};
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(gauge.most(), c.most);
    // As many connections as requests at once: a window of one opens no second connection.
    EXPECT_EQ(gauge.connections(), c.most);
    EXPECT_EQ(readWholeFile(downloads_ + "/a.txt"), content);
    const auto all = fetched();
    std::vector<std::int64_t> numbers(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Requests sent side by side may reach the relay in a different order, so only the set of
    // numbers is compared. With one request at a time the order itself is part of the check and is
    // left alone.
    if (c.most > 1) std::sort(numbers.begin(), numbers.end());
    EXPECT_THAT(numbers, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
    EXPECT_TRUE(acknowledged());
  }
}

// A piece that fails inside the window stops the download: pieces fetched
// ahead of it are dropped unwritten, the partial file holds exactly the
// pieces before it, and the next run resumes from there.
TEST_F(StreamReceiveTest, FailedPieceInTheWindowKeepsExactlyThePiecesBeforeIt) {
  const std::string content = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";  // ten pieces of 4
  stream_.addFile("a.txt", content, 4, sha256Hex(content));
  stream_.meta.PieceWindow = 4;
  const std::string fid = stream_.meta.Files[0].FileID;
  const auto good = stream_.pieces[fid];
  // The sixth piece claims to be the seventh. With a window of 4, pieces after it may already have
  // been fetched when the mismatch is found.
  stream_.pieces[fid][5].ChunkNumber = 6;
  ConcurrencyGauge gauge(relay_, wire::Operation::GetStreamChunk);
  auto first = gauge.connect();
  via_ = first.get();
  connect_ = gauge.factory();
  Status st = get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "server returned incorrect piece for a.txt");
  // Five whole pieces of 4 bytes, numbers 0 to 4, make 20 bytes; nothing of piece 5 or of a later
  // one may have been written.
  EXPECT_EQ(readWholeFile(partialPath()), content.substr(0, 20));
  EXPECT_LE(gauge.most(), static_cast<int>(kMaxPieceWindow));
  // Bounds how far the fetching may run ahead of the failed piece: the last request seen is at
  // most one full window beyond it.
  EXPECT_LE(fetched().back(), 5 + static_cast<std::int64_t>(kMaxPieceWindow));
  EXPECT_FALSE(acknowledged());

  // The second run still goes through the gauge, so resuming is tried with the window in use as
  // well.
  stream_.pieces[fid] = good;
  ASSERT_TRUE(get()) << out_;
  // Piece 5/10 in the report is number 4, the last one kept; 6/10 is the piece that failed and
  // must be fetched.
  EXPECT_THAT(out_, HasSubstr("    piece 5/10 already downloaded\n"));
  EXPECT_THAT(out_, Not(HasSubstr("piece 6/10 already downloaded")));
  EXPECT_EQ(readWholeFile(downloads_ + "/a.txt"), content);
  // The gauge is local to the test while the fixture lives on a little longer, so the members are
  // set back.
  via_ = &relay_;
  connect_ = {};
}

// Compressed pieces in the window are inflated on the fetching threads,
// which wait in piece order for an opener, more pieces than there are
// openers: the file is the same, and a piece that does not open fails as it
// would one at a time, with the pieces before it kept.
TEST_F(StreamReceiveTest, CompressedPiecesOpenAheadAsTheyOpenInTurn) {
  std::string content;
  // Each line is 12 bytes, so the loop ends at 3414 lines or 40968 bytes, and the resize cuts off
  // the last 8. The text repeats enough to compress well, yet the running number makes the pieces
  // differ, so pieces written in the wrong order would show.
  for (int i = 0; content.size() < 10 * 4096; ++i) content += fmt::format("line {:06d}\n", i);
  content.resize(10 * 4096);
  stream_.addFile("a.txt", content, 4096, sha256Hex(content));
  stream_.meta.PieceWindow = 64;
  const std::string fid = stream_.meta.Files[0].FileID;
  // Makes sure the pieces really were compressed; otherwise the test would pass without inflating
  // anything.
  ASSERT_EQ(stream_.pieces[fid][5].Payload.Compression, "gzip");
  const auto good = stream_.pieces[fid];
  ConcurrencyGauge gauge(relay_, wire::Operation::GetStreamChunk);
  auto first = gauge.connect();
  via_ = first.get();
  connect_ = gauge.factory();
  ASSERT_TRUE(get()) << out_;
  EXPECT_EQ(readWholeFile(downloads_ + "/a.txt"), content);

  // The first run placed the file and recorded the transfer, so both have to go before the same
  // stream can be downloaded again.
  fs::remove_all(downloads_);
  forgetReceivedTransfers();
  // With the nonce of its neighbour piece 5 no longer opens, although its number, size and
  // compression are unchanged. The failure therefore comes up in the opening step, after the piece
  // was fetched.
  stream_.pieces[fid][5].Payload.Nonce = stream_.pieces[fid][4].Payload.Nonce;
  Status st = get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "restore a.txt piece 6: unable to decrypt or authenticate Vrel payload");
  // Pieces 0 to 4 of 4096 bytes each, 20480 bytes in inflated form, are kept.
  EXPECT_EQ(readWholeFile(partialPath()), content.substr(0, 5 * 4096));
  stream_.pieces[fid] = good;
  via_ = &relay_;
  connect_ = {};
}

// Metadata whose IDs or sizes cannot be trusted is refused before anything
// is created: not even the download directory.
TEST_F(StreamReceiveTest, HostileMetadataIsRefusedBeforeAnythingIsCreated) {
  // The rows change the first file of 10 bytes in pieces of 4, which needs exactly 3 pieces;
  // counts of 2, 0, -1 and INT64_MAX are therefore all refused. The tampered metadata is what gets
  // signed, so each error is that of the field check and not of the signature.
  struct Case {
    std::string name;
    std::function<void(StreamTransferGetResponse&)> tamper;
    std::string error;
  } cases[] = {
      {"file ID with a slash", [](auto& m) { m.Files[0].FileID = "../../evil"; },
       "streaming transfer file ID \"../../evil\" cannot be part of a file name"},
      {"file ID with a backslash", [](auto& m) { m.Files[0].FileID = "a\\b"; },
       "streaming transfer file ID \"a\\\\b\" cannot be part of a file name"},
      {"file ID of two dots", [](auto& m) { m.Files[0].FileID = ".."; },
       "streaming transfer file ID \"..\" cannot be part of a file name"},
      {"empty file ID", [](auto& m) { m.Files[0].FileID = ""; },
       "streaming transfer contains a file with no ID"},
      {"negative size", [](auto& m) { m.Files[0].OriginalSize = -1; },
       "streaming transfer contains a file with an invalid size"},
      {"zero chunk size", [](auto& m) { m.Files[0].ChunkSize = 0; },
       "streaming transfer contains a file with an invalid chunk size"},
      {"huge chunk size",
       [](auto& m) {
         // One piece would be the right count for 10 bytes at this size, so the refusal can only
         // be about the size. Adding to a size this large may also overflow if it is done before
         // the check.
         m.Files[0].ChunkSize = INT64_C(1) << 62;
         m.Files[0].ChunkCount = 1;
       },
       "streaming transfer contains a file with an invalid chunk size"},
      {"chunk size past the cap",
       [](auto& m) {
         // Again one piece fits the 10 bytes, leaving the size, one byte over the cap, as the sole
         // fault.
         m.Files[0].ChunkSize = wire::kMaxPieceSize + 1;
         m.Files[0].ChunkCount = 1;
       },
       "streaming transfer contains a file with an invalid chunk size"},
      {"too few pieces", [](auto& m) { m.Files[0].ChunkCount = 2; },
       "streaming transfer contains a file with an invalid chunk count"},
      {"too many pieces", [](auto& m) { m.Files[0].ChunkCount = INT64_MAX; },
       "streaming transfer contains a file with an invalid chunk count"},
      {"no pieces for a non-empty file", [](auto& m) { m.Files[0].ChunkCount = 0; },
       "streaming transfer contains a file with an invalid chunk count"},
      {"negative piece count", [](auto& m) { m.Files[0].ChunkCount = -1; },
       "streaming transfer contains a file with an invalid chunk count"},
      {"name of separators only", [](auto& m) { m.Files[0].FileName = "//\\"; },
       "streaming transfer contains an invalid filename"},
      {"name of one dot", [](auto& m) { m.Files[0].FileName = "dir/."; },
       "streaming transfer contains an invalid filename"},
      {"second file invalid", [](auto& m) { m.Files[1].FileID = "x/y"; },
       "streaming transfer file ID \"x/y\" cannot be part of a file name"},
  };
  stream_.addFile("a.txt", kContent, 4, sha256Hex(kContent));
  // A second file lets the last row show that a valid first file is not downloaded before the
  // others have been checked.
  stream_.addFile("b.txt", kContent, 4, sha256Hex(kContent));
  const StreamTransferGetResponse good = stream_.meta;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream_.meta = good;
    c.tamper(stream_.meta);
    Status st = get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_FALSE(fs::exists(downloads_));
    // The log covers the rows so far, so this holds only if none of them requested a piece.
    EXPECT_TRUE(fetched().empty());
  }
  EXPECT_FALSE(acknowledged());
}

// What a relay can change without the transfer key, refused before anything
// is created, any piece fetched or the transfer acknowledged.
TEST_F(StreamReceiveTest, RewrittenManifestIsRefusedBeforeAnythingIsCreated) {
  // These changes are made through stream_.rewrite, which acts after the manifest was signed,
  // unlike a change to stream_.meta. Removing the key IDs shows the difference: here it is
  // refused, while TransferChecks makes the same change in meta and has it accepted.
  struct Case {
    std::string name;
    std::function<void(StreamTransferGetResponse&)> rewrite;
  } cases[] = {
      {"second file dropped", [](auto& m) { m.Files.pop_back(); }},
      {"file renamed", [](auto& m) { m.Files[1].FileName = ".bashrc"; }},
      {"files reordered", [](auto& m) { std::swap(m.Files[0], m.Files[1]); }},
      {"file IDs exchanged", [](auto& m) { std::swap(m.Files[0].FileID, m.Files[1].FileID); }},
      {"digest replaced", [](auto& m) { m.Files[0].SHA256 = sha256Hex("guess"); }},
      {"size and pieces changed",
       [](auto& m) {
         // Eight bytes in two pieces of 4 agree with each other, so the field checks have nothing
         // to object to and the signature has to catch it.
         m.Files[0].OriginalSize = 8;
         m.Files[0].ChunkCount = 2;
       }},
      {"piece size changed",
       [](auto& m) {
         // Ten bytes in two pieces of 5 are consistent too, and again only the signature differs.
         m.Files[0].ChunkSize = 5;
         m.Files[0].ChunkCount = 2;
       }},
      {"key IDs stripped", [](auto& m) { m.SenderKeyID = m.RecipientKeyID = ""; }},
      {"signature truncated", [](auto& m) { m.ManifestSignature.pop_back(); }},
      {"signature of another transfer",
       [](auto& m) { m.ManifestSignature = std::vector<std::uint8_t>(32, 7); }},
  };
  stream_.addFile("a.txt", kContent, 4, sha256Hex(kContent));
  stream_.addFile("b.txt", kContent, 4, sha256Hex(kContent));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream_.rewrite = c.rewrite;
    Status st = get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "streaming transfer " + stream_.meta.TransferID +
                                     ": its manifest does not match its signature");
    EXPECT_FALSE(fs::exists(downloads_));
    EXPECT_TRUE(fetched().empty());
  }
  EXPECT_FALSE(acknowledged());
}

// A sender that does not sign, or a relay that removed the signature: the
// transfer is still received, with one warning, as long as the sender was
// never seen signing.
TEST_F(StreamReceiveTest, UnsignedManifestIsReceivedWithAWarning) {
  stream_.addFile("a.txt", kContent, 4, sha256Hex(kContent));
  const std::string warning = "warning: transfer " + stream_.meta.TransferID +
                              " has no signed manifest; its file names and file list are not "
                              "authenticated\n";
  struct Case {
    std::string name;
    bool sign;
    std::function<void(StreamTransferGetResponse&)> rewrite;
    std::string err;
  } cases[] = {
      {"signed", true, nullptr, ""},
      {"not signed", false, nullptr, warning},
      {"signature stripped", true, [](auto& m) { m.ManifestSignature.clear(); }, warning},
  };
  // Each round starts with alice forgotten. The first one shows her signing, and with that
  // remembered the unsigned rounds would be refused instead of warned about. The result of
  // forgetting is ignored because the first round has no key to forget.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)forgetKnownKey(local(), "alice");
    forgetReceivedTransfers();
    fs::remove_all(downloads_);
    stream_.sign = c.sign;
    stream_.rewrite = c.rewrite;
    Status st = get();
    ASSERT_TRUE(st) << st.error().text();
    // An exact comparison: the signed round must give no warning, and the others this one and
    // nothing more.
    EXPECT_EQ(err_, c.err);
    EXPECT_EQ(readWholeFile(downloads_ + "/a.txt"), kContent);
  }
}

// After a signed stream from alice, an unsigned one is refused before any
// file is created, and stays unacknowledged.
TEST_F(StreamReceiveTest, UnsignedStreamFromASenderThatSignsIsRefused) {
  stream_.addFile("a.txt", kContent, 4, sha256Hex(kContent));
  // This signed download is what makes the receiver remember that alice signs.
  ASSERT_TRUE(get()) << out_;
  forgetReceivedTransfers();  // the same stream stands for a later one
  fs::remove_all(downloads_);
  const std::string refusal = "transfer " + stream_.meta.TransferID +
                              " from \"alice\" has no signed manifest, but \"alice\" signs its "
                              "transfers";
  struct Case {
    std::string name;
    bool sign;
    std::function<void(StreamTransferGetResponse&)> rewrite;
  } cases[] = {
      {"not signed", false, nullptr},
      {"signature stripped", true, [](auto& m) { m.ManifestSignature.clear(); }},
  };
  // No clean-up is needed between the rounds, because a refused transfer creates no file and is
  // not recorded as received.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream_.sign = c.sign;
    stream_.rewrite = c.rewrite;
    const std::size_t requests_before = requests().size();
    Status st = get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), refusal);
    EXPECT_EQ(err_, "");
    // The refusal comes before the "Receiving transfer" heading is printed.
    EXPECT_EQ(out_, "");
    EXPECT_FALSE(fs::exists(downloads_));
    // Asking for the metadata is allowed, since the missing signature cannot be noticed without
    // it; requests for a piece or an acknowledgement are not.
    for (std::size_t i = requests_before; i < requests().size(); ++i) {
      EXPECT_NE(requests()[i].op, wire::Operation::GetStreamChunk);
      EXPECT_NE(requests()[i].op, wire::Operation::AcknowledgeStreamTransfer);
    }
  }
}

// The transfer ID goes into the names of the partial file and the lock file, so one with a slash
// or a backslash, or "..", is refused before the download directory is created.
TEST_F(StreamReceiveTest, TransferIDsThatCannotNameAFile) {
  for (std::string id : {"stream_a/b", "stream_a\\b", ".."}) {
    SCOPED_TRACE(id);
    // The ID is given when the stream is built, so each one needs a stream and a relay of its own
    // in place of those of the fixture.
    FakeStream hostile(id);
    hostile.addFile("a.txt", kContent, 4, sha256Hex(kContent));
    ScriptedTransport relay;
    hostile.install(relay);
    ::testing::internal::CaptureStdout();
    CommandContext ctx(testing::userDirsOfProcess());
    Status st = getStreamTransfer(ctx, {relay, account_.AccountCredential}, id, account_,
                                  hostile.recipient());
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "streaming transfer ID " + quote(id) + " cannot be part of a file name");
    EXPECT_FALSE(fs::exists(downloads_));
    // Each stand-in sender has a fresh key; the next must not meet this pin.
    ASSERT_TRUE(forgetKnownKey(local(), "alice"));
  }
}

TEST_F(StreamReceiveTest, EmptyFiles) {
  // No pieces at all, and one empty piece: both give an empty file.
  stream_.addFile("none.txt", "", 8 * 1024 * 1024, sha256Hex(""));
  stream_.addFile("one.txt", "", 8 * 1024 * 1024, sha256Hex(""));
  ASSERT_EQ(stream_.meta.Files[0].ChunkCount, 0);
  // Announces one piece for a file of zero bytes where addFile gave none; the receiver has to
  // accept both forms.
  stream_.meta.Files[1].ChunkCount = 1;
  const std::string fid = stream_.meta.Files[1].FileID;
  // The piece is sealed like any other and has to authenticate, though it carries no bytes.
  stream_.pieces[fid].push_back(
      FakeStream::seal(stream_.key, stream_.aad(), stream_.meta.TransferID, fid, 0, nullptr, 0));
  ASSERT_TRUE(get()) << out_;
  EXPECT_THAT(fetched(), ElementsAre(0)) << "only the announced empty piece";
  EXPECT_EQ(fs::file_size(downloads_ + "/none.txt"), 0u);
  EXPECT_EQ(fs::file_size(downloads_ + "/one.txt"), 0u);
  // The digest is checked even when there was nothing to fetch.
  EXPECT_THAT(out_, HasSubstr("  Receiving: none.txt\n    verifying SHA-256... OK\n"));
  EXPECT_TRUE(acknowledged());
}

// A digest that fails on a freshly fetched file is the sender's or the
// relay's doing: the complete partial file stays. One that fails on a file
// resumed from disk may be a bad piece on disk: it is fetched whole once
// more, and then the error names the file.
TEST_F(StreamReceiveTest, DigestMismatchFetchesAResumedFileOnceMore) {
  // The digest given is that of other content, so no download can ever match it, however often the
  // pieces are fetched.
  stream_.addFile("a.txt", kContent, 4, sha256Hex("something else"));
  publish();
  // Run 0 fetches three pieces, fails and leaves a complete partial file. Run 1 finds it, requests
  // nothing at first, fails on the digest and then fetches the three pieces again. That makes six
  // requests in all, and a warning in run 1 alone.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Status st = get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "verify \"a.txt\": SHA-256 verification failed: expected " +
                                     sha256Hex("something else") + ", got " + sha256Hex(kContent));
    EXPECT_THAT(out_, HasSubstr("    verifying SHA-256... FAILED\n"));
    EXPECT_EQ(readWholeFile(partialPath()), kContent);
    EXPECT_EQ(err_, run == 0 ? ""
                             : "partial file " + quote(partialPath()) +
                                   " does not match its SHA-256; fetching \"a.txt\" again\n");
  }
  EXPECT_THAT(fetched(), ElementsAre(0, 1, 2, 0, 1, 2)) << "once per run, once more when resumed";
  EXPECT_FALSE(fs::exists(downloads_ + "/a.txt"));
  EXPECT_FALSE(acknowledged());
}

// A relay's move: a wrong but full-size partial file (a bad piece written
// earlier, or planted) is fetched again and the right file placed.
TEST_F(StreamReceiveTest, WrongFullSizePartialFileIsFetchedAgain) {
  stream_.addFile("a.txt", kContent, 4, sha256Hex(kContent));
  publish();
  fs::create_directories(downloads_);
  // The length is right and only the sixth byte is wrong, so the size check passes and the digest
  // alone can tell.
  writeWholeFile(partialPath(), "01234X6789");
  ASSERT_TRUE(get()) << out_;
  EXPECT_EQ(readWholeFile(downloads_ + "/a.txt"), kContent);
  EXPECT_FALSE(fs::exists(partialPath()));
  // The three requests belong to the second attempt; the planted file looked complete and caused
  // none.
  EXPECT_THAT(fetched(), ElementsAre(0, 1, 2));
  EXPECT_THAT(err_, HasSubstr("does not match its SHA-256; fetching \"a.txt\" again\n"));
  EXPECT_TRUE(acknowledged());
}

// A partial file that is not a regular file of this user is refused by its
// path and left alone.
TEST_F(StreamReceiveTest, ForeignPartialFilesAreRefusedByPath) {
  stream_.addFile("a.txt", kContent, 4, sha256Hex(kContent));
  publish();
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string cause;
  } cases[] = {
      {"directory", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
      {"pipe", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
      {"another user's",
       [](const std::string& p) {
         // The content is one whole piece and would be resumed from if the file were the user's
         // own, so the owner is the sole reason to refuse it.
         writeWholeFile(p, "0123");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give a file away; for other users this row is left out.
    if (c.cause == "owned by another user" && ::geteuid() != 0) continue;  // needs chown
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    c.plant(partialPath());
    const std::size_t before = fetched().size();
    Status st = get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "inspect partial file " + quote(partialPath()) + ": " + c.cause);
    // Refused before a piece is requested: the partial file decides which piece comes first, so it
    // is inspected ahead of the fetching.
    EXPECT_EQ(fetched().size(), before);
    // Looks at the planted entry itself, without following a link.
    EXPECT_TRUE(fs::exists(fs::symlink_status(partialPath())));
    EXPECT_FALSE(fs::exists(downloads_ + "/a.txt"));
  }
}

// A relay's move: serving an acknowledged stream again. It is not saved
// again; the relay is told to forget it again.
TEST_F(StreamReceiveTest, ReplayedStreamIsNeitherShownNorSavedAgain) {
  stream_.addFile("a.txt", kContent, 4, sha256Hex(kContent));
  ASSERT_TRUE(get()) << out_;
  EXPECT_EQ(readWholeFile(downloads_ + "/a.txt"), kContent);
  const std::size_t requests_before = requests().size();
  Status st = get();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(out_, "");
  // The text between these two parts tells when the transfer was received and varies from run to
  // run, so only the beginning and the end are compared.
  EXPECT_THAT(err_,
              StartsWith("transfer " + stream_.meta.TransferID + " was already received on "));
  EXPECT_THAT(err_, ::testing::EndsWith("; removed it from the relay\n"));
  EXPECT_EQ(filesUnder(downloads_), std::vector<std::string>{"a.txt"});
  // One request and no more: a known transfer is recognised by its ID, without asking the relay
  // for its metadata again.
  ASSERT_EQ(requests().size(), requests_before + 1);
  EXPECT_EQ(requests().back().op, wire::Operation::AcknowledgeStreamTransfer);
}

TEST_F(StreamReceiveTest, VerifyAcceptsCapitalsAndSurroundingSpace) {
  const Digest256 digest = sha256Of(kContent);
  std::string upper = sha256Hex(kContent);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(checkStreamFileSHA256(digest, "  " + upper + "\n"));
  // Blanks alone count as no digest and give an error of their own, rather than a mismatch against
  // an empty text.
  EXPECT_EQ(checkStreamFileSHA256(digest, " \t").error().text(), "missing expected SHA-256");
  EXPECT_THAT(checkStreamFileSHA256(sha256Of("other"), upper).error().text(),
              StartsWith("SHA-256 verification failed: expected "));
}

TEST_F(StreamReceiveTest, TransferBeingReceivedElsewhereIsRefusedUntouched) {
  stream_.addFile("a.txt", kContent, 4, sha256Hex(kContent));
  fs::create_directories(downloads_);
  // One whole piece and a torn byte. A run that got as far as resuming would cut this to "0123",
  // so finding the X afterwards proves that the file was not touched.
  writeWholeFile(partialPath(), "0123X");
  const std::string lock_path = downloads_ + "/.vrel-" + stream_.meta.TransferID + ".lock";
  {
    // Another receiver's lock: a lock of its own open file, as another
    // process would hold it.
    auto held = ExclusiveFileLock::tryAcquire(lock_path);
    // There are two levels: the outer one tells whether the attempt worked without an error, the
    // inner one whether the lock was obtained.
    ASSERT_TRUE(held && *held);
    Status st = get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "transfer " + stream_.meta.TransferID + " is being received by another vrel process");
    EXPECT_EQ(out_, "");
    EXPECT_TRUE(fetched().empty());
    EXPECT_EQ(readWholeFile(partialPath()), "0123X");
    // The refused run must not have released or removed a lock it did not hold; a further attempt,
    // without an error, still comes away empty.
    auto again = ExclusiveFileLock::tryAcquire(lock_path);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "still held";
  }
  EXPECT_FALSE(fs::exists(lock_path)) << "its holder removes it";
  // With the lock gone the same partial file is used: the torn byte is dropped and the download
  // completes.
  ASSERT_TRUE(get()) << out_;
  EXPECT_EQ(readWholeFile(downloads_ + "/a.txt"), kContent);
  EXPECT_FALSE(fs::exists(lock_path));
}

TEST_F(StreamReceiveTest, FinalNameTakenMeanwhileIsNeverReplaced) {
  stream_.addFile("a.txt", kContent, 4, sha256Hex(kContent));
  publish();
  // Creates a.txt when the last of the three pieces is requested, after the download began and
  // before the file is placed. A check of the name made at the start would miss it. Returning no
  // reply lets the relay answer the request as usual.
  stored_.intercept(wire::Operation::GetStreamChunk, [&](const ScriptedRequest& r) {
    if (r.as<StreamChunkGetRequest>().ChunkNumber == 2) {
      writeWholeFile(downloads_ + "/a.txt", "someone else's");
    }
    return std::optional<testing::ScriptedReply>();
  });
  ASSERT_TRUE(get()) << out_;
  EXPECT_EQ(readWholeFile(downloads_ + "/a.txt"), "someone else's");
  // The free name is made by putting "-1" before the extension, and the report gives the name
  // actually used.
  EXPECT_EQ(readWholeFile(downloads_ + "/a-1.txt"), kContent);
  EXPECT_THAT(out_, HasSubstr("  " + downloads_ + "/a-1.txt\n"));
}

TEST_F(StreamReceiveTest, PartialFileIsNeverFollowedThroughALink) {
  stream_.addFile("a.txt", kContent, 4, sha256Hex(kContent));
  publish();
  fs::create_directories(downloads_);
  writeWholeFile(dir_.file("victim"), "precious");
  // If the link were followed, the pieces would be appended to the victim file, or it would be cut
  // to whole pieces.
  fs::create_symlink(dir_.file("victim"), partialPath());
  Status st = get();
  ASSERT_FALSE(st);
  // Only the beginning is compared, as the cause after the path may be the system's own text.
  EXPECT_THAT(st.error().text(), StartsWith("inspect partial file \"" + partialPath() + "\": "));
  EXPECT_EQ(readWholeFile(dir_.file("victim")), "precious");
  EXPECT_TRUE(fetched().empty());
}

TEST_F(StreamReceiveTest, FailedAppendCutsThePartialFileBackToWholePieces) {
  stream_.addFile("a.txt", kContent, 4, sha256Hex(kContent));
  publish();
  // The sender's key is pinned, and known to sign, first: the limit below
  // is for the piece.
  ASSERT_TRUE(checkAndPinKey(local(), "alice",
                             {"alice", stream_.alice.public_key, stream_.alice.key_id, "", true}));
  ASSERT_TRUE(checkSenderSigning(local(), "alice", stream_.alice.public_key, true, "x"));
  // A file-size limit makes the second piece's write fail half-way, as a
  // full disk would.
  struct sigaction ignore {
  }, old{};
  // The signal for exceeding the limit ends the process by default. Ignored, it leaves the write
  // to fail with an ordinary error, which is what the receiver has to handle.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Six bytes let the first piece through and stop the second, bytes 4 to 7, after two of its four
  // bytes. Only the soft limit is lowered; the hard limit stays, so the old value can be set again
  // without privileges.
  small.rlim_cur = 6;
  setrlimit(RLIMIT_FSIZE, &small);
  Status st = get();
  // The limit applies to the whole process, so it is lifted before any check can end the test or
  // write output.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("write a.txt piece 2: "));
  // The two bytes of the second piece that did reach the disk, "45", have been cut off again.
  EXPECT_EQ(readWholeFile(partialPath()), "0123") << "aligned to the last whole piece";

  ASSERT_TRUE(get()) << out_;
  EXPECT_THAT(out_, HasSubstr("    piece 1/3 already downloaded\n"));
  EXPECT_EQ(readWholeFile(downloads_ + "/a.txt"), kContent);
}

TEST_F(StreamReceiveTest, SecondFileFailingLeavesTheFirstPlacedAndResumesTheSecond) {
  stream_.addFile("a.txt", kContent, 4, sha256Hex(kContent));
  stream_.addFile("b.txt", "abcdefghij", 4, sha256Hex("abcdefghij"));
  const std::string fid = stream_.meta.Files[1].FileID;
  const auto good = stream_.pieces[fid];
  // The second piece of the second file carries a wrong number, so b.txt fails after "abcd" while
  // a.txt is already complete.
  stream_.pieces[fid][1].ChunkNumber = 7;
  ASSERT_FALSE(get());
  // A file is placed as soon as it is complete and verified, without waiting for the rest of the
  // transfer.
  EXPECT_EQ(readWholeFile(downloads_ + "/a.txt"), kContent);
  EXPECT_EQ(readWholeFile(partialPath(1)), "abcd");
  EXPECT_FALSE(acknowledged());

  stream_.pieces[fid] = good;
  ASSERT_TRUE(get()) << out_;
  // A placed file leaves no partial file to resume from, so a.txt is downloaded again and, its
  // name being taken, becomes a-1.txt. Only b.txt goes on from its first piece.
  EXPECT_EQ(readWholeFile(downloads_ + "/a-1.txt"), kContent);
  EXPECT_EQ(readWholeFile(downloads_ + "/b.txt"), "abcdefghij");
  EXPECT_THAT(out_, HasSubstr("  Receiving: b.txt\n    piece 1/3 already downloaded\n"));
  EXPECT_TRUE(acknowledged());
}

TEST_F(StreamReceiveTest, TransferChecks) {
  stream_.addFile("a.txt", kContent, 4, sha256Hex(kContent));
  const StreamTransferGetResponse good = stream_.meta;
  // The changes are made in stream_.meta and so are covered by the signature; what refuses them is
  // the check that each row names.
  struct Case {
    std::string name;
    std::function<void(StreamTransferGetResponse&)> tamper;
    std::string error;  // empty: accepted
  } cases[] = {
      {"version 2", [](auto& m) { m.Version.assign(1, '2'); },
       "unsupported streaming transfer version \"2\""},
      {"no transfer ID", [](auto& m) { m.TransferID = ""; },
       "streaming transfer contains no transfer ID"},
      {"missing digest", [](auto& m) { m.Files[0].SHA256 = "  "; },
       "streaming transfer file \"a.txt\" is missing required SHA-256"},
      {"no sender", [](auto& m) { m.Sender = ""; },
       "streaming transfer contains invalid sender or recipient"},
      {"another recipient", [](auto& m) { m.Recipient = "carol"; },
       "streaming transfer belongs to a different recipient"},
      {"another recipient key", [](auto& m) { m.RecipientKeyID = "XXXXXXXXXXXXXXXX"; },
       "streaming transfer was encrypted for a different recipient key"},
      {"another sender key", [](auto& m) { m.SenderKeyID = "XXXXXXXXXXXXXXXX"; },
       "sender key mismatch for \"alice\""},
      {"no key IDs", [](auto& m) { m.SenderKeyID = m.RecipientKeyID = ""; }, ""},
  };
  // The accepted row has to stay last: it records the transfer as received, and a row after it
  // would be answered as a repeat.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads_);
    stream_.meta = good;
    c.tamper(stream_.meta);
    Status st = get();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_FALSE(fs::exists(downloads_));
    }
  }
}

TEST_F(StreamReceiveTest, RecipientDifferingInCaseAndNoFiles) {
  // The recipient name is part of the associated data, so the key is
  // wrapped for the spelling the metadata carries.
  FakeStream upper;
  // Differs from the account's name in case alone, which must still count as the same recipient.
  upper.meta.Recipient = "BOB";
  upper.meta.WrappedTransferKey =
      *wrapTransferKey(upper.key, upper.alice.private_key, upper.bob.public_key, upper.aad());
  ScriptedTransport relay;
  upper.install(relay);
  ::testing::internal::CaptureStdout();
  CommandContext ctx(testing::userDirsOfProcess());
  Status st = getStreamTransfer(ctx, {relay, account_.AccountCredential}, upper.meta.TransferID,
                                account_, upper.recipient());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().text();
  // Without files the list under "Files:" is empty and the transfer still completes.
  EXPECT_EQ(out, "Receiving transfer " + upper.meta.TransferID +
                     "\nFrom: alice\n\nFiles:\n\nTransfer complete.\n");
  // The download directory is created once the transfer is accepted, even if nothing will be put
  // in it.
  EXPECT_TRUE(fs::is_directory(downloads_));
}

}  // namespace
}  // namespace vrel
