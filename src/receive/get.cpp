#include "receive/get.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/progress_line.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "context/command_context.h"
#include "context/relay_refusals.h"
#include "receive/download_path.h"
#include "receive/leftovers.h"
#include "receive/list.h"
#include "receive/receive_options.h"
#include "receive/received_transfers.h"
#include "receive/stream_receive.h"
#include "receive/transfer_key.h"
#include "transfer/envelope.h"
#include "transfer/sealing.h"
#include "wire/transfers.h"

namespace vrel {
namespace {

constexpr mode_t kReceivedFileMode = 0600;
constexpr mode_t kDownloadDirMode = 0700;
// Another process may take each chosen name before we create it; give up
// after this many lost races rather than loop forever.
constexpr int kMaxCreateAttempts = 100;

TransferOutcome failedOutcome(std::string id, std::string kind, std::string from,
                              const Error& err) {
  TransferOutcome o;
  o.transfer.transfer_id = std::move(id);
  o.transfer.kind = std::move(kind);
  o.transfer.from = std::move(from);
  o.reason = std::string(failureReason(err).reason);
  o.error = err.text();
  return o;
}

}  // namespace

Status runGet(CommandContext& ctx, const std::vector<std::string>& args_in) {
  auto opts = parseReceiveOptions(args_in, kNameOption | kOutputOption | kRetryOption);
  if (!opts) return fail(opts.error());
  const std::vector<std::string>& args = opts->rest;
  if (args.size() > 1) return failAs(ErrorCode::kUsage, "usage: vrel get [transfer-id]");
  Output& out = ctx.output();
  if (opts->output == "-") {
    if (args.empty()) {
      return failAs(ErrorCode::kUsage, "-o - takes the ID of one transfer: vrel get ID -o -");
    }
    if (out.json()) {
      return failAs(ErrorCode::kUsage,
                    "-o - and -json both want standard output; save the file with -o DIR");
    }
    if (ctx.outIsTerminal()) {
      return failf(
          "-o - writes the received file to standard output, which is a terminal; redirect it to "
          "a file or a program");
    }
    // A reader that goes away must end in an error that leaves the
    // transfer on the relay, not in a silent death.
    ::signal(SIGPIPE, SIG_IGN);
    ctx.setFilesToOutput(true);
  } else if (opts->output) {
    ctx.setDownloadDir(*opts->output);
  }

  auto account = loadAccount(ctx.local());
  if (!account) return fail(account.error());
  auto identity = receivingIdentity(ctx.local(), opts->name);
  if (!identity) return fail(identity.error());
  auto budget = ctx.retryBudget(opts->retry_for);
  if (!budget) return fail(budget.error());
  ctx.retryWithin(*budget);
  // Drawn from the first relay call on, so a wait to try again shows too;
  // never under -json, whose records tell the same.
  ProgressLine line(ctx.err(), !out.json() && ProgressLine::wantedOn(ctx.err()));
  TransferProgress::Subscription shown(ctx.progress(), &line);
  auto client = ctx.relay(account->AccountCredential);
  if (!client) return fail(client.error());
  const Relay& relay = *client;

  // What earlier runs left in the download directory: files written aside
  // by a run that ended before placing them go first; partial files of
  // transfers the relay no longer has, once the relay has answered.
  std::string download_dir;
  if (args.size() == 1 && trimSpace(args[0]).empty()) {
    return failAs(ErrorCode::kUsage, "transfer ID is required");
  }
  if (auto dir = ctx.downloadDir(); dir && !ctx.filesToOutput()) {
    download_dir = *dir;
    removeStaleTempFiles(download_dir, static_cast<std::int64_t>(std::time(nullptr)));
  }

  GetResult result;
  if (args.size() == 1) {
    const std::string id(trimSpace(args[0]));
    TransferOutcome one;
    Status st;
    if (wire::hasStreamTransferPrefix(id)) {
      st = getStreamTransfer(ctx, relay, id, *account, *identity, &line, &one.transfer);
    } else {
      st = getOneTransfer(ctx, relay, id, *account, *identity, &one.transfer);
    }
    if (!st) return st;
    if (!download_dir.empty()) {
      line.clear();
      sweepGoneTransfers(relay, download_dir, {id}, ctx.err());
    }
    one.retrieved = true;
    result.retrieved = result.total = 1;
    result.transfers.push_back(std::move(one));
    out.record("result", result);
    return {};
  }

  // What was waiting is still waiting when this run stops, streamed files
  // where they stopped.
  ctx.markResumable();
  ListTransfersRequest req;
  req.VrelName = identity->Name;
  auto envelopes = ListTransfers(relay, req);
  if (!envelopes) return fail(explainRefusal(envelopes.error(), RelayRequest::kReceive));
  auto streams = ListStreamTransfers(relay, req);
  if (!streams) return wrapf(streams.error(), "list streaming transfers");
  line.clear();
  if (!download_dir.empty()) {
    std::set<std::string> waiting;
    for (const auto& t : *streams) waiting.insert(t.TransferID);
    sweepGoneTransfers(relay, download_dir, waiting, ctx.err());
  }

  if (envelopes->empty() && streams->empty()) {
    out.print("No waiting transfers.\n");
    out.record("result", result);
    return {};
  }
  std::size_t retrieved = 0;
  // Retries that ran out on one transfer ran out for the command.
  bool gave_up = false;
  for (const auto& t : *envelopes) {
    TransferOutcome o;
    if (auto st = getOneTransfer(ctx, relay, t.TransferID, *account, *identity, &o.transfer); !st) {
      gave_up = gave_up || st.error().has(ErrorCode::kGaveUp);
      out.print("Could not retrieve {}: {}\n", displayText(t.TransferID), st.error().text());
      o = failedOutcome(t.TransferID, "envelope", t.Sender, st.error());
    } else {
      o.retrieved = true;
      ++retrieved;
    }
    result.transfers.push_back(std::move(o));
  }
  for (const auto& t : *streams) {
    TransferOutcome o;
    if (auto st =
            getStreamTransfer(ctx, relay, t.TransferID, *account, *identity, &line, &o.transfer);
        !st) {
      gave_up = gave_up || st.error().has(ErrorCode::kGaveUp);
      line.clear();
      out.print("ERROR retrieving {}: {}\n", displayText(t.TransferID), st.error().text());
      o = failedOutcome(t.TransferID, "stream", t.Sender, st.error());
    } else {
      o.retrieved = true;
      ++retrieved;
    }
    result.transfers.push_back(std::move(o));
  }
  const std::size_t total = envelopes->size() + streams->size();
  out.print("\nRetrieved {} of {} waiting transfer(s).\n", retrieved, total);
  result.retrieved = static_cast<std::int64_t>(retrieved);
  result.total = static_cast<std::int64_t>(total);
  out.record("result", result);
  // Each failure was reported above; the exit status tells scripts.
  if (retrieved < total) {
    Error err(fmt::format("{} of {} waiting transfer(s) could not be retrieved", total - retrieved,
                          total),
              ErrorCode::kPartial);
    return fail(gave_up ? err.mark(ErrorCode::kGaveUp) : err);
  }
  return {};
}

// The account's credential comes bound in `client`.
Status getOneTransfer(CommandContext& ctx, const Relay& client, const std::string& transfer_id,
                      const Account&, const Identity& identity, ReceivedRecord* received) {
  // With the file going to standard output, the report and the message go
  // to standard error (the output sink sends its lines there).
  const bool to_output = ctx.filesToOutput();
  Output& out = ctx.output();
  const bool out_is_terminal = to_output ? ctx.errIsTerminal() : ctx.outIsTerminal();
  if (transfer_id.empty()) return failAs(ErrorCode::kUsage, "transfer ID is required");

  // One already received is not shown or saved again, whatever the relay
  // serves under its ID.
  auto replay = forgetIfReceived(ctx.local(), client, transfer_id, identity.Name, false, ctx.err());
  if (!replay) return fail(replay.error());
  if (*replay) return {};

  GetTransferRequest req;
  req.VrelName = identity.Name;
  req.TransferID = transfer_id;
  ctx.progress().startFile(transfer_id, 0);
  auto fetched = [&] {
    TransferProgress::Piece envelope(ctx.progress(), 0, -1, false);
    return GetTransfer(client, req);
  }();
  ctx.progress().endFile();
  if (!fetched) return fail(explainRefusal(fetched.error(), RelayRequest::kReceive));
  // Opened in place: each payload's ciphertext is used up as it is restored.
  TransferEnvelope& envelope = *fetched;

  if (auto st = validateTransferEnvelope(envelope); !st) return st;
  {
    // The ID that counts is the one the sender sealed the transfer under,
    // whatever was asked for.
    auto again =
        forgetIfReceived(ctx.local(), client, envelope.TransferID, identity.Name, true, ctx.err());
    if (!again) return fail(again.error());
    if (*again) return {};
  }
  {
    // Every payload is restored in memory: a claim beyond what a sender may
    // put in an envelope, the message included, is refused before anything
    // is allocated or inflated for it.
    std::int64_t total = 0;
    auto within = [&](const SealedPayload& payload) {
      if (payload.OriginalSize < 0) return true;  // refused as invalid when restored
      return payload.OriginalSize <= wire::kMaxEnvelopeFileBytes &&
             (total += payload.OriginalSize) <= wire::kMaxEnvelopeFileBytes;
    };
    bool fits = !envelope.Message || within(*envelope.Message);
    for (const TransferFile& file : envelope.Files) fits = fits && within(file.Payload);
    if (!fits) {
      return failf("transfer {} is larger than a transfer with a message may be",
                   displayText(envelope.TransferID));
    }
  }
  if (!envelope.WrappedTransferKey) return failf("transfer contains no wrapped transfer key");
  if (to_output && envelope.Files.size() != 1) {
    return failf("transfer {} holds {} files; -o - takes a transfer with exactly one",
                 displayText(envelope.TransferID), envelope.Files.size());
  }

  auto config = ctx.config();
  if (!config) return fail(config.error());
  auto opened =
      openTransferKey(client, ctx.local(), trustPolicyOf(**config), envelope, identity, out);
  if (!opened) return fail(opened.error());
  const Bytes& key = opened->key;
  const std::string& aad = opened->aad;

  PayloadOpener opener;
  out.print("Receiving transfer {}\nFrom: {}\n", displayText(envelope.TransferID),
            displayText(envelope.Sender));
  ReceivedRecord got{envelope.TransferID, "envelope", envelope.Sender, std::nullopt, {}};

  if (envelope.Message) {
    // The size is the sender's word; a negative one would lift the bound on
    // decompression.
    if (envelope.Message->OriginalSize < 0) return failf("decrypt message: invalid message size");
    auto message = opener.open(*envelope.Message, key, aad);
    if (!message) return wrapf(message.error(), "decrypt message");
    const std::string_view text(reinterpret_cast<const char*>(message->data()), message->size());
    // The sender's escape sequences must not reach the terminal; elsewhere
    // the message goes out exactly as sent, for scripts.
    out.print("\nMessage:\n{}\n", out_is_terminal ? terminalText(text) : std::string(text));
    // What reached the output is the message's only copy: it must be there
    // before the relay forgets the transfer.
    if (auto st = out.flushed("print message"); !st) return st;
    got.message.emplace(text);
  }

  if (to_output) {
    TransferFile& file = envelope.Files.front();
    if (file.FileName.empty()) return failf("transfer contains a file with no name");
    auto name = reduceFileName(file.FileName);
    if (!name) return failf("transfer contains an invalid file name");
    if (file.Payload.OriginalSize < 0) {
      return failf("restore file {}: transfer contains a file with an invalid size", quote(*name));
    }
    out.print("\nFiles:\n");
    auto content = opener.open(file.Payload, key, aad);
    if (!content) return wrapf(content.error(), "restore file {}", quote(*name));
    if (auto st = out.writeData(*content); !st) return wrapf(st.error(), "write {}", quote(*name));
    if (auto st = out.finishData(); !st) return wrapf(st.error(), "write {}", quote(*name));
    out.print("  {} (standard output)\n", displayText(*name));
  } else if (!envelope.Files.empty()) {
    auto dir = ctx.downloadDir();
    if (!dir) return fail(dir.error());
    const std::string& download_dir = *dir;
    if (auto st = mkdirAll(download_dir, kDownloadDirMode); !st) {
      return wrapf(st.error(), "create download directory");
    }
    out.print("\nFiles:\n");
    // All or nothing: every file is restored and written aside before the
    // first gets its name, so a failure places none and a retry never
    // leaves a second copy of the earlier ones.
    std::vector<StagedTransferFile> staged;
    staged.reserve(envelope.Files.size());
    for (TransferFile& file : envelope.Files) {
      auto one = stageTransferFile(opener, key, aad, download_dir, file);
      if (!one) return fail(one.error());
      staged.push_back(std::move(*one));
      // The ciphertext was used up; its memory goes now, not at the end.
      file.Payload.CipherText = {};
    }
    std::vector<std::string> placed;
    for (StagedTransferFile& file : staged) {
      auto path = placeTransferFile(file, download_dir);
      if (!path) {
        for (const std::string& p : placed) (void)removeFile(p);
        return fail(path.error());
      }
      placed.push_back(std::move(*path));
    }
    for (std::size_t i = 0; i < placed.size(); ++i) {
      out.print("  {}\n", displayText(placed[i]));
      got.files.push_back(
          {envelope.Files[i].FileName, placed[i], envelope.Files[i].Payload.OriginalSize});
    }
  }
  // The message's only copy, under -json: out before the relay forgets it.
  if (out.json()) {
    out.record("transfer", got);
    if (auto st = out.flushed("write transfer record"); !st) return st;
  }
  if (received != nullptr) *received = got;

  // Recorded before the relay forgets it: a relay that serves it again
  // finds it known.
  if (auto st = recordReceivedTransfer(ctx.local(), envelope.TransferID, false,
                                       static_cast<std::int64_t>(std::time(nullptr)));
      !st) {
    out.warning(fmt::format("warning: {}\n", st.error().text()));
  }
  DeleteTransferRequest del;
  del.VrelName = identity.Name;
  del.TransferID = envelope.TransferID;
  if (auto st = DeleteTransfer(client, del); !st) {
    return wrapf(st.error(), "transfer retrieved but relay deletion failed");
  }
  out.print("\nTransfer complete.\n");
  return {};
}

Result<StagedTransferFile> stageTransferFile(PayloadOpener& opener, const Bytes& key,
                                             std::string_view aad, const std::string& download_dir,
                                             TransferFile& file) {
  if (file.FileName.empty()) return failf("transfer contains a file with no name");
  auto name = reduceFileName(file.FileName);
  if (!name) return failf("transfer contains an invalid file name");
  // The size is the sender's word; a negative one would lift the bound on
  // decompression.
  if (file.Payload.OriginalSize < 0) {
    return failf("restore file {}: transfer contains a file with an invalid size", quote(*name));
  }
  auto content = opener.open(file.Payload, key, aad);
  if (!content) return wrapf(content.error(), "restore file {}", quote(*name));
  const std::string_view data(reinterpret_cast<const char*>(content->data()), content->size());
  auto staged = StagedFile::write(download_dir, data, kReceivedFileMode);
  if (!staged) return wrapf(staged.error(), "write file {}", quote(joinPath(download_dir, *name)));
  return StagedTransferFile{std::move(*name), std::move(*staged)};
}

Result<std::string> placeTransferFile(StagedTransferFile& staged, const std::string& download_dir) {
  for (int attempt = 0;; ++attempt) {
    auto path = uniqueDownloadPath(download_dir, staged.name);
    if (!path) return fail(path.error());
    // A name taken since the check is never replaced: the next one is tried.
    auto st = staged.file.place(*path);
    if (st) return *path;
    if (st.error().errnoValue() != EEXIST || attempt + 1 >= kMaxCreateAttempts) {
      return wrapf(st.error(), "write file {}", quote(*path));
    }
  }
}

Result<std::string> saveTransferFile(PayloadOpener& opener, const Bytes& key, std::string_view aad,
                                     const std::string& download_dir, TransferFile& file) {
  auto staged = stageTransferFile(opener, key, aad, download_dir, file);
  if (!staged) return fail(staged.error());
  return placeTransferFile(*staged, download_dir);
}

}  // namespace vrel
