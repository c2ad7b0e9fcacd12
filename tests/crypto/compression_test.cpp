/*
 * Checks payload compression in both directions against other gzip implementations: zlib and the
 * system's gzip read what compressPayload writes, and zlib writes what decompressPayload must
 * read. Inputs come from seeded generators, so each run sees the same bytes. Small wrappers give
 * the calls fresh buffers and turn the outcome into a method name plus stored bytes; the
 * kept-buffer test calls the functions directly, because reuse is its subject. The remaining tests
 * fix the rules at the edges: gzip is kept only when strictly smaller, inflation stops one byte
 * past the claimed size, and each kind of failure has its own message prefix.
 */
#include "crypto/compression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <random>

#include "support/test_support.h"

namespace vrel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fixed seed makes the bytes the same on each run. One byte is taken from each generator
// output, which leaves nothing for deflate to shorten.
Bytes RandomBytes(std::size_t n, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Words drawn from a small vocabulary: compresses well, like real text.
Bytes TextBytes(std::size_t n, std::uint32_t seed = 2) {
  static const char* kWords[] = {"relay ", "transfer ", "piece ", "name ",       "key ",
                                 "the ",   "of ",       "and ",   "encrypted\n", "vrel "};
  std::mt19937 rng(seed);
  Bytes out;
  // The loop stops at the first word that reaches n. The longest word has 10 bytes, so the text
  // ends at most 9 bytes past n and fits the reserved room; resize then cuts it to exactly n,
  // possibly in the middle of a word.
  out.reserve(n + 16);
  while (out.size() < n) {
    const char* w = kWords[rng() % 10];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
  }
  out.resize(n);
  return out;
}

// The first argument is taken by value and extended, so the caller's own buffer does not change.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// zlib as an independent gzip reader: inflates every member.
Bytes ZlibInflate(const Bytes& gz, int* status) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept the gzip wrapper only, not a zlib or raw
  // deflate stream.
  inflateInit2(&z, 16 + MAX_WBITS);
  Bytes out;
  z.next_in = const_cast<Bytef*>(gz.data());
  z.avail_in = static_cast<uInt>(gz.size());
  int ret = Z_OK;
  std::uint8_t buf[65536];
  // Each round inflates up to 64 KiB and appends what was produced. The loop ends with
  // Z_STREAM_END after the first member, or with an error; input that is cut short ends it with
  // Z_BUF_ERROR, because no further progress is possible.
  while (ret == Z_OK) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    ret = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  }
  *status = ret;
  if (ret == Z_STREAM_END && z.avail_in != 0) *status = Z_DATA_ERROR;  // trailing data
  inflateEnd(&z);
  return out;
}

// zlib as an independent gzip writer, with an optional full header.
Bytes ZlibGzip(const Bytes& data, int level, bool with_header_fields = false) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  gz_header header{};
  char name[] = "report.txt";
  char comment[] = "a comment";
  Bytef extra[] = {'A', 'B', 2, 0, 'x', 'y'};
  // zlib keeps the pointer it gets from deflateSetHeader and reads the fields while deflate writes
  // the header. The header and its strings are therefore declared outside this block, so that they
  // still exist when deflate runs. Setting hcrc asks for a checksum over the header as well.
  if (with_header_fields) {
    header.name = reinterpret_cast<Bytef*>(name);
    header.comment = reinterpret_cast<Bytef*>(comment);
    header.extra = extra;
    header.extra_len = sizeof extra;
    header.time = 1700000000;
    header.hcrc = 1;
    deflateSetHeader(&z, &header);
  }
  // The bound leaves enough room for a single deflate call with Z_FINISH to write everything,
  // which is why Z_STREAM_END is expected at once. It is asked for after the header is set, so
  // that the header fields are counted too.
  Bytes out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// compressPayload into a fresh buffer of the input's size: the method and
// the stored bytes a sealer would encrypt.
struct Packed {
  std::string method;
  Bytes data;
};
Result<Packed> Compress(const Bytes& in) {
  // compressPayload is not told the size of the output buffer; the input's size is the room it
  // works with. Its result has three outcomes: an error, success without a value when the input
  // should travel as it is, or the number of gzip bytes written.
  Bytes out(in.size());
  auto stored = compressPayload(in.data(), in.size(), out.data());
  if (!stored) return fail(stored.error());
  if (!*stored) return Packed{kCompressionNone, in};
  out.resize(**stored);
  return Packed{kCompressionGzip, std::move(out)};
}

