// gzip restore with zlib as the oracle. For any input:
// - when zlib reads it as one complete member with nothing after it, ours
//   gives the same bytes;
// - when ours accepts it, zlib reads it (member after member) to the same
//   bytes, so ours accepts nothing a conforming reader refuses;
// - ours never produces more than the expected size or the deflate bound;
// and the input itself survives compressPayload and decompressPayload.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/compression.h"
#include "fuzz_check.h"

namespace {

using vrel::Bytes;

// Deflate's densest code: no stream inflates to more than 1032 times its
// length.
constexpr std::size_t kMaxRatio = 1032;

// zlib's reading of `gz`: one member only, or every member in turn. nullopt
// when it refuses, when input is left over, or past the deflate bound.
std::optional<Bytes> ZlibRead(const Bytes& gz, bool all_members) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(gz.data());
  z.avail_in = static_cast<uInt>(gz.size());
  const std::size_t limit = gz.size() * kMaxRatio;
  Bytes out;
  std::uint8_t buf[16384];
  bool complete = false;
  for (;;) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    int ret = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    if (out.size() > limit) break;
    if (ret == Z_STREAM_END) {
      if (z.avail_in == 0) {
        complete = true;
        break;
      }
      if (!all_members || inflateReset(&z) != Z_OK) break;
      continue;
    }
    if (ret != Z_OK) break;  // refused, or truncated (Z_BUF_ERROR)
  }
  inflateEnd(&z);
  if (!complete) return std::nullopt;
  return out;
}

// decompressPayload of a copy into a fresh buffer.
vrel::Result<Bytes> Decompress(std::string_view method, Bytes stored, std::int64_t expected) {
  Bytes out;
  if (auto st = vrel::decompressPayload(method, stored, expected, out); !st) {
    return vrel::fail(st.error());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, data + size);
  const std::size_t bound = size * kMaxRatio;

  auto ours = Decompress(vrel::kCompressionGzip, input, -1);
  if (ours) {
    FUZZ_CHECK(ours->size() <= bound);
    auto reference = ZlibRead(input, true);
    FUZZ_CHECK(reference && *reference == *ours);
  }
  if (auto single = ZlibRead(input, false)) {
    FUZZ_CHECK(ours && *ours == *single);
  }
  if (ours) {
    const auto n = static_cast<std::int64_t>(ours->size());
    auto exact = Decompress(vrel::kCompressionGzip, input, n);
    FUZZ_CHECK(exact && *exact == *ours);
    if (n > 0) FUZZ_CHECK(!Decompress(vrel::kCompressionGzip, input, n - 1));
    FUZZ_CHECK(!Decompress(vrel::kCompressionGzip, input, n + 1));
  }
  // An expected size taken from the input: whatever is returned has it.
  if (size > 0) {
    const std::int64_t expected = std::int64_t{data[size - 1]} << (data[0] % 16);
    if (auto r = Decompress(vrel::kCompressionGzip, input, expected)) {
      FUZZ_CHECK(static_cast<std::int64_t>(r->size()) == expected);
    }
  }

  Bytes packed(size);
  auto stored = vrel::compressPayload(input.data(), size, packed.data());
  FUZZ_CHECK(stored);
  if (*stored) {
    FUZZ_CHECK(**stored < size);
    packed.resize(**stored);
  } else {
    packed = input;
  }
  auto restored = Decompress(*stored ? vrel::kCompressionGzip : vrel::kCompressionNone, packed,
                             static_cast<std::int64_t>(size));
  FUZZ_CHECK(restored && *restored == input);
  return 0;
}
