/*
 * Recognises the two forms of transfer ID, builds and reads the numbered file IDs of a streaming
 * transfer, and bounds the size of sealed data. The ID checks judge form alone and do not tell
 * whether a transfer exists. streamFileNumber reads back what streamFileID writes for numbers from
 * 0 to 999999999.
 */
#include "wire/transfers.h"

#include <fmt/format.h>

namespace vrel::wire {

namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isURLBase64Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

constexpr std::string_view kFileInfix = "-file-";

}  // namespace

std::size_t sealedPayloadBytes(std::int64_t original) {
  return static_cast<std::size_t>(original + original / 64 + 4096);
}

std::size_t sealedRecordBytes(std::int64_t original) {
  // For 8 MiB the payload bound is 8388608 + 131072 + 4096 = 8523776, and this gives 2841258 * 4 +
  // 8 + 1048576 = 12413616; the 8 makes up for the division dropping a partial group of three.
  return sealedPayloadBytes(original) / 3 * 4 + 8 + (std::size_t{1} << 20);
}

bool isEnvelopeTransferID(std::string_view id) {
  if (id.size() != kEnvelopeTransferIDLength) return false;
  for (char c : id) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

bool hasStreamTransferPrefix(std::string_view id) {
  return id.starts_with(std::string_view(wire::kStreamTransferPrefix));
}

bool isStreamTransferID(std::string_view id) {
  constexpr std::string_view prefix = wire::kStreamTransferPrefix;
  if (id.size() != prefix.size() + kStreamTransferIDSuffixLength || !hasStreamTransferPrefix(id)) {
    return false;
  }
  for (char c : id.substr(prefix.size())) {
    if (!isURLBase64Char(c)) return false;
  }
  return true;
}

std::string streamFileID(std::string_view transfer_id, std::int64_t n) {
  return fmt::format("{}{}{:03d}", transfer_id, kFileInfix, n);
}

std::optional<std::int64_t> streamFileNumber(std::string_view transfer_id,
                                             std::string_view file_id) {
  // Leaves at least one character for the number and keeps the substr calls below in range.
  if (file_id.size() <= transfer_id.size() + kFileInfix.size()) return std::nullopt;
  if (file_id.substr(0, transfer_id.size()) != transfer_id) return std::nullopt;
  if (file_id.substr(transfer_id.size(), kFileInfix.size()) != kFileInfix) return std::nullopt;
  std::string_view digits = file_id.substr(transfer_id.size() + kFileInfix.size());
  // Nine digits reach at most 999999999, so n cannot overflow.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace vrel::wire
