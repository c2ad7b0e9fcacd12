/*
 * Checks and derivations on plain ASCII bytes, with no state shared between calls. The small
 * character tests use explicit ranges, so the locale plays no part and non-ASCII bytes fail.
 * Length is tested before content, which lets the later steps index and slice without further
 * bounds checks.
 */
#include "relay/validate.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "crypto/sha256.h"

namespace vrel::relay {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool isURLBase64Char(char c) { return isNameChar(c); }

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string vrelNameProblem(std::string_view name) {
  if (name.size() < 3 || name.size() > 32) return "Vrel name must be 3 to 32 characters";
  for (char c : name) {
    if (!isNameChar(c)) return "Vrel name may contain only letters, digits, '-' and '_'";
  }
  // The length check above has ruled out an empty name, which front() and back() require.
  if (name.front() == '-' || name.front() == '_') return "Vrel name must not start with '-' or '_'";
  if (name.back() == '-' || name.back() == '_') return "Vrel name must not end with '-' or '_'";
  return {};
}

std::string nameKey(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Only A to Z change, so "Ab-C" becomes "ab-c"; other bytes and the length stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isEnvelopeTransferID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

bool isStreamTransferID(std::string_view id) {
  constexpr std::string_view kPrefix = "stream_";
  if (id.size() != kPrefix.size() + 22 || id.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : id.substr(kPrefix.size())) {
    if (!isURLBase64Char(c)) return false;
  }
  return true;
}

std::optional<std::int64_t> streamFileNumber(std::string_view transfer_id, std::string_view file_id) {
  constexpr std::string_view kInfix = "-file-";
  // Leaves at least one character after the infix and keeps the substr calls below in range, since
  // substr throws when its start lies past the end.
  if (file_id.size() <= transfer_id.size() + kInfix.size()) return std::nullopt;
  if (file_id.substr(0, transfer_id.size()) != transfer_id) return std::nullopt;
  if (file_id.substr(transfer_id.size(), kInfix.size()) != kInfix) return std::nullopt;
  std::string_view digits = file_id.substr(transfer_id.size() + kInfix.size());
  // Nine digits give at most 999999999, so n cannot overflow. Leading zeros count toward the nine:
  // "007" gives 7.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string keyIDOf(const Bytes& public_key) {
  Digest256 d = sha256Of(public_key.data(), public_key.size());
  // 12 bytes are four whole 3-byte groups, hence 16 characters.
  return encodeBase64URL(d.data(), 12);
}

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!isLowerHex(c) && !(c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

}  // namespace vrel::relay
