#include "receive/list.h"

#include "account/account.h"
#include "base/clock.h"
#include "base/quote.h"
#include "base/text.h"
#include "identity/identity.h"
#include "context/command_context.h"
#include "context/relay_refusals.h"
#include "relay_client/relay_api.h"

namespace vrel {
namespace {

// One table row; widths are minimums in code points, longer values push
// the rest of the row right.
void printRow(std::FILE* out, std::string_view id, std::string_view from, std::string_view type,
              std::string_view files, std::string_view size, std::string_view expires) {
  fmt::print(out, "{} {} {} {} {} {}\n", padRight(id, 40), padRight(from, 16), padRight(type, 10),
             padRight(files, 8), padRight(size, 12), expires);
}

template <class Item>
void printTransferRow(std::FILE* out, const Item& t) {
  printRow(out, displayText(t.TransferID), displayText(t.Sender), displayText(t.Type),
           fmt::format("{}", t.FileCount), humanBytes(t.SizeBytes),
           displayText(formatTransferExpiration(t.ExpiresAt)));
}

}  // namespace

Status runList(CommandContext& ctx, const std::vector<std::string>& args) {
  std::FILE* out = ctx.out();
  if (!args.empty()) return failf("usage: vrel list");

  auto account = loadAccount(ctx.local());
  if (!account) {
    if (account.error().isNotFound()) {
      fmt::print(out,
                 "No Vrel account is configured.\n\nCreate one with:\n\n  vrel init <vrelname>\n");
      return {};
    }
    return fail(account.error());
  }
  auto identity = defaultIdentity(ctx.local());
  if (!identity) return fail(identity.error());
  auto client = ctx.relay(account->AccountCredential);
  if (!client) return fail(client.error());

  ListTransfersRequest req;
  req.VrelName = identity->Name;
  auto envelopes = ListTransfers(*client, req);
  if (!envelopes) return fail(explainRefusal(envelopes.error(), RelayRequest::kReceive));
  auto streams = ListStreamTransfers(*client, req);
  if (!streams) return fail(streams.error());

  if (envelopes->empty() && streams->empty()) {
    fmt::print(out, "No waiting transfers.\n");
    return {};
  }
  fmt::print(out, "Waiting transfers for {}\n\n", identity->Name);
  printRow(out, "ID", "From", "Type", "Files", "Size", "Expires");
  printRow(out, std::string(40, '-'), std::string(16, '-'), std::string(10, '-'),
           std::string(8, '-'), std::string(12, '-'), std::string(20, '-'));
  for (const auto& t : *envelopes) printTransferRow(out, t);
  for (const auto& t : *streams) printTransferRow(out, t);
  return {};
}

std::string formatTransferExpiration(const std::string& expires_at) {
  if (expires_at.empty()) return "-";
  auto t = parseRFC3339(expires_at);
  if (!t) return expires_at;
  return formatLocalMinute(*t);
}

}  // namespace vrel
