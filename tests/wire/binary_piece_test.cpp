// The binary form of a piece: its record, a line feed, then its bytes.
#include <gtest/gtest.h>

#include <string>

#include "wire/piece_codec.h"

namespace vrel::wire {
namespace {

// StoredSize is the 4 original bytes plus a 16-byte tag. The cipher text stays empty in the record
// because in the binary form it travels after the line feed.
StreamChunkGetResponse answerRecord() {
  StreamChunkGetResponse r;
  r.TransferID = "stream_AAAAAAAAAAAAAAAAAAAAAA";
  r.FileID = "f1";
  r.ChunkNumber = 7;
  r.Payload.Compression = "none";
  r.Payload.Encryption = "aes-256-gcm";
  r.Payload.OriginalSize = 4;
  r.Payload.StoredSize = 20;
  r.Payload.Nonce = Bytes(12, 9);
  return r;
}

TEST(BinaryPiece, RecordAndBytesComeBackAsTheyWent) {
  // Bytes of every value, a line feed and a brace among them.
  Bytes cipher(300);
  // The values wrap after 255, so byte 256 is 0 again. Setting the first byte to a line feed puts
  // two in a row, and the decoder must split at the first one. The 300 bytes also disagree with
  // the record's StoredSize of 20, which decoding does not reject.
  for (std::size_t i = 0; i < cipher.size(); ++i) cipher[i] = static_cast<std::uint8_t>(i);
  cipher[0] = '\n';
  std::string text = "left over from before";
  encodeBinaryPiece(answerRecord(), cipher, text);
  EXPECT_EQ(text.substr(0, text.find('\n')), encodeJSON(answerRecord()));
  EXPECT_LE(text.size(), binaryPieceBytes(cipher.size()));

  StreamChunkGetResponse out;
  std::span<std::uint8_t> got;
  ASSERT_TRUE(decodeBinaryPiece(text, out, got));
  EXPECT_EQ(encodeJSON(out), encodeJSON(answerRecord()));
  EXPECT_EQ(Bytes(got.begin(), got.end()), cipher);
  // The span points into the text, so it is valid only while the text lives unchanged.
  EXPECT_EQ(reinterpret_cast<const char*>(got.data()) + got.size(), text.data() + text.size())
      << "the bytes are viewed where they lie";

  // An upload's record, with its credential and nested piece.
  StreamChunkRequest req;
  req.AccountCredential = "cred";
  req.TransferID = "t";
  req.Chunk.FileID = "f";
  req.Chunk.ChunkNumber = 2;
  // Encoding into the same text makes the earlier span stale; the next decode sets it anew, here
  // to an empty one.
  encodeBinaryPiece(req, {}, text);
  StreamChunkRequest back;
  ASSERT_TRUE(decodeBinaryPiece(text, back, got));
  EXPECT_EQ(encodeJSON(back), encodeJSON(req));
  EXPECT_TRUE(got.empty());
}

TEST(BinaryPiece, TextsThatAreNoBinaryPieceAreRefused) {
  const std::string record = encodeJSON(answerRecord());
  StreamChunkGetResponse with_cipher = answerRecord();
  with_cipher.Payload.CipherText = {1, 2, 3};
  // Each text breaks one rule. Leading spaces are valid JSON, so in the oversized case only the
  // bound on the head is at fault. Cipher text inside the record is refused even though bytes
  // follow the line feed.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no line feed", record},
      {"record past the bound", std::string(kMaxBinaryPieceHeadBytes, ' ') + record + "\nxx"},
      {"not JSON", "nope\nxx"},
      {"not an object", "[1,2]\nxx"},
      {"a member of the wrong type", R"({"chunk_number":"7"})" "\nxx"},
      {"cipher text in the record", encodeJSON(with_cipher) + "\nxx"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamChunkGetResponse out;
    std::span<std::uint8_t> got;
    EXPECT_FALSE(decodeBinaryPiece(c.text, out, got));
    EXPECT_TRUE(got.empty());
  }
}

}  // namespace
}  // namespace vrel::wire
