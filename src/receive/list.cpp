/*
 * Shows what waits on the relay for one Vrel name or, with -all, for the names this client holds.
 * runList parses the options, loads the account and the identities, then asks the relay for two
 * lists per name, envelopes and streams. The table starts only once every request has succeeded,
 * so a failure at a later name leaves no half table. The collected inboxes feed both the "result"
 * record and the printed rows, in the same order.
 */
#include "receive/list.h"

#include "account/account.h"
#include "base/clock.h"
#include "base/quote.h"
#include "base/text.h"
#include "identity/identity.h"
#include "context/command_context.h"
#include "context/relay_refusals.h"
#include "receive/receive_options.h"
#include "relay_client/relay_api.h"

namespace vrel {
namespace {

// One table row; widths are minimums in code points, longer values push
// the rest of the row right.
void printRow(Output& out, std::string_view id, std::string_view from, std::string_view type,
              std::string_view files, std::string_view size, std::string_view expires) {
  // The widths match the dashed rule that runList prints under the header, so a changed width has
  // to change there too. The last column is not padded.
  out.print("{} {} {} {} {} {}\n", padRight(id, 40), padRight(from, 16), padRight(type, 10),
            padRight(files, 8), padRight(size, 12), expires);
}

// A row of `list -all`: the recipient follows the ID.
void printRow(Output& out, std::string_view id, std::string_view to, std::string_view from,
              std::string_view type, std::string_view files, std::string_view size,
              std::string_view expires) {
  out.print("{} {} {} {} {} {} {}\n", padRight(id, 40), padRight(to, 16), padRight(from, 16),
            padRight(type, 10), padRight(files, 8), padRight(size, 12), expires);
}

// A template because envelopes and streams are listed as different types that share these field
// names. The relay's text goes through displayText before it is printed, the expiry too, since
// formatTransferExpiration gives back text it cannot parse unchanged.
template <class Item>
void printTransferRow(Output& out, const Item& t) {
  printRow(out, displayText(t.TransferID), displayText(t.Sender), displayText(t.Type),
           fmt::format("{}", t.FileCount), humanBytes(t.SizeBytes),
           displayText(formatTransferExpiration(t.ExpiresAt)));
}

// `to` is printed as it is given: runList passes the name of a local identity, not text from the
// relay.
template <class Item>
void printTransferRow(Output& out, const Item& t, std::string_view to) {
  printRow(out, displayText(t.TransferID), to, displayText(t.Sender), displayText(t.Type),
           fmt::format("{}", t.FileCount), humanBytes(t.SizeBytes),
           displayText(formatTransferExpiration(t.ExpiresAt)));
}

// Holds views only, into the inboxes of runList, so it must not outlive them. listed() fills it by
// position: `to` and `from` have the same type, and swapping two fields here would still compile.
struct ListedTransfer {
  std::string_view transfer_id, kind, to, from, type;
  std::int64_t files, size_bytes;
  std::string_view expires_at;
  template <class V>
  void Describe(V& v) const {
    v("transfer_id", transfer_id);
    v("kind", kind);
    v("to", to);
    v("from", from);
    v("transfer_type", type);
    v("file_count", files);
    v("size_bytes", size_bytes);
    v("expires_at", expires_at);
  }
};

struct ListResult {
  // False tells a reader of the record that there is no account, which an empty `transfers` alone
  // would not.
  bool account_configured = true;
  std::string_view vrel_name;  // empty for -all
  std::vector<ListedTransfer> transfers;
  template <class V>
  void Describe(V& v) const {
    v("account_configured", account_configured);
    v("vrel_name", vrel_name);
    v("transfers", transfers);
  }
};

// Takes the fields raw, without displayText or humanBytes: the record carries exact text and byte
// counts, the table the readable forms.
template <class Item>
ListedTransfer listed(const Item& t, std::string_view kind, std::string_view to) {
  return {t.TransferID, kind, to, t.Sender, t.Type, t.FileCount, t.SizeBytes, t.ExpiresAt};
}

}  // namespace

Status runList(CommandContext& ctx, const std::vector<std::string>& args) {
  Output& out = ctx.output();
  // -o and -retry-for are not accepted here, so they land in `rest` and the next check refuses
  // them, as it does a stray word.
  auto opts = parseReceiveOptions(args, kNameOption | kAllOption);
  if (!opts) return fail(opts.error());
  if (!opts->rest.empty()) return failAs(ErrorCode::kUsage, "usage: vrel list");

  auto account = loadAccount(ctx.local());
  if (!account) {
    // A missing account is an answer rather than a failure: the hint is printed, a result is
    // recorded and the status is success. Other load errors are returned.
    if (account.error().isNotFound()) {
      out.print("No Vrel account is configured.\n\nCreate one with:\n\n  vrel init <vrelname>\n");
      out.record("result", ListResult{false, {}, {}});
      return {};
    }
    return fail(account.error());
  }
  std::vector<Identity> identities;
  if (opts->all) {
    auto all = loadIdentities(ctx.local());
    if (!all) return fail(all.error());
    if (all->empty()) {
      // No name at all: the same error as for the default name.
      auto def = defaultIdentity(ctx.local());
      // Should a default identity be found after all, the run goes on with no names and ends in
      // "No waiting transfers."
      if (!def) return fail(def.error());
    }
    identities = std::move(*all);
  } else {
    auto identity = receivingIdentity(ctx.local(), opts->name);
    if (!identity) return fail(identity.error());
    identities.push_back(std::move(*identity));
  }
  auto client = ctx.relay(account->AccountCredential);
  if (!client) return fail(client.error());

  // Owns the strings that the result's views point into.
  struct Inbox {
    std::string name;
    std::vector<TransferSummary> envelopes;
    std::vector<StreamListItem> streams;
  };
  std::vector<Inbox> inboxes;
  bool any = false;
  for (const Identity& identity : identities) {
    ListTransfersRequest req;
    req.VrelName = identity.Name;
    auto envelopes = ListTransfers(*client, req);
    if (!envelopes) return fail(explainRefusal(envelopes.error(), RelayRequest::kReceive));
    auto streams = ListStreamTransfers(*client, req);
    if (!streams) return fail(streams.error());
    // Gathered over all names: with -all, one inbox that holds something is enough for the table.
    any = any || !envelopes->empty() || !streams->empty();
    inboxes.push_back({identity.Name, std::move(*envelopes), std::move(*streams)});
  }

  // Views are taken only now that `inboxes` has stopped growing: a reallocation would move its
  // strings, and the characters of a short string move with it. front() exists here because
  // without -all exactly one identity was asked about.
  ListResult result{true, opts->all ? std::string_view() : inboxes.front().name, {}};
  for (const Inbox& inbox : inboxes) {
    for (const auto& t : inbox.envelopes)
      result.transfers.push_back(listed(t, "envelope", inbox.name));
    for (const auto& t : inbox.streams) result.transfers.push_back(listed(t, "stream", inbox.name));
  }
  // Recorded before the check for an empty list, so that case gives a record too, with no
  // transfers.
  out.record("result", result);
  if (!any) {
    out.print("No waiting transfers.\n");
    return {};
  }
  if (!opts->all) {
    const Inbox& inbox = inboxes.front();
    out.print("Waiting transfers for {}\n\n", inbox.name);
    printRow(out, "ID", "From", "Type", "Files", "Size", "Expires");
    printRow(out, std::string(40, '-'), std::string(16, '-'), std::string(10, '-'),
             std::string(8, '-'), std::string(12, '-'), std::string(20, '-'));
    for (const auto& t : inbox.envelopes) printTransferRow(out, t);
    for (const auto& t : inbox.streams) printTransferRow(out, t);
    return {};
  }
  // Every name's inbox in one table, with the recipient after the ID.
  out.print("Waiting transfers for all your Vrel names\n\n");
  printRow(out, "ID", "To", "From", "Type", "Files", "Size", "Expires");
  printRow(out, std::string(40, '-'), std::string(16, '-'), std::string(16, '-'),
           std::string(10, '-'), std::string(8, '-'), std::string(12, '-'), std::string(20, '-'));
  // A name with nothing waiting adds no row.
  for (const Inbox& inbox : inboxes) {
    for (const auto& t : inbox.envelopes) printTransferRow(out, t, inbox.name);
    for (const auto& t : inbox.streams) printTransferRow(out, t, inbox.name);
  }
  return {};
}

// Text that does not parse comes back as the relay sent it, so a caller that prints the result has
// to pass it through displayText.
std::string formatTransferExpiration(const std::string& expires_at) {
  if (expires_at.empty()) return "-";
  auto t = parseRFC3339(expires_at);
  if (!t) return expires_at;
  return formatLocalMinute(*t);
}

}  // namespace vrel
