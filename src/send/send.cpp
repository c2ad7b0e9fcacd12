#include "send/send.h"

#include <chrono>
#include <cstdio>

#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"
#include "identity/known_keys.h"
#include "send/send_options.h"
#include "send/stream_send.h"
#include "transfer/envelope.h"
#include "context/command_context.h"
#include "context/relay_refusals.h"
#include "relay_client/relay_api.h"
#include "wire/transfers.h"

namespace vrel {
namespace {

void printReceipt(std::FILE* out, const SendTransferResponse& resp, const std::string& sender,
                  const std::string& recipient, std::size_t file_count, int ttl_days,
                  const Account& account) {
  fmt::print(out, "Transfer accepted.\n\n");
  fmt::print(out, "Transfer ID: {}\n", resp.TransferID);
  fmt::print(out, "From:        {}\n", sender);
  fmt::print(out, "To:          {}\n", recipient);
  fmt::print(out, "Message:     yes\n");
  if (file_count > 0) fmt::print(out, "Files:       {}\n", file_count);
  fmt::print(out, "Stored:      {}\n", humanBytes(resp.StoredBytes));
  fmt::print(out, "Used:        {} of {} annual transfer\n",
             humanBytes(resp.AnnualTransferUsedBytes),
             humanBytes(account.Entitlement.AnnualTransferBytes));
  fmt::print(out, "Remaining:   {}\n", humanBytes(resp.AnnualTransferRemainingBytes));
  fmt::print(out, "TTL:         {} day(s)\n", ttl_days);
  fmt::print(out, "Expires:     {}\n", resp.ExpiresAt);
}

}  // namespace

Status runSend(CommandContext& ctx, const std::vector<std::string>& args) {
  if (args.empty()) {
    return failf("usage: vrel send <recipient> [-f file] [-m message] [-s sender] [-ttl days]");
  }
  const std::string recipient(trimSpace(args[0]));
  if (auto st = validateVrelName(recipient); !st) return wrapf(st.error(), "invalid recipient");

  std::string diagnostics;
  auto parsed = parseSendOptions({args.begin() + 1, args.end()}, diagnostics);
  if (!diagnostics.empty()) {
    std::fputs(diagnostics.c_str(), ctx.err());
    std::fflush(ctx.err());
  }
  if (!parsed) return fail(parsed.error());
  SendOptions opts = std::move(*parsed);
  // A second file without its own -f, or a message with unquoted spaces,
  // would otherwise be dropped and the rest reported as sent.
  if (!opts.rest.empty()) {
    return failf(
        "unexpected argument {}: give each file with its own -f, and quote a message that has "
        "spaces",
        quote(opts.rest.front()));
  }

  if (opts.ttl_days < wire::kMinTTLDays || opts.ttl_days > wire::kMaxTTLDays) {
    return failf("TTL must be between {} and {} days", wire::kMinTTLDays, wire::kMaxTTLDays);
  }
  const std::string message(trimSpace(opts.message));
  const std::string sender_text(trimSpace(opts.sender));
  if (message.empty() && opts.files.empty()) {
    return failf("nothing to send; specify -f/-file and/or -m/-message");
  }

  LocalState& local = ctx.local();
  auto sender = resolveSender(local, sender_text);
  if (!sender) return fail(sender.error());
  auto account = loadAccount(local);
  if (!account) return fail(account.error());
  if (auto st = validateFilesForSend(opts.files, *account); !st) return st;
  if (!message.empty() && !opts.files.empty()) {
    if (auto st = checkEnvelopeFilesSize(opts.files, message.size()); !st) return st;
  }

  auto client = ctx.relay(account->AccountCredential);
  if (!client) return fail(client.error());
  const Relay& relay = *client;

  // The first relay call: every local check above has passed.
  auto recipient_identity = FindVrelName(relay, recipient);
  if (!recipient_identity) {
    return fail(explainRefusal(recipient_identity.error(), RelayRequest::kFindName, recipient));
  }
  auto config = ctx.config();
  if (!config) return fail(config.error());
  if (auto st = checkAndPinKey(local, recipient, *recipient_identity, KeyUse::kRecipient,
                               trustPolicyOf(**config));
      !st)
    return st;

  if (!opts.files.empty() && message.empty()) {
    ProgressLine line(ctx.err(), ProgressLine::wantedOn(ctx.err()));
    return sendStreamFiles(ctx, relay, recipient, opts.files, opts.ttl_days, *account, *sender,
                           *recipient_identity, &line);
  }

  auto built =
      buildTransfer(TransferParties{sender->Name, sender->KeyID, sender->PrivateKey, recipient,
                                    recipient_identity->KeyID, recipient_identity->PublicKey},
                    message, opts.files, std::chrono::hours(24) * opts.ttl_days);
  if (!built) return fail(built.error());

  SendTransferRequest req;
  req.Envelope = std::move(built->envelope);
  auto resp = SendTransfer(relay, req);
  if (!resp) return fail(explainRefusal(resp.error(), RelayRequest::kSend));

  printReceipt(ctx.out(), *resp, sender->Name, recipient, opts.files.size(), opts.ttl_days,
               *account);
  return {};
}

Result<Identity> resolveSender(LocalState& local, const std::string& sender_name) {
  Identity identity;
  if (!sender_name.empty()) {
    if (auto st = validateVrelName(sender_name); !st) return wrapf(st.error(), "invalid sender");
    auto found = findLocalIdentity(local, sender_name);
    if (!found) return fail(found.error());
    if (!*found) return failf("Vrel name {} is not owned by this client", quote(sender_name));
    identity = std::move(**found);
  } else {
    auto def = defaultIdentity(local);
    if (!def) return fail(def.error());
    identity = std::move(*def);
  }
  if (!identity.Active) {
    return failf("Vrel name {} is inactive under the current plan", quote(identity.Name));
  }
  return identity;
}

Status validateFilesForSend(const std::vector<std::string>& paths, const Account& account) {
  // Each path is checked exactly as it will be opened: a trimmed one could
  // name another file than the one sent.
  for (const std::string& path : paths) {
    if (trimSpace(path).empty()) return failf("empty file name supplied");
    auto info = statPath(path);
    if (!info) return wrapf(info.error(), "file {}", quote(path));
    if (info->is_dir) return failf("{} is a directory, not a file", quote(path));
    if (info->size > account.Entitlement.MaxFileSizeBytes) {
      return failf("file {} is {}; your {} plan allows a maximum file size of {}", quote(path),
                   humanBytes(info->size), account.Entitlement.Plan,
                   humanBytes(account.Entitlement.MaxFileSizeBytes));
    }
  }
  return {};
}

Status checkEnvelopeFilesSize(const std::vector<std::string>& paths, std::size_t message_bytes) {
  // The message counts too: the receiver holds all of it in memory.
  auto total = static_cast<std::int64_t>(message_bytes);
  for (const std::string& path : paths) {
    auto info = statPath(path);
    if (!info) return fail(info.error());
    total += info->size;
    if (total > wire::kMaxEnvelopeFileBytes) {
      return failf(
          "files sent with a message may total at most {}; send the files without -m (they then "
          "stream in resumable pieces) and the message on its own",
          humanBytes(wire::kMaxEnvelopeFileBytes));
    }
  }
  return {};
}

}  // namespace vrel
