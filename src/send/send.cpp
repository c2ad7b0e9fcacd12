/*
 * Carries one send command from its typed arguments to the receipt. The options, the sender, the
 * account and the sources are settled locally before the relay is first asked for the recipient's
 * identity, and that key is checked and pinned before either road uses it. Files without a message
 * then go to sendStreamFiles; a message, alone or with files, is built into one envelope and
 * handed over in a single SendTransfer. Standard input can supply the message or one file: the
 * message is held in memory, the file is first copied to a spool whose path replaces "-" in the
 * list.
 */
#include "send/send.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "base/files.h"
#include "base/progress_line.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "identity/known_keys.h"
#include "send/send_options.h"
#include "send/send_sources.h"
#include "send/stdin_spool.h"
#include "send/stream_state.h"
#include "send/send_record.h"
#include "send/stream_send.h"
#include "transfer/envelope.h"
#include "context/command_context.h"
#include "context/relay_refusals.h"
#include "relay_client/relay_api.h"
#include "wire/transfers.h"

namespace vrel {
namespace {

// Reached only on the envelope road, where the message cannot be empty: runSend refuses a send
// with neither message nor files, and streams files that have no message. That is why "Message:
// yes" is fixed text.
void printReceipt(Output& out, const SendTransferResponse& resp, const std::string& sender,
                  const std::string& recipient, std::size_t file_count, int ttl_days,
                  const Account& account) {
  std::string text = "Transfer accepted.\n\n";
  text += fmt::format("Transfer ID: {}\n", resp.TransferID);
  text += fmt::format("From:        {}\n", sender);
  text += fmt::format("To:          {}\n", recipient);
  text += "Message:     yes\n";
  if (file_count > 0) text += fmt::format("Files:       {}\n", file_count);
  text += fmt::format("Stored:      {}\n", humanBytes(resp.StoredBytes));
  // The amount used comes from the relay's answer to this send, the allowance from the account
  // loaded before it.
  text += fmt::format("Used:        {} of {} annual transfer\n",
                      humanBytes(resp.AnnualTransferUsedBytes),
                      humanBytes(account.Entitlement.AnnualTransferBytes));
  text += fmt::format("Remaining:   {}\n", humanBytes(resp.AnnualTransferRemainingBytes));
  text += fmt::format("TTL:         {} day(s)\n", ttl_days);
  text += fmt::format("Expires:     {}\n", resp.ExpiresAt);
  out.write(text);
}

// The envelope's receipt under -json, with each file's size and digest as
// read here.
Result<SendRecord> envelopeRecord(const SendTransferResponse& resp, const std::string& sender,
                                  const std::string& recipient, const std::string& recipient_key_id,
                                  const std::vector<std::string>& files, int ttl_days) {
  SendRecord r;
  r.transfer_id = resp.TransferID;
  r.kind = "envelope";
  r.sender = sender;
  r.recipient = recipient;
  r.recipient_key_id = recipient_key_id;
  r.message = true;
  // The files are read once more here, after the relay has accepted the transfer. One that can no
  // longer be read makes the record fail although the send itself stands.
  for (const std::string& path : files) {
    auto info = statPath(path);
    if (!info) return wrapf(info.error(), "file {}", quote(path));
    auto digest = streamFileSHA256(path);
    if (!digest) return fail(digest.error());
    r.files.push_back({baseName(path), path, info->size, std::move(*digest)});
  }
  r.stored_bytes = resp.StoredBytes;
  r.annual_transfer_used_bytes = resp.AnnualTransferUsedBytes;
  r.annual_transfer_remaining_bytes = resp.AnnualTransferRemainingBytes;
  r.ttl_days = ttl_days;
  r.expires_at = resp.ExpiresAt;
  return r;
}

// The argument of -f or -m that stands for standard input.
constexpr char kFromInput[] = "-";

// The message from standard input, refused as soon as it is longer than a
// message may be, before more is held.
Result<std::string> readMessageInput(std::FILE* in) {
  std::string message;
  char buffer[64 * 1024];
  for (;;) {
    // Cleared so that an errno left by an earlier call is not reported as the cause; a read error
    // that sets none is reported as EIO.
    errno = 0;
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
    // Tested before the append, so `message` never grows past the limit. A message of exactly the
    // limit passes.
    if (static_cast<std::int64_t>(message.size() + n) > wire::kMaxEnvelopeFileBytes) {
      return failf(
          "the message on standard input is larger than {}, the most a message may be; send it "
          "as a file with -f - instead",
          humanBytes(wire::kMaxEnvelopeFileBytes));
    }
    // Grown by hand: doubling could reserve past the limit.
    if (message.size() + n > message.capacity()) {
      // Doubles the capacity but stops at the limit: with 131072 bytes held in a capacity of
      // 131072 and 65536 more to add, it reserves 262144. The check above has already shown that
      // size + n fits the limit, so the min cannot cut the reservation below what the append
      // needs.
      message.reserve(std::min<std::size_t>(std::max(2 * message.capacity(), message.size() + n),
                                            static_cast<std::size_t>(wire::kMaxEnvelopeFileBytes)));
    }
    message.append(buffer, n);
    // Only a short read can mean the end or an error. Input whose length is an exact multiple of
    // the buffer takes one more turn, which reads 0 bytes and finds the end.
    if (n < sizeof buffer) {
      if (std::ferror(in)) {
        return wrapf(Error::fromErrno(errno != 0 ? errno : EIO, "read standard input"),
                     "read message");
      }
      if (std::feof(in)) return message;
    }
  }
}

}  // namespace

// args[0] is the recipient and the options follow it. Mistakes in the command line are marked
// kUsage, and most of them are found before standard input or any local state is touched.
Status runSend(CommandContext& ctx, const std::vector<std::string>& args) {
  if (args.empty()) {
    return failAs(ErrorCode::kUsage,
                  "usage: vrel send <recipient> [-f file] [-m message] [-s sender] [-ttl days]");
  }
  {
    // JSON from the first failure on: the options are read once quietly
    // for -json alone, then in their turn below.
    bool json = false;
    // The complaints of this first pass are dropped because the second pass finds the same ones
    // and prints them. Parsing stops at the first bad option, so in "-ttl x -json" the switch is
    // not reached and JSON stays off, while "-json -ttl x" turns it on.
    std::string ignored;
    (void)parseSendOptions({args.begin() + 1, args.end()}, ignored, &json);
    if (json) ctx.output().setJSON(true);
  }
  const std::string recipient(trimSpace(args[0]));
  if (auto st = validateVrelName(recipient); !st) {
    return fail(st.error().wrap("invalid recipient").mark(ErrorCode::kUsage));
  }

  // Filled only when parsing fails, with the complaint or the requested help. It goes to the error
  // stream here; the error itself is returned separately below.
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
    return failAs(
        ErrorCode::kUsage,
        "unexpected argument {}: give each file with its own -f, and quote a message that has "
        "spaces",
        quote(opts.rest.front()));
  }