// decompressPayload of a copy into a fresh buffer.
Result<Bytes> Decompress(std::string_view method, Bytes stored, std::int64_t expected) {
  // The stored bytes come in by value because decompressPayload may take their memory for its
  // result, as the kept-buffer test shows for "none". The caller's bytes stay usable for another
  // call.
  Bytes out;
  if (auto st = decompressPayload(method, stored, expected, out); !st) return fail(st.error());
  return out;
}

// The gzip size igzip gives with our settings and unlimited room: the
// reference for where "smaller" begins.
std::size_t ReferenceGzipSize(const Bytes& data) {
  // The level and its buffer size must match those of compressPayload, since the break-even test
  // compares sizes to the byte. IGZIP_GZIP_NO_HDR leaves out the gzip header but still writes the
  // trailer, hence the 10 added at the end. ZSTATE_END shows that the one call finished and
  // nothing is missing from the count.
  auto stream = std::make_unique<isal_zstream>();
  auto level_buf = std::make_unique<std::uint8_t[]>(ISAL_DEF_LVL1_DEFAULT);
  isal_deflate_init(stream.get());
  stream->level = 1;
  stream->level_buf = level_buf.get();
  stream->level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  stream->gzip_flag = IGZIP_GZIP_NO_HDR;
  Bytes out(data.size() * 2 + 1024);
  stream->next_in = const_cast<std::uint8_t*>(data.data());
  stream->avail_in = static_cast<std::uint32_t>(data.size());
  stream->next_out = out.data();
  stream->avail_out = static_cast<std::uint32_t>(out.size());
  stream->end_of_stream = 1;
  EXPECT_EQ(isal_deflate(stream.get()), COMP_OK);
  EXPECT_EQ(stream->internal_state.state, ZSTATE_END);
  return stream->total_out + 10;  // plus our 10-byte header
}

// With size 0 both pointers may be null. The outer result is a success, while the optional inside
// it is empty, which means "none".
TEST(CompressPayload, EmptyInputIsNone) {
  auto stored = compressPayload(nullptr, 0, nullptr);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_FALSE(*stored);
}

// Header and trailer alone take 18 bytes, so the small sizes could not gain even if their content
// shrank a little; the large ones show that random data does not shrink either.
TEST(CompressPayload, IncompressibleInputTravelsUnchanged) {
  for (std::size_t n : {1u, 19u, 20u, 21u, 1000u, 65536u}) {
    Bytes in = RandomBytes(n);
    auto c = Compress(in);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->method, "none") << n;
    EXPECT_EQ(c->data, in);
  }
}

TEST(CompressPayload, RepetitiveInputShrinksAndRestores) {
  Bytes in(1 << 20, 'a');
  auto c = Compress(in);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->method, "gzip");
  EXPECT_LT(c->data.size(), 1u << 14);
  auto back = Decompress("gzip", c->data, 1 << 20);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, in);
}

TEST(CompressPayload, WritesAnEmptyHeaderAnyReaderAccepts) {
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"text 100", TextBytes(100)},
      {"text 1 MiB", TextBytes(1 << 20)},
      {"zeros 3 MiB + 1", Bytes((3 << 20) + 1, 0)},
      {"half random", Concat(TextBytes(50000), RandomBytes(20000))},
      {"text 8 MiB", TextBytes(8 << 20, 9)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Compress(tc.data);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_EQ(c->method, "gzip");
    // A 10-byte header and an 8-byte trailer make 18 the least length, which also makes the slice
    // below valid. Only the first 8 bytes are compared; the last two of the header are left open.
    ASSERT_GE(c->data.size(), 18u);
    // Magic, deflate, no flags (no name, comment, extra), MTIME zero.
    EXPECT_EQ(Bytes(c->data.begin(), c->data.begin() + 8), (Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0}));
    int status = 0;
    // Z_STREAM_END also means that nothing follows the first member, as ZlibInflate reports
    // leftover input as Z_DATA_ERROR.
    EXPECT_EQ(ZlibInflate(c->data, &status), tc.data);
    EXPECT_EQ(status, Z_STREAM_END);
  }
}

