#include "base/base64.h"

#include <array>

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

void Encode(std::string& out, const std::uint8_t* data, std::size_t size, const char* alphabet,
            bool pad) {
  std::size_t start = out.size();
  std::size_t full = size / 3;
  out.resize(start + (size + 2) / 3 * 4);
  char* dst = out.data() + start;
  const std::uint8_t* src = data;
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
  std::size_t rest = size - full * 3;
  if (rest > 0) {
    std::uint32_t g = std::uint32_t{src[0]} << 16;
    if (rest == 2) g |= std::uint32_t{src[1]} << 8;
    dst[0] = alphabet[(g >> 18) & 63];
    dst[1] = alphabet[(g >> 12) & 63];
    dst[2] = rest == 2 ? alphabet[(g >> 6) & 63] : '=';
    dst[3] = '=';
    dst += 4;
  }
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
  if (text.empty()) return true;
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t groups = text.size() / 4;
  out.resize(groups * 3 - padding);
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* dst = out.data();
  const auto& t = kDecode.t;
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i + 1 < groups; ++i, src += 4, dst += 3) {
    std::uint32_t g = t[0][src[0]] | t[1][src[1]] | t[2][src[2]] | t[3][src[3]];
    bad |= g & 0xFF000000u;
    dst[0] = static_cast<std::uint8_t>(g >> 16);
    dst[1] = static_cast<std::uint8_t>(g >> 8);
    dst[2] = static_cast<std::uint8_t>(g);
  }
  if (bad != 0) return false;
  // Last group, which may carry padding.
  std::uint32_t g = t[0][src[0]] | t[1][src[1]];
  if (padding < 2) g |= t[2][src[2]];
  if (padding < 1) g |= t[3][src[3]];
  if ((g & 0xFF000000u) != 0) return false;
  dst[0] = static_cast<std::uint8_t>(g >> 16);
  if (padding < 2) dst[1] = static_cast<std::uint8_t>(g >> 8);
  if (padding < 1) dst[2] = static_cast<std::uint8_t>(g);
  return true;
}

}  // namespace vrel