  if (opts.ttl_days < wire::kMinTTLDays || opts.ttl_days > wire::kMaxTTLDays) {
    return failAs(ErrorCode::kUsage, "TTL must be between {} and {} days", wire::kMinTTLDays,
                  wire::kMaxTTLDays);
  }
  // "-" after -f or -m reads standard input, which can be read only once.
  const auto stdin_files = std::count(opts.files.begin(), opts.files.end(), kFromInput);
  // Compared before any trimming and only as the whole text: -m " - " sends a literal "-", and -f
  // ./- names a real file called "-".
  const bool message_from_input = opts.message == kFromInput;
  if (stdin_files > 1) {
    return failAs(ErrorCode::kUsage,
                  "usage: vrel send: -f - may be given once; standard input is read once");
  }
  if (stdin_files == 1 && message_from_input) {
    return failAs(ErrorCode::kUsage,
                  "usage: vrel send: -f - and -m - both read standard input; give one of them");
  }
  if (opts.name && stdin_files == 0) {
    return failAs(ErrorCode::kUsage,
                  "usage: vrel send: -name names the file read from standard input with -f -");
  }
  // The name is checked before standard input is read, so a bad -name is refused without consuming
  // the input.
  const std::string input_name = opts.name.value_or(kStdinFileName);
  if (!usableSpoolName(input_name)) {
    return failAs(ErrorCode::kUsage, "-name {}: give a file name without a directory",
                  quote(input_name));
  }
  // Standard input is read only now, after the option checks, so that a usage mistake is reported
  // without waiting for input. The "nothing to send" check has to follow, since it needs to know
  // whether the input held any text.
  std::string raw_message = std::move(opts.message);
  if (message_from_input) {
    auto read = readMessageInput(ctx.in());
    if (!read) return fail(read.error());
    raw_message = std::move(*read);
  }
  // A message of nothing but spaces counts as no message. With -f a -m " " the text trims to
  // empty, so the file takes the streaming road instead of an envelope.
  const std::string message(trimSpace(raw_message));
  const std::string sender_text(trimSpace(opts.sender));
  if (message.empty() && opts.files.empty()) {
    return failAs(ErrorCode::kUsage, "nothing to send; specify -f/-file and/or -m/-message");
  }