TEST(CompressPayload, SystemGzipDecompressesOutput) {
  Bytes in = TextBytes(300000, 5);
  auto c = Compress(in);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->method, "gzip");
  testing::TempDir dir;
  testing::writeWholeFile(dir.file("p.gz"), std::string(c->data.begin(), c->data.end()));
  // The shell command uses relative names, so it has to run in the temporary directory. Joining
  // the two gzip calls with && lets one exit code stand for both the unpacking and the integrity
  // check.
  auto r = testing::runProgram("/bin/sh", {"-c", "gzip -dc p.gz > p && gzip -t p.gz"}, {}, "",
                               dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testing::readWholeFile(dir.file("p")), std::string(in.begin(), in.end()));
}

// Around the break-even point "gzip exactly as long as the input" (kept as
// "none") and "one byte shorter" (kept as "gzip"), against an unlimited
// reference compression of the same bytes.
TEST(CompressPayload, KeepsGzipOnlyWhenStrictlySmaller) {
  int ties = 0, one_shorter = 0;
  // 51 text lengths times 120 random tails, less the empty input, give 6119 inputs whose gzip size
  // drifts slowly past the input size. For a 100-byte input, a reference of 100 is a tie and stays
  // "none", while 99 counts as one shorter and must come out as gzip of exactly 99 bytes.
  for (std::size_t text = 0; text <= 200; text += 4) {
    for (std::size_t k = 0; k < 120; ++k) {
      Bytes in = Concat(TextBytes(text, 7), RandomBytes(k, static_cast<std::uint32_t>(k)));
      if (in.empty()) continue;
      std::size_t ref = ReferenceGzipSize(in);
      auto c = Compress(in);
      ASSERT_TRUE(c) << c.error().text();
      if (ref >= in.size()) {
        EXPECT_EQ(c->method, "none") << text << "+" << k;
        EXPECT_EQ(c->data, in);
      } else {
        EXPECT_EQ(c->method, "gzip") << text << "+" << k;
        EXPECT_EQ(c->data.size(), ref);
      }
      ties += ref == in.size();
      one_shorter += ref + 1 == in.size();
    }
  }
  // The scan really crossed both sides of the boundary.
  EXPECT_GT(ties, 0);
  EXPECT_GT(one_shorter, 0);
}

TEST(DecompressPayload, NoneChecksSize) {
  Bytes stored = {1, 2, 3};
  // An expected size of -1 switches the size check off. Zero is a real claim: it accepts empty
  // data, and the first case below shows it refusing three bytes.
  auto any = Decompress("none", stored, -1);
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, stored);
  auto exact = Decompress("none", stored, 3);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, stored);
  ASSERT_TRUE(Decompress("none", Bytes{}, 0));

  struct Case {
    Bytes stored;
    std::int64_t expected;
    const char* message;
  };
  const Case cases[] = {
      {{1, 2, 3}, 0, "uncompressed size mismatch: expected 0 bytes, received 3 bytes"},
      {{1, 2, 3}, 4, "uncompressed size mismatch: expected 4 bytes, received 3 bytes"},
      {{}, 1, "uncompressed size mismatch: expected 1 bytes, received 0 bytes"},
  };
  for (const auto& tc : cases) {
    auto r = Decompress("none", tc.stored, tc.expected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tc.message);
  }
}

TEST(DecompressPayload, RefusesUnknownMethods) {
  // The data is valid gzip of the stated size, so the method name is the only possible reason to
  // refuse. The match is exact: other letter case, the empty name and a trailing space all fail.
  Bytes gz = ZlibGzip(TextBytes(100), 1);
  for (const char* method : {"GZIP", "Gzip", "", "None", "deflate", "gzip "}) {
    auto r = Decompress(method, gz, 100);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().text(), fmt::format("unsupported compression method \"{}\"", method));
  }
}

