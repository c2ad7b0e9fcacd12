/*
 * Checks the JSON codec through the wire's own record types: the exact text it writes, what it
 * reads back and what it refuses.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "wire/records.h"

namespace vrel {
namespace {

TEST(JSONCodec, WritesMembersInOrderAndOmitsEmpty) {
  StreamFileManifest m;
  m.FileID = "f";
  m.FileName = "a\"b\n";
  m.OriginalSize = -5;
  // The empty digest is left out, while the zero chunk fields are still written.
  EXPECT_EQ(
      encodeJSON(m),
      R"({"file_id":"f","file_name":"a\"b\n","original_size":-5,"chunk_size":0,"chunk_count":0})");
  m.SHA256 = "ab";
  EXPECT_TRUE(encodeJSON(m).ends_with(R"(,"sha256":"ab"})"));
}

TEST(JSONCodec, BytesAreBase64AndRoundTrip) {
  // The empty cipher text is written as null and reads back as empty, so the round trip holds for
  // it too.
  WrappedKey k{"m", {1, 2, 3}, {}};
  std::string text = encodeJSON(k);
  EXPECT_EQ(text, R"({"method":"m","nonce":"AQID","cipher_text":null})");
  WrappedKey back;
  ASSERT_TRUE(decodeJSON(text, back));
  EXPECT_EQ(back.Nonce, (Bytes{1, 2, 3}));
  EXPECT_TRUE(back.CipherText.empty());
}

TEST(JSONCodec, ReadsNestedListsIgnoringUnknownMembers) {
  StreamStatusResponse r;
  ASSERT_TRUE(decodeJSON(
      R"({"x":1,"files":[{"file_id":"a","received_ranges":[{"first":2,"last":4}]}],"status":"s"})",
      r));
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0].ReceivedRanges[0].Last, 4);
  EXPECT_EQ(r.Status, "s");
  std::vector<TransferSummary> list;
  ASSERT_TRUE(decodeJSON("null", list));
  EXPECT_TRUE(list.empty());
}

TEST(JSONCodec, RejectsWrongTypesAndBadBase64) {
  WrappedKey k;
  EXPECT_FALSE(decodeJSON(R"({"method":5})", k));
  // A single base64 character carries six bits, too few for a byte.
  EXPECT_FALSE(decodeJSON(R"({"nonce":"A"})", k));
  EXPECT_FALSE(decodeJSON("", k));
}

}  // namespace
}  // namespace vrel
