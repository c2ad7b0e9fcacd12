#include "base/base64.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vrel {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Pair table: one 12-bit group to two output characters at once.
struct PairTable {
  std::array<std::uint16_t, 4096> pairs{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      pairs[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(kStd[i >> 6]) |
                                            (static_cast<unsigned char>(kStd[i & 63]) << 8));
    }
  }
};
constexpr PairTable kPairs;

// Decode tables placing each character's six bits at its position in a
// 24-bit group; 0xFFFFFFFF marks characters outside the alphabet.
struct DecodeTables {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  constexpr DecodeTables() {
    for (auto& table : t) table.fill(0xFFFFFFFFu);
    for (std::uint32_t v = 0; v < 64; ++v) {
      auto c = static_cast<unsigned char>(kStd[v]);
      t[0][c] = v << 18;
      t[1][c] = v << 12;
      t[2][c] = v << 6;
      t[3][c] = v;
    }
  }
};
constexpr DecodeTables kDecode;

// Piece records carry megabytes of base64, so the standard alphabet has
// vector kernels (24 bytes to 32 characters per step and back, after
// Muła and Lemire, "Faster Base64 Encoding and Decoding using AVX2
// Instructions", 2018). The scalar loops finish what they leave and serve
// machines without AVX2.
#if defined(__x86_64__)
bool HaveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// Encodes 24-byte blocks while 28 input bytes are readable; returns the
// input bytes consumed (a multiple of 24), having written 4/3 as many
// characters.
__attribute__((target("avx2"))) std::size_t EncodeAVX2(const std::uint8_t* src, std::size_t size,
                                                       char* dst) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i shift_lut =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t done = 0;
  for (; done + 28 <= size; done += 24, dst += 32) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done + 12));
    __m256i in = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    // Each 32-bit lane holds one 3-byte group as [b1 b0 b2 b1]; pull the
    // four 6-bit fields into the four bytes.
    __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
    __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
    __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    __m256i idx = _mm256_or_si256(t1, t3);
    // Index to character: one offset per range of the alphabet.
    __m256i range = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(shift_lut, range), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), chars);
  }
  return done;
}

// Decodes `blocks` blocks of 32 characters into 24 bytes each; every store
// writes 32 bytes, so 8 bytes past the last block must be writable.
// Returns false at the first character outside the alphabet.
__attribute__((target("avx2"))) bool DecodeAVX2(const char* src, std::size_t blocks,
                                                std::uint8_t* dst) {
  // A character is outside the alphabet when the bits chosen by its low
  // nibble and by its high nibble meet.
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,  //
                                          0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  //
                                          0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Offset from character to value by high nibble ('/' gets its own).
  const __m256i lut_roll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0,
                       0,  //
                       0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  for (std::size_t i = 0; i < blocks; ++i, src += 32, dst += 24) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask_2f);
    __m256i lo_nibbles = _mm256_and_si256(in, mask_2f);
    __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) return false;
    __m256i eq_2f = _mm256_cmpeq_epi8(in, mask_2f);
    __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    __m256i values = _mm256_add_epi8(in, roll);
    // Four 6-bit values to one 24-bit group per 32-bit lane, then the
    // three bytes of each lane packed together.
    __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), gather);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bytes);
  }
  return true;
}
#endif