  LocalState& local = ctx.local();
  auto sender = resolveSender(local, sender_text);
  if (!sender) return fail(sender.error());
  auto account = loadAccount(local);
  if (!account) return fail(account.error());
  // Spools of sends that were killed before they could remove theirs.
  removeStaleSpools(local);
  std::vector<std::string> files = std::move(opts.files);
  // Lives until runSend returns, because both roads open the file at spool->path() later on, and
  // envelopeRecord reads it again after the send.
  std::optional<StdinSpool> spool;
  if (stdin_files == 1) {
    const std::int64_t max = account->Entitlement.MaxFileSizeBytes;
    auto created = StdinSpool::create(
        local, ctx.in(), input_name, max,
        fmt::format("standard input is larger than your {} plan's maximum file size of {}",
                    account->Entitlement.Plan, humanBytes(max)));
    if (!created) return fail(created.error());
    spool.emplace(std::move(*created));
    // The spool's path takes the place of "-" where it stood, so the order of the -f options is
    // kept and the steps below treat it like any other file.
    std::replace(files.begin(), files.end(), std::string(kFromInput), spool->path());
  }
  // Files alone stream, and a folder among them sends its whole tree; a
  // message travels in one envelope, which holds files only.
  const bool streaming = !files.empty() && message.empty();
  StreamSources sources;
  if (streaming) {
    auto collected =
        collectSendSources(files, [&ctx](std::string_view line) { ctx.output().warning(line); });
    if (!collected) return fail(collected.error());
    sources = std::move(*collected);
  } else {
    // A path that cannot be examined is passed over here on purpose: validateFilesForSend below
    // examines it again and reports the error. This loop only gives a folder a message that says
    // how to send it.
    for (const auto& path : files) {
      if (auto info = statPath(path); info && info->is_dir) {
        return failf("{} is a directory, not a file; a folder is sent without -m", quote(path));
      }
    }
    sources = plainSources(files);
  }
  // On the streaming road these are the files found inside the folders as well, so the plan's file
  // size limit holds for each file of a tree and not just for those typed.
  std::vector<std::string> paths;
  for (const auto& source : sources.files) paths.push_back(source.path);
  if (auto st = validateFilesForSend(paths, *account); !st) return st;
  if (!message.empty() && !files.empty()) {
    if (auto st = checkEnvelopeFilesSize(files, message.size()); !st) return st;
  }

  auto budget = ctx.retryBudget(opts.retry_for);
  if (!budget) return fail(budget.error());
  ctx.retryWithin(*budget);
  // Files without a message stream, and a stream resumes when run again
  // (unless it was read from standard input, which is gone by then).
  if (!files.empty() && message.empty() && !spool) ctx.markResumable();
  // Drawn from the first relay call on, so a wait to try again shows too;
  // never under -json, whose records tell the same.
  ProgressLine line(ctx.err(), !ctx.output().json() && ProgressLine::wantedOn(ctx.err()));
  TransferProgress::Subscription shown(ctx.progress(), &line);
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
  // Has to come before the roads part, since both are given this identity. A refusal here ends the
  // command before anything is uploaded.
  if (auto st = checkAndPinKey(local, recipient, *recipient_identity, KeyUse::kRecipient,
                               trustPolicyOf(**config));
      !st)
    return st;

  if (streaming) {
    if (spool) {
      // Its saved state could never resume the upload once the copy of
      // standard input is gone: both go together.
      auto state_path = streamSendStatePath(local, sender->Name, recipient, sources);
      // A state path that cannot be worked out is ignored; it only means there is nothing more to
      // remove with the spool, and the upload goes on.
      if (state_path) spool->alsoRemove(*state_path);
    }
    auto sent = sendStreamFiles(ctx, relay, recipient, sources, opts.ttl_days, *account, *sender,
                                *recipient_identity, &line);
    // The counterpart of markResumable above, which is skipped for a spool: the user is told that
    // a second run starts over. Without a spool the error is returned as it came.
    if (!sent && spool) {
      return fail(sent.error().restate(
          sent.error().text() +
          "\nthe file was read from standard input, which is gone: running the command again "
          "starts a new send and cannot resume this one"));
    }
    return sent;
  }