TEST(DecompressPayloadGzip, ChecksSizeAgainstExpected) {
  Bytes in = TextBytes(10000);
  auto c = Compress(in);
  ASSERT_TRUE(c && c->method == "gzip");
  struct Case {
    std::int64_t expected;
    const char* message;  // empty: success
  };
  // "received" counts the bytes produced when inflation stopped, which is the smaller of the real
  // length and one past the claim. So 9999 reports 10000 and 0 reports 1, while claims above the
  // real length report the full 10000.
  const Case cases[] = {
      {-1, ""},
      {10000, ""},
      {10001, "decompressed size mismatch: expected 10001 bytes, received 10000 bytes"},
      {9999, "decompressed size mismatch: expected 9999 bytes, received 10000 bytes"},
      {0, "decompressed size mismatch: expected 0 bytes, received 1 bytes"},
      // More than the stored bytes can ever inflate to: nothing of that
      // size is reserved, and the answer is the real length.
      {std::int64_t{1} << 50,
       "decompressed size mismatch: expected 1125899906842624 bytes, received 10000 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected);
    auto r = Decompress("gzip", c->data, tc.expected);
    if (*tc.message == '\0') {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, in);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), tc.message);
    }
  }
}

TEST(DecompressPayloadGzip, StopsABombAtTheExpectedSize) {
  // 32 MiB of zeros in about 32 KB: inflation must stop one byte past the
  // claimed 1 MiB instead of producing the whole stream.
  Bytes bomb = ZlibGzip(Bytes(32u << 20, 0), 9);
  // Confirms that the input is small enough to be a bomb at all: under 64 KiB stored, against 1
  // MiB claimed and 32 MiB real.
  ASSERT_LT(bomb.size(), 64u << 10);
  auto r = Decompress("gzip", bomb, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "decompressed size mismatch: expected 1048576 bytes, received 1048577 bytes");
}

TEST(DecompressPayloadGzip, ReadsForeignWriters) {
  Bytes a = TextBytes(70000, 3);
  Bytes b = RandomBytes(5000, 4);
  struct Case {
    const char* name;
    Bytes gz;
    Bytes want;
  };
  const Case cases[] = {
      {"level 9", ZlibGzip(a, 9), a},
      {"stored blocks", ZlibGzip(b, 0), b},
      {"name, comment, extra, mtime, header CRC", ZlibGzip(a, 6, true), a},
      {"empty member", ZlibGzip({}, 6), {}},
      {"two members", Concat(ZlibGzip(a, 1), ZlibGzip(b, 1)), Concat(a, b)},
      {"empty then full member", Concat(ZlibGzip({}, 1), ZlibGzip(a, 1)), a},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each stream is read twice, once with the size unknown and once with the exact size. Several
    // members in a row yield their contents joined, and an empty member adds nothing but does not
    // end the reading.
    for (std::int64_t expected : {std::int64_t{-1}, static_cast<std::int64_t>(tc.want.size())}) {
      auto r = Decompress("gzip", tc.gz, expected);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, tc.want);
    }
  }
}

TEST(DecompressPayloadGzip, RefusesDamagedStreams) {
  Bytes in = TextBytes(20000, 6);
  Bytes good = ZlibGzip(in, 6);
  // The stream has no optional header fields, so its layout is fixed: bytes 0 to 9 are the header,
  // the deflate data starts at 10, and the last 8 bytes hold the CRC-32 at n - 8 and the length at
  // n - 4. The cases below aim at these places.
  const std::size_t n = good.size();
  auto flip = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  auto cut = [&](std::size_t len) { return Bytes(good.begin(), good.begin() + len); };
  struct Case {
    const char* name;
    Bytes gz;
    const char* prefix;
  };
  Bytes bad_block = good;
  bad_block[10] = 0x07;  // BFINAL=1, BTYPE=11: reserved block type
  // The prefix tells how far reading came. Damage within the header fails as "open"; anything
  // behind it, including bytes after a complete member that do not begin another one, fails as
  // "decompress".
  const Case cases[] = {
      {"empty", {}, "open gzip data: "},
      {"bad magic", flip(0), "open gzip data: "},
      {"not deflate", flip(2), "open gzip data: "},
      {"truncated header", cut(6), "open gzip data: "},
      {"reserved block type", bad_block, "decompress gzip data: "},
      {"truncated body", cut(n / 2), "decompress gzip data: "},
      {"truncated trailer", cut(n - 3), "decompress gzip data: "},
      {"no trailer", cut(n - 8), "decompress gzip data: "},
      {"CRC-32 flipped", flip(n - 8), "decompress gzip data: "},
      {"length flipped", flip(n - 4), "decompress gzip data: "},
      {"trailing garbage", Concat(good, {'x', 'y', 'z'}), "decompress gzip data: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (std::int64_t expected : {std::int64_t{-1}, static_cast<std::int64_t>(in.size())}) {
      auto r = Decompress("gzip", tc.gz, expected);
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().text(), StartsWith(tc.prefix));
      // A cause has to follow the prefix; the bare prefix is not enough.
      EXPECT_GT(r.error().text().size(), std::string_view(tc.prefix).size());
    }
  }
  // Empty input is not a valid gzip stream even when zero bytes are expected, unlike "none", which
  // accepts that pair.
  auto empty = Decompress("gzip", Bytes{}, 0);
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().text(), StartsWith("open gzip data: "));
}

