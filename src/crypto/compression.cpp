#include "crypto/compression.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "base/quote.h"

namespace vrel {
namespace {

thread_local GzipStep injected_fault = GzipStep::kNone;

bool TakeFault(GzipStep step) {
  if (injected_fault != step) return false;
  injected_fault = GzipStep::kNone;
  return true;
}

// ISA-L counts in 32 bits; larger buffers are fed in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

// RFC 1952 header: magic, CM=8 (deflate), no flags (no name, no comment),
// MTIME 0, XFL 4 (fastest algorithm), OS 255 (unknown).
constexpr std::uint8_t kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 0xff};
// Header, the shortest deflate stream (an empty final block) and the
// 8-byte trailer: no input shorter than this can shrink.
constexpr std::size_t kSmallestGzip = sizeof kGzipHeader + 2 + 8;

// igzip's level 1 is its fastest in practice: level 0 runs three times
// slower on incompressible data (level 1 detects it and stores it) and no
// faster on text, where level 1 also compresses better.
constexpr std::uint32_t kLevel = 1;

struct Deflater {
  isal_zstream stream;
  std::uint8_t level_buf[ISAL_DEF_LVL1_DEFAULT];
};

// The stream state (igzip's level buffer alone is a few hundred KiB) is
// kept per thread: pieces are compressed one after another, and a fresh
// allocation of that size would be faulted in page by page every time.
// Nothing in it outlives a call.
thread_local std::unique_ptr<Deflater> kept_deflater;

Deflater* KeptDeflater() {
  if (!kept_deflater) kept_deflater.reset(new (std::nothrow) Deflater());
  return kept_deflater.get();
}

// Deflate's densest code is a 258-byte match in two bits, so no stream
// inflates to more than 1032 times its length. Trusting anything larger
// than that from a record would let a sender make us reserve memory
// that no honest payload can fill.
constexpr std::uint64_t kMaxInflateRatio = 1032;

// The output buffer of inflation grows from this size (or the expected
// size when smaller) by doubling.
constexpr std::size_t kInitialOutput = std::size_t{64} << 10;

// Large zero-filled reservations commit memory; beyond this the output
// grows as data actually arrives.
constexpr std::size_t kMaxReserve = std::size_t{256} << 20;

Error DeflateError(int code) {
  switch (code) {
    case INVALID_FLUSH:
      return Error("igzip: invalid flush");
    case INVALID_PARAM:
      return Error("igzip: invalid parameter");
    case ISAL_INVALID_LEVEL:
      return Error("igzip: invalid compression level");
    case ISAL_INVALID_LEVEL_BUF:
      return Error("igzip: invalid level buffer");
    case ISAL_INVALID_STATE:
      return Error("igzip: invalid state");
    case ISAL_INVALID_OPERATION:
      return Error("igzip: invalid operation");
    default:
      return Error(fmt::format("igzip: error {}", code));
  }
}

// Our own code beside ISA-L's (all of which are small negatives): ISA-L
// skips reserved FLG bits, which RFC 1952 says a reader must refuse.
constexpr int kReservedHeaderFlags = -1000;
constexpr std::uint8_t kReservedFlagBits = 0xe0;  // FLG bits 5-7

Error InflateError(int code) {
  switch (code) {
    case kReservedHeaderFlags:
      return Error("gzip: reserved header flags set");
    case ISAL_END_INPUT:
      return Error("gzip: unexpected EOF");
    case ISAL_INVALID_BLOCK:
      return Error("flate: corrupt input: invalid block");
    case ISAL_INVALID_SYMBOL:
      return Error("flate: corrupt input: invalid symbol");
    case ISAL_INVALID_LOOKBACK:
      return Error("flate: corrupt input: invalid distance");
    case ISAL_INVALID_WRAPPER:
      return Error("gzip: invalid header");
    case ISAL_UNSUPPORTED_METHOD:
      return Error("gzip: unsupported compression method");
    case ISAL_INCORRECT_CHECKSUM:
      return Error("gzip: invalid checksum");
    case ISAL_NEED_DICT:
      return Error("flate: stream needs a dictionary");
    default:
      return Error(fmt::format("gzip: error {}", code));
  }
}

// Reads one member header at the state's input position; names, comments
// and extra fields of foreign writers are skipped, not kept.
int ReadMemberHeader(inflate_state& state) {
  // A header shorter than its first four bytes fails in ISA-L below; a bad
  // magic or method keeps ISA-L's own error.
  const std::uint8_t* in = state.next_in;
  if (state.avail_in >= 4 && in[0] == 0x1f && in[1] == 0x8b && in[2] == 8 &&
      (in[3] & kReservedFlagBits) != 0) {
    return kReservedHeaderFlags;
  }
  isal_gzip_header header;
  isal_gzip_header_init(&header);
  header.extra = nullptr;
  header.name = nullptr;
  header.comment = nullptr;
  int ret = isal_read_gzip_header(&state, &header);
  // Verify CRC-32 and ISIZE after the deflate data.
  state.crc_flag = ISAL_GZIP_NO_HDR_VER;
  return ret;
}

std::unexpected<Error> SizeMismatch(std::int64_t expected, std::size_t got) {
  return failf("decompressed size mismatch: expected {} bytes, received {} bytes", expected, got);
}

}  // namespace

