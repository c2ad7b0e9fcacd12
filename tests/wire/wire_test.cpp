/*
 * Checks the rules that both ends of the wire have to agree on: the route table and its matching,
 * the form of names, transfer and file IDs, and the number of pieces in a file. The tests are
 * independent of one another and call plain functions on literal input.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "wire/routes.h"
#include "wire/transfers.h"
#include "wire/vrel_name.h"

namespace vrel::wire {
namespace {

TEST(Routes, EveryOperationHasOneDistinctRoute) {
  std::set<std::string> seen;
  for (const Route& r : routes()) {
    // Looking a route up by its operation must lead back to this very entry, which would fail for
    // the second of two routes sharing an operation.
    EXPECT_EQ(&routeOf(r.Op), &r);
    EXPECT_TRUE(r.Method == "GET" || r.Method == "POST") << r.Name;
    EXPECT_TRUE(seen.insert(std::string(r.Method) + " " + std::string(r.Path)).second) << r.Name;
  }
  // Adding or removing a route means changing this count.
  EXPECT_EQ(seen.size(), 18u);
}

TEST(Routes, MatchFindsExactPathsAndTheNameSegment) {
  EXPECT_EQ(matchRoute("POST", "/v1/transfers"), Operation::SendTransfer);
  EXPECT_EQ(matchRoute("POST", "/v1/transfers/stream/chunk/get"), Operation::GetStreamChunk);
  EXPECT_EQ(matchRoute("POST", "/v1/transfers/stream/chunk/get/binary"),
            Operation::GetStreamChunkBinary);
  EXPECT_EQ(matchRoute("GET", "/v1/transfers"), std::nullopt);
  // A trailing slash is not ignored, and the name route needs a segment that is not empty.
  EXPECT_EQ(matchRoute("POST", "/v1/transfers/"), std::nullopt);
  EXPECT_EQ(matchRoute("GET", "/v1/vrel-names/"), std::nullopt);
  std::string_view segment;
  EXPECT_EQ(matchRoute("GET", "/v1/vrel-names/Alice%20", &segment), Operation::FindVrelName);
  // The segment comes back as it stood in the path, with its case and percent-encoding kept, so
  // decoding is left to the caller.
  EXPECT_EQ(segment, "Alice%20");
  EXPECT_EQ(matchRoute("POST", "/v1/vrel-names/alice"), std::nullopt);
}

TEST(VrelNameRules, Table) {
  const struct {
    const char* name;
    NameProblem problem;
  } cases[] = {
      {"abc", NameProblem::None},
      {"A-b_9", NameProblem::None},
      {"ab", NameProblem::Length},
      {"abcdefghijklmnopqrstuvwxyz0123456", NameProblem::Length},  // 33
      {"abcdefghijklmnopqrstuvwxyz012345", NameProblem::None},     // 32
      {"ab c", NameProblem::Character},
      {"ab|c", NameProblem::Character},
      {"-abc", NameProblem::Begins},
      {"_abc", NameProblem::Begins},
      {"abc-", NameProblem::Ends},
  };
  for (const auto& c : cases) EXPECT_EQ(checkVrelName(c.name).Problem, c.problem) << c.name;
  // The offset counts bytes from zero and points at the first byte of the two-byte character.
  EXPECT_EQ(checkVrelName("ab\xc3\xa9").Offset, 2u);
  EXPECT_EQ(nameKey("AbC-_9"), "abc-_9");
}

TEST(TransferIDs, FormsAndFileNumbers) {
  EXPECT_TRUE(isEnvelopeTransferID("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(isEnvelopeTransferID("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(isEnvelopeTransferID("0123456789abcdef0123456789abcde"));
  EXPECT_TRUE(isStreamTransferID("stream_AAAAAAAAAAAAAAAAAAAA-_"));
  // The ID takes "-" and "_" but not "/", as in the URL-safe base64 alphabet.
  EXPECT_FALSE(isStreamTransferID("stream_AAAAAAAAAAAAAAAAAAAA-/"));
  EXPECT_FALSE(isStreamTransferID("stream_AAAA"));
  EXPECT_TRUE(hasStreamTransferPrefix("stream_"));
  const std::string id = "stream_AAAAAAAAAAAAAAAAAAAAAA";
  // The number is padded to at least three digits and grows beyond that: 1 gives 001, 1234 stays
  // whole.
  EXPECT_EQ(streamFileID(id, 1), id + "-file-001");
  EXPECT_EQ(streamFileID(id, 1234), id + "-file-1234");
  EXPECT_EQ(streamFileNumber(id, streamFileID(id, 7)), 7);
  EXPECT_EQ(streamFileNumber(id, id + "-file-"), std::nullopt);
  // Ten digits are refused although 1234567890 would still fit a signed 32-bit integer.
  EXPECT_EQ(streamFileNumber(id, id + "-file-1234567890"), std::nullopt);
  EXPECT_EQ(streamFileNumber(id, "other-file-001"), std::nullopt);
}

TEST(PieceCount, RoundsUpWithoutOverflow) {
  EXPECT_EQ(pieceCount(0, kPieceSize), 0);
  EXPECT_EQ(pieceCount(kPieceSize - 1, kPieceSize), 1);
  EXPECT_EQ(pieceCount(kPieceSize, kPieceSize), 1);
  EXPECT_EQ(pieceCount(kPieceSize + 1, kPieceSize), 2);
  // Rounding up as size + piece - 1, taken from left to right, would overflow here at the first
  // addition.
  EXPECT_EQ(pieceCount(INT64_MAX, 1), INT64_MAX);
}

}  // namespace
}  // namespace vrel::wire
