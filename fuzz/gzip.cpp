// gzip restore with zlib as the oracle. For any input:
// - when zlib reads it as one complete member with nothing after it, ours
//   gives the same bytes;
// - when ours accepts it, zlib reads it (member after member) to the same
//   bytes, so ours accepts nothing a conforming reader refuses;
// - ours never produces more than the expected size or the deflate bound;
// and the input itself survives compressData and decompressData.
#include <zlib.h>

#include <cstdint>
#include <optional>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, data + size);
  const std::size_t bound = size * kMaxRatio;

  auto ours = vrel::decompressGZIP(input, -1);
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
    auto exact = vrel::decompressData(vrel::kCompressionGzip, input, n);
    FUZZ_CHECK(exact && *exact == *ours);
    if (n > 0) FUZZ_CHECK(!vrel::decompressGZIP(input, n - 1));
    FUZZ_CHECK(!vrel::decompressGZIP(input, n + 1));
  }
  // An expected size taken from the input: whatever is returned has it.
  if (size > 0) {
    const std::int64_t expected = std::int64_t{data[size - 1]} << (data[0] % 16);
    if (auto r = vrel::decompressGZIP(input, expected)) {
      FUZZ_CHECK(static_cast<std::int64_t>(r->size()) == expected);
    }
  }

  auto packed = vrel::compressData(input);
  FUZZ_CHECK(packed);
  FUZZ_CHECK(packed->original_size == static_cast<std::int64_t>(size));
  FUZZ_CHECK(packed->stored_size == static_cast<std::int64_t>(packed->data.size()));
  FUZZ_CHECK(packed->method == vrel::kCompressionNone || packed->data.size() < size);
  auto restored = vrel::decompressData(packed->method, packed->data, packed->original_size);
  FUZZ_CHECK(restored && *restored == input);
  return 0;
}