void failNextGzipStepForTesting(GzipStep step) { injected_fault = step; }

Result<std::optional<std::size_t>> compressPayload(const std::uint8_t* data, std::size_t size,
                                                   std::uint8_t* buf) {
  // gzip is worth keeping only when strictly smaller, so the output room is
  // one byte short of the input: running out of room is the answer "not
  // smaller", found without compressing further.
  if (size == 0) return std::nullopt;
  const std::size_t limit = size - 1;
  if (limit < kSmallestGzip) return std::nullopt;
  Deflater* deflater = TakeFault(GzipStep::kCreate) ? nullptr : KeptDeflater();
  if (deflater == nullptr) {
    return wrapf(Error("igzip: cannot allocate stream state"), "create gzip compressor");
  }
  isal_zstream* stream = &deflater->stream;

  // Start every stream from a clean state: igzip's level buffer holds match
  // history, and history left by an earlier payload must not change what
  // this one compresses to.
  std::memset(deflater, 0, sizeof *deflater);
  isal_deflate_init(stream);
  stream->level = kLevel;
  stream->level_buf = deflater->level_buf;
  stream->level_buf_size = sizeof deflater->level_buf;
  stream->gzip_flag = IGZIP_GZIP_NO_HDR;  // header written below, trailer by igzip
  std::memcpy(buf, kGzipHeader, sizeof kGzipHeader);

  const std::uint8_t* in = data;
  std::size_t in_left = size;
  std::uint8_t* out = buf + sizeof kGzipHeader;
  std::size_t out_left = limit - sizeof kGzipHeader;
  stream->avail_in = 0;
  stream->avail_out = 0;
  // The last slice of input carries end_of_stream, so igzip closes the
  // stream (last block, CRC-32 and length trailer) in the same pass; a
  // separate finishing call would cost an extra block. Calls made after all
  // input was taken only flush, and count as finishing.
  for (;;) {
    if (stream->avail_in == 0 && in_left > 0) {
      std::size_t take = std::min(in_left, kSlice);
      stream->next_in = const_cast<std::uint8_t*>(in);
      stream->avail_in = static_cast<std::uint32_t>(take);
      in += take;
      in_left -= take;
      stream->end_of_stream = in_left == 0 ? 1 : 0;
    }
    if (stream->avail_out == 0) {
      // Reaching the input's length means gzip does not pay.
      if (out_left == 0) return std::nullopt;
      std::size_t take = std::min(out_left, kSlice);
      stream->next_out = out;
      stream->avail_out = static_cast<std::uint32_t>(take);
      out += take;
      out_left -= take;
    }
    const bool finishing = stream->avail_in == 0;
    const std::uint32_t before_in = stream->avail_in;
    const std::uint32_t before_out = stream->avail_out;
    const isal_zstate_state before_state = stream->internal_state.state;
    int ret = isal_deflate(stream);
    if (TakeFault(GzipStep::kWrite)) ret = INVALID_PARAM;
    if (ret != COMP_OK) {
      if (finishing) return wrapf(DeflateError(ret), "finish compression");
      return wrapf(DeflateError(ret), "compress data");
    }
    if (stream->internal_state.state == ZSTATE_END) {
      if (TakeFault(GzipStep::kFinish)) {
        return wrapf(DeflateError(ISAL_INVALID_STATE), "finish compression");
      }
      break;
    }
    if (stream->avail_in == before_in && stream->avail_out == before_out &&
        stream->internal_state.state == before_state) {
      Error stuck("igzip: no progress");
      return finishing ? wrapf(stuck, "finish compression") : wrapf(stuck, "compress data");
    }
  }
  return static_cast<std::size_t>(stream->next_out - buf);
}