  // Reads the files and builds the whole envelope before the relay is sent any of it. The lifetime
  // is handed over in hours, so -ttl 7 becomes 168.
  auto built =
      buildTransfer(TransferParties{sender->Name, sender->KeyID, sender->PrivateKey, recipient,
                                    recipient_identity->KeyID, recipient_identity->PublicKey},
                    message, files, std::chrono::hours(24) * opts.ttl_days);
  if (!built) return fail(built.error());

  SendTransferRequest req;
  req.Envelope = std::move(built->envelope);
  ctx.progress().startFile(
      files.empty() ? std::string("message") : fmt::format("message and {} file(s)", files.size()),
      0);
  // The lambda bounds the life of `envelope`: the piece ends as soon as SendTransfer returns,
  // whether it succeeded or not, and so before endFile closes the file it belongs to.
  auto resp = [&] {
    TransferProgress::Piece envelope(ctx.progress(), 0, -1, true);
    return SendTransfer(relay, req);
  }();
  ctx.progress().endFile();
  // Cleared before the result is examined, so that neither the receipt nor an error is written
  // onto a drawn progress line.
  line.clear();
  if (!resp) return fail(explainRefusal(resp.error(), RelayRequest::kSend));

  printReceipt(ctx.output(), *resp, sender->Name, recipient, files.size(), opts.ttl_days, *account);
  // Built only when asked for, because it reads every file again to compute its digest.
  if (ctx.output().json()) {
    auto record = envelopeRecord(*resp, sender->Name, recipient, recipient_identity->KeyID, files,
                                 opts.ttl_days);
    // The relay already holds the transfer at this point, so the error names its ID; otherwise the
    // failure would read as if nothing had been sent.
    if (!record)
      return wrapf(record.error(), "transfer {} sent; describe its files", resp->TransferID);
    ctx.output().record("result", *record);
  }
  return {};
}

// An empty name means the default identity; any other must be a valid name that this client holds.
// The checks go from the form of the name to ownership to activity, so the error names the first
// thing that is wrong.
Result<Identity> resolveSender(LocalState& local, const std::string& sender_name) {
  Identity identity;
  if (!sender_name.empty()) {
    if (auto st = validateVrelName(sender_name); !st) return wrapf(st.error(), "invalid sender");
    auto found = findLocalIdentity(local, sender_name);
    if (!found) return fail(found.error());
    // Two layers: the outer result fails when the lookup itself fails, the inner one is empty when
    // the lookup worked but found no such name.
    if (!*found) return failf("Vrel name {} is not owned by this client", quote(sender_name));
    identity = std::move(**found);
  } else {
    auto def = defaultIdentity(local);
    if (!def) return fail(def.error());
    identity = std::move(*def);
  }
  // Applies to both branches, so an inactive default identity is refused just like a named one.
  if (!identity.Active) {
    return failf("Vrel name {} is inactive under the current plan", quote(identity.Name));
  }
  return identity;
}

// Stops at the first path that fails. A file of exactly the plan's maximum size passes.
Status validateFilesForSend(const std::vector<std::string>& paths, const Account& account) {
  // Each path is checked exactly as it will be opened: a trimmed one could
  // name another file than the one sent.
  for (const std::string& path : paths) {
    if (trimSpace(path).empty()) return failf("empty file name supplied");
    auto info = statPath(path);
    // Also where a missing file of a streamed send is reported: collectSendSources passes on a
    // typed path it cannot examine without complaint.
    if (!info) return wrapf(info.error(), "file {}", quote(path));
    if (info->is_dir) return failf("{} is a directory, not a file", quote(path));
    if (info->size > account.Entitlement.MaxFileSizeBytes) {
      return failAs(ErrorCode::kPlanLimit,
                    "file {} is {}; your {} plan allows a maximum file size of {}", quote(path),
                    humanBytes(info->size), account.Entitlement.Plan,
                    humanBytes(account.Entitlement.MaxFileSizeBytes));
    }
  }
  return {};
}

// Keeps a running sum that starts at the message's length and returns at the first file that takes
// it past the limit. Files that fill the limit exactly pass beside an empty message, but a message
// of one byte tips them over.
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
