#include "context/relay_refusals.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "wire/error_codes.h"

namespace vrel {
namespace {

struct Refusal {
  RelayRequest request;
  std::string_view code;
  // "{}" stands for the quoted Vrel name.
  std::string_view text;
};

using enum RelayRequest;
namespace code = wire::code;

constexpr std::string_view kExpired =
    "your Vrel subscription has expired; run 'vrel account renew'";
constexpr std::string_view kDisabled = "this Vrel account is disabled";

constexpr Refusal kRefusals[] = {
    {kFindName, code::kVrelNameNotFound, "Vrel name {} was not found"},

    {kCreateName, code::kVrelNameTaken, "Vrel name {} is already in use"},
    {kCreateName, code::kVrelNameLimit,
     "your Vrel-name limit has been reached; run 'vrel -buy-more' to see upgrade options"},
    {kCreateName, code::kAccountExpired, kExpired},
    {kCreateName, code::kAccountDisabled, kDisabled},
    {kCreateName, code::kUnauthorized,
     "this Vrel account is not authorized to create or register that Vrel name"},

    {kSend, code::kVrelNameNotFound, "recipient Vrel name was not found"},
    {kSend, code::kFileTooLarge, "transfer exceeds your plan's maximum file size"},
    {kSend, code::kAnnualTransferLimit,
     "annual transfer allowance has been reached; run 'vrel -buy-more' to see upgrade options"},
    {kSend, code::kAccountExpired, kExpired},
    {kSend, code::kAccountDisabled, kDisabled},
    {kSend, code::kUnauthorized, "the local Vrel account credential is not authorized"},

    {kReceive, code::kTransferNotFound, "transfer was not found or has expired"},
    {kReceive, code::kUnauthorized, "the local Vrel account is not authorized for this transfer"},
    {kReceive, code::kAccountExpired, kExpired},
    {kReceive, code::kAccountDisabled, kDisabled},
};

}  // namespace

Error explainRefusal(const Error& err, RelayRequest request, std::string_view name) {
  const ServerError* server = err.findServerError();
  if (server == nullptr) return err;
  for (const Refusal& r : kRefusals) {
    if (r.request != request || r.code != server->Code) continue;
    return err.restate(fmt::format(fmt::runtime(r.text), quote(name)));
  }
  return err;
}

}  // namespace vrel