void Encode(std::string& out, const std::uint8_t* data, std::size_t size, const char* alphabet,
            bool pad) {
  const std::size_t start = out.size();
  const std::size_t length = (size + 2) / 3 * 4;
  // Every character is written below; no need to clear them first. (GCC
  // 12 may hand the callback a larger size than asked for, so the callback
  // returns the size it filled.)
  out.resize_and_overwrite(start + length, [&](char* buf, std::size_t) {
    char* dst = buf + start;
    const std::uint8_t* src = data;
    std::size_t left = size;
#if defined(__x86_64__)
    if (alphabet == kStd && HaveAVX2()) {
      std::size_t done = EncodeAVX2(src, left, dst);
      src += done;
      dst += done / 3 * 4;
      left -= done;
    }
#endif
    const std::size_t full = left / 3;
    if (alphabet == kStd) {
      for (std::size_t i = 0; i < full; ++i, src += 3, dst += 4) {
        std::uint32_t g = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
        std::uint16_t a = kPairs.pairs[g >> 12];
        std::uint16_t b = kPairs.pairs[g & 0xFFF];
        dst[0] = static_cast<char>(a & 0xFF);
        dst[1] = static_cast<char>(a >> 8);
        dst[2] = static_cast<char>(b & 0xFF);
        dst[3] = static_cast<char>(b >> 8);
      }
    } else {
      for (std::size_t i = 0; i < full; ++i, src += 3, dst += 4) {
        std::uint32_t g = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
        dst[0] = alphabet[(g >> 18) & 63];
        dst[1] = alphabet[(g >> 12) & 63];
        dst[2] = alphabet[(g >> 6) & 63];
        dst[3] = alphabet[g & 63];
      }
    }
    const std::size_t rest = left - full * 3;
    if (rest > 0) {
      std::uint32_t g = std::uint32_t{src[0]} << 16;
      if (rest == 2) g |= std::uint32_t{src[1]} << 8;
      dst[0] = alphabet[(g >> 18) & 63];
      dst[1] = alphabet[(g >> 12) & 63];
      dst[2] = rest == 2 ? alphabet[(g >> 6) & 63] : '=';
      dst[3] = '=';
    }
    return start + length;
  });
  if (!pad) {
    while (out.size() > start && out.back() == '=') out.pop_back();
  }
}

}  // namespace

void appendBase64(std::string& out, const std::uint8_t* data, std::size_t size) {
  Encode(out, data, size, kStd, true);
}

std::string encodeBase64(const std::vector<std::uint8_t>& data) {
  std::string out;
  appendBase64(out, data.data(), data.size());
  return out;
}

std::string encodeBase64URL(const std::uint8_t* data, std::size_t size) {
  std::string out;
  Encode(out, data, size, kURL, false);
  return out;
}

bool decodeBase64(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  out.resize(text.size() / 4 * 3);
  auto size = decodeBase64Into(text, out.data());
  if (!size) {
    out.clear();
    return false;
  }
  out.resize(*size);
  return true;
}

std::optional<std::size_t> decodeBase64Into(std::string_view text, std::uint8_t* out) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t groups = text.size() / 4;
  const std::size_t size = groups * 3 - padding;
  const char* chars = text.data();
  std::uint8_t* dst = out;
  // All groups but the last, which may carry padding.
  std::size_t body = groups - 1;
#if defined(__x86_64__)
  if (HaveAVX2() && size >= 32) {
    // A block of 8 groups stores 32 bytes; stop while that stays inside
    // the output.
    std::size_t blocks = std::min(body / 8, (size - 32) / 24 + 1);
    if (!DecodeAVX2(chars, blocks, dst)) return std::nullopt;
    chars += blocks * 32;
    dst += blocks * 24;
    body -= blocks * 8;
  }
#endif
  const auto* src = reinterpret_cast<const unsigned char*>(chars);
  const auto& t = kDecode.t;
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < body; ++i, src += 4, dst += 3) {
    std::uint32_t g = t[0][src[0]] | t[1][src[1]] | t[2][src[2]] | t[3][src[3]];
    bad |= g & 0xFF000000u;
    dst[0] = static_cast<std::uint8_t>(g >> 16);
    dst[1] = static_cast<std::uint8_t>(g >> 8);
    dst[2] = static_cast<std::uint8_t>(g);
  }
  if (bad != 0) return std::nullopt;
  // Last group, which may carry padding.
  std::uint32_t g = t[0][src[0]] | t[1][src[1]];
  if (padding < 2) g |= t[2][src[2]];
  if (padding < 1) g |= t[3][src[3]];
  if ((g & 0xFF000000u) != 0) return std::nullopt;
  dst[0] = static_cast<std::uint8_t>(g >> 16);
  if (padding < 2) dst[1] = static_cast<std::uint8_t>(g >> 8);
  if (padding < 1) dst[2] = static_cast<std::uint8_t>(g);
  return size;
}

}  // namespace vrel