TEST(DecompressPayloadGzip, RefusesReservedHeaderFlags) {
  Bytes in = TextBytes(3000, 7);
  Bytes good = ZlibGzip(in, 6);
  struct Case {
    const char* name;
    std::uint8_t bit;
    bool second_member;
  };
  const Case cases[] = {
      {"bit 5", 0x20, false},
      {"bit 6", 0x40, false},
      {"bit 7", 0x80, false},
      {"bit 5 of a second member", 0x20, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bytes bad = good;
    // Byte 3 of a gzip header holds the flags, all clear in this stream, so the case sets exactly
    // one reserved bit. Putting an intact member in front shows that the check is made again for a
    // later member.
    bad[3] |= tc.bit;
    if (tc.second_member) bad = Concat(good, bad);
    auto r = Decompress("gzip", bad, -1);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("gzip: reserved header flags set"));
  }
}

// The sealer and opener keep their buffers across payloads: whatever a
// buffer held before (larger, smaller, the other method) must not show.
TEST(KeptBuffers, CompressAndDecompressAcrossSizesAndMethods) {
  std::unique_ptr<std::uint8_t[]> packed(new std::uint8_t[1 << 20]);
  Bytes stored, restored;
  // The order matters: large and small sizes alternate, and each size runs once with random bytes
  // and once with text, so leftovers of a longer payload or of the other method would show up in a
  // shorter one.
  const std::size_t sizes[] = {1u << 20, 17, 70000, 0, 1u << 20, 5000};
  for (std::size_t n : sizes) {
    for (bool random : {true, false}) {
      SCOPED_TRACE(::testing::Message() << n << (random ? " random" : " text"));
      Bytes in = random ? RandomBytes(n, static_cast<std::uint32_t>(n)) : TextBytes(n);
      auto size = compressPayload(in.data(), in.size(), packed.get());
      ASSERT_TRUE(size) << size.error().text();
      const char* method = *size ? kCompressionGzip : kCompressionNone;
      if (*size) {
        stored.assign(packed.get(), packed.get() + **size);
      } else {
        stored = in;
      }
      // Taken before the call, because for "none" the two vectors swap their memory: afterwards
      // restored owns the block that stored had. For gzip the result is written to a block of its
      // own, so the address is compared only when no size came back.
      const std::uint8_t* stored_memory = stored.data();
      auto st = decompressPayload(method, stored, static_cast<std::int64_t>(n), restored);
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(restored, in);
      // "none" trades places instead of copying.
      if (!*size) {
        EXPECT_EQ(restored.data(), stored_memory);
      }
    }
  }
}

TEST(Gzip, FacilityFailuresAreNamed) {
  Bytes in = TextBytes(5000);
  struct Case {
    GzipStep step;
    const char* prefix;
  };
  const Case writes[] = {
      {GzipStep::kCreate, "create gzip compressor: "},
      {GzipStep::kWrite, "compress data: "},
      {GzipStep::kFinish, "finish compression: "},
  };
  for (const auto& tc : writes) {
    // Arms one failure for the next time this step runs, so it has to be set again before each
    // call.
    failNextGzipStepForTesting(tc.step);
    auto r = Compress(in);
    ASSERT_FALSE(r) << tc.prefix;
    EXPECT_THAT(r.error().text(), StartsWith(tc.prefix));
  }
  // This success shows that the failures armed in the loop were used up. kClose belongs to
  // reading, so it is armed for the decompression.
  auto c = Compress(in);
  ASSERT_TRUE(c && c->method == "gzip");
  failNextGzipStepForTesting(GzipStep::kClose);
  auto r = Decompress("gzip", c->data, 5000);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("close gzip data: "));
  // The seam fires once.
  EXPECT_TRUE(Decompress("gzip", c->data, 5000));
}

}  // namespace
}  // namespace vrel
