// Relay answers: the first byte picks the record the client would read,
// the rest is the answer body. Decoding follows the relay client's road
// (the whole body, else its first JSON value). Whatever decodes must encode
// to JSON that decodes and encodes to the same text again.
#include <algorithm>
#include <cstdint>
#include <span>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "relay_client/relay_api.h"
#include "wire/piece_codec.h"
#include "wire/records.h"

namespace {

template <class T>
void Answer(std::string_view text) {
  // Answer bodies arrive in a std::string; the view overload serves the
  // first value of a body and must agree with it.
  const std::string body(text);
  T record{};
  auto st = vrel::decodeJSON(body, record);
  T from_view{};
  FUZZ_CHECK(static_cast<bool>(vrel::decodeJSON(text, from_view)) == static_cast<bool>(st));
  if (st) FUZZ_CHECK(vrel::encodeJSON(from_view) == vrel::encodeJSON(record));
  if (!st) {
    std::string_view first = vrel::firstJSONValue(body);
    FUZZ_CHECK(first.data() >= body.data() &&
               first.data() + first.size() <= body.data() + body.size());
    if (first.size() == body.size()) return;
    record = T{};
    if (!vrel::decodeJSON(first, record)) return;
  }
  const std::string once = vrel::encodeJSON(record);
  T again{};
  FUZZ_CHECK(vrel::decodeJSON(once, again));
  FUZZ_CHECK(vrel::encodeJSON(again) == once);
}

// A piece answer in binary form: the bytes it gives lie inside the answer,
// and its record and bytes encode again to an answer that decodes the same.
void BinaryPiece(std::string_view text) {
  std::string body(text);
  vrel::StreamChunkGetResponse record;
  std::span<std::uint8_t> cipher;
  if (!vrel::wire::decodeBinaryPiece(body, record, cipher)) return;
  const auto* start = reinterpret_cast<const std::uint8_t*>(body.data());
  FUZZ_CHECK(cipher.data() >= start && cipher.data() + cipher.size() == start + body.size());
  std::string again;
  vrel::wire::encodeBinaryPiece(record, cipher, again);
  vrel::StreamChunkGetResponse record_again;
  std::span<std::uint8_t> cipher_again;
  FUZZ_CHECK(vrel::wire::decodeBinaryPiece(again, record_again, cipher_again));
  FUZZ_CHECK(vrel::encodeJSON(record_again) == vrel::encodeJSON(record));
  FUZZ_CHECK(std::equal(cipher.begin(), cipher.end(), cipher_again.begin(), cipher_again.end()));
}

void FirstValue(std::string_view text) {
  std::string_view first = vrel::firstJSONValue(text);
  FUZZ_CHECK(first.data() >= text.data() &&
             first.data() + first.size() <= text.data() + text.size());
}

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {
    Answer<vrel::PublicIdentity>,
    Answer<vrel::AccountEntitlement>,
    Answer<vrel::CreateFreeAccountResponse>,
    Answer<vrel::RegisterVrelNameResponse>,
    Answer<vrel::SendTransferResponse>,
    Answer<std::vector<vrel::TransferSummary>>,
    Answer<vrel::TransferEnvelope>,
    Answer<vrel::StreamStartResponse>,
    Answer<vrel::StreamChunkResponse>,
    Answer<vrel::StreamStatusResponse>,
    Answer<vrel::StreamCompleteResponse>,
    Answer<vrel::StreamChunkGetResponse>,
    Answer<vrel::StreamTransferGetResponse>,
    Answer<vrel::StreamAckResponse>,
    Answer<std::vector<vrel::StreamListItem>>,
    Answer<vrel::ErrorBody>,
    FirstValue,
    BinaryPiece,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Reader read = kReaders[data[0] % std::size(kReaders)];
  read(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