namespace {

Status CheckStoredPlain(std::string_view method, std::size_t size, std::int64_t expected_size) {
  if (method != kCompressionNone) return failf("unsupported compression method {}", quote(method));
  if (expected_size >= 0 && static_cast<std::uint64_t>(expected_size) != size) {
    return failf("uncompressed size mismatch: expected {} bytes, received {} bytes", expected_size,
                 size);
  }
  return {};
}

Status Inflate(std::span<const std::uint8_t> gz, std::int64_t expected_size, Bytes& out) {
  std::unique_ptr<inflate_state> state(new (std::nothrow) inflate_state);
  if (!state) return wrapf(Error("gzip: cannot allocate reader state"), "open gzip data");
  isal_inflate_init(state.get());

  // The input is fed in 32-bit slices.
  const std::uint8_t* in = gz.data();
  std::size_t in_left = gz.size();
  auto feed = [&] {
    if (state->avail_in != 0 || in_left == 0) return;
    std::size_t take = std::min(in_left, kSlice);
    state->next_in = const_cast<std::uint8_t*>(in);
    state->avail_in = static_cast<std::uint32_t>(take);
    in += take;
    in_left -= take;
  };
  auto remaining = [&] { return in_left + state->avail_in; };

  feed();
  if (int ret = ReadMemberHeader(*state); ret != ISAL_DECOMP_OK) {
    return wrapf(InflateError(ret), "open gzip data");
  }

  // Everything here is bounded by what the input can produce, and by one
  // byte past a known expected size: reaching that byte already decides
  // the mismatch, so a bomb is never inflated further.
  const std::uint64_t possible = static_cast<std::uint64_t>(gz.size()) * kMaxInflateRatio;
  const std::uint64_t bound =
      expected_size >= 0
          ? std::min<std::uint64_t>(static_cast<std::uint64_t>(expected_size), possible)
          : possible;
  const std::size_t cap = static_cast<std::size_t>(bound) + 1;

  // A kept buffer is resized, not cleared: growing it clears only the
  // new part, and every byte up to `produced` is written below.
  std::size_t produced = 0;
  try {
    out.reserve(std::min<std::size_t>(cap, kMaxReserve));
    std::size_t first = expected_size >= 0 ? std::min<std::size_t>(cap, kMaxReserve)
                                           : std::max(kInitialOutput, gz.size() * 4);
    out.resize(std::min(cap, first));

    for (;;) {
      feed();
      if (state->avail_out == 0) {
        if (produced == out.size()) {
          if (out.size() >= cap) {
            if (expected_size >= 0) return SizeMismatch(expected_size, produced);
            return wrapf(Error("flate: output exceeds the deflate bound"), "decompress gzip data");
          }
          out.resize(std::min(cap, out.size() * 2));
        }
        state->next_out = out.data() + produced;
        state->avail_out = static_cast<std::uint32_t>(std::min(out.size() - produced, kSlice));
      }
      std::uint8_t* before = state->next_out;
      int ret = isal_inflate(state.get());
      produced += static_cast<std::size_t>(state->next_out - before);
      if (ret < 0) return wrapf(InflateError(ret), "decompress gzip data");
      if (state->block_state == ISAL_BLOCK_FINISH) {
        feed();
        if (remaining() == 0) break;
        // RFC 1952 allows a series of members; their contents concatenate.
        const std::uint8_t* next_in = state->next_in;
        std::uint32_t avail_in = state->avail_in;
        isal_inflate_reset(state.get());
        state->next_in = const_cast<std::uint8_t*>(next_in);
        state->avail_in = avail_in;
        state->avail_out = 0;
        if (int hret = ReadMemberHeader(*state); hret != ISAL_DECOMP_OK) {
          return wrapf(InflateError(hret), "decompress gzip data");
        }
        continue;
      }
      if (state->avail_in == 0 && in_left == 0 && state->avail_out != 0) {
        // All input consumed, room left, and the member is not finished.
        return wrapf(InflateError(ISAL_END_INPUT), "decompress gzip data");
      }
    }
  } catch (const std::bad_alloc&) {
    return wrapf(Error("gzip: out of memory"), "decompress gzip data");
  }
  if (TakeFault(GzipStep::kClose)) return wrapf(Error("gzip: reader failed"), "close gzip data");
  out.resize(produced);
  if (expected_size >= 0 && static_cast<std::uint64_t>(expected_size) != produced) {
    return SizeMismatch(expected_size, produced);
  }
  return {};
}

}  // namespace

Status decompressPayload(std::string_view method, Bytes& stored, std::int64_t expected_size,
                         Bytes& out) {
  auto restored = restorePayload(method, stored, expected_size, out);
  if (!restored) return fail(restored.error());
  if (method != kCompressionGzip) std::swap(stored, out);  // stored plain: it is the payload
  return {};
}

Result<std::span<const std::uint8_t>> restorePayload(std::string_view method,
                                                     std::span<const std::uint8_t> stored,
                                                     std::int64_t expected_size, Bytes& out) {
  if (method == kCompressionGzip) {
    if (auto st = Inflate(stored, expected_size, out); !st) return fail(st.error());
    return std::span<const std::uint8_t>(out);
  }
  if (auto st = CheckStoredPlain(method, stored.size(), expected_size); !st) return fail(st.error());
  return stored;
}

}  // namespace vrel
