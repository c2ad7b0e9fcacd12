/*
 * Checks and carries out client requests over two stores: records for accounts, names, transfers
 * and usage, blobs for envelope and piece bytes. Except for account creation and name lookup,
 * client operations pass a credential check that yields a Caller, whose plan and usage later
 * checks depend on. Writes store the blob first and then the record naming it; deletes drop the
 * record first, unless the disk is full. A stream is started, filled and completed by its sender,
 * then read and acknowledged by its recipient. Two sweeps clear what has expired or has no record.
 */
#include "relay/service/relay_service.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/quote.h"
#include "base/text.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "wire/plans.h"
#include "relay/store/disk_guard.h"
#include "relay/service/request_checks.h"
#include "wire/error_codes.h"
#include "wire/piece_codec.h"

namespace vrel::relay {

using wire::findPlan;
using wire::freePlan;
using wire::Plan;

namespace {

// Tested before hashing, so an oversized credential costs neither a hash nor a lookup. Those that
// createFreeAccount issues are far shorter: 32 bytes in base64url come to 43 characters, or 44
// with padding.
constexpr std::size_t kMaxCredentialLength = 256;

// These strings go out in responses; the stream record itself keeps a Complete flag, from which
// one of them is chosen.
constexpr char kStatusUploading[] = "uploading";
constexpr char kStatusComplete[] = "complete";

// Storage failures are logged in full and answered without detail.
std::unexpected<RelayError> internal(const Error& e) {
  fmt::print(stderr, "vrel-relay: {}\n", e.text());
  std::fflush(stderr);
  // A full disk is the relay's state, not a fault: the client may try again
  // once space is freed.
  if (isDiskFull(e)) {
    return refuse(507, wire::code::kInsufficientStorage,
                  "the relay is out of storage space; try again later");
  }
  return refuse(500, wire::code::kInternal, "internal relay error");
}

std::unexpected<RelayError> transferNotFound(const std::string& id) {
  return refuse(404, wire::code::kTransferNotFound, fmt::format("transfer {} was not found", id));
}

// Shares its code with transferNotFound and differs in status, 410 against 404, and in message, so
// a client acting on the code alone treats both alike.
std::unexpected<RelayError> transferExpired(const std::string& id) {
  return refuse(410, wire::code::kTransferNotFound, fmt::format("transfer {} has expired", id));
}

// The end itself counts as expired: an account valid through second 1000 is refused from now ==
// 1000 on. An empty ValidThrough, as free accounts have, means no end.
bool isExpiredAccount(const AccountRecord& a, std::int64_t now) {
  if (a.ValidThrough.empty()) return false;
  auto t = parseRFC3339(a.ValidThrough);
  // An unreadable end of validity fails closed.
  return !t || *t <= now;
}

// Folds ascending numbers into closed ranges: 0, 1, 2, 5, 6 gives {0,2} and {5,6}, because 2 + 1
// is not 5 and so a new run opens. The input must be ascending and without duplicates, as a
// repeated number would open a run of its own. Empty input gives no runs.
std::vector<ChunkRange> compactRuns(const std::vector<std::int64_t>& sorted) {
  std::vector<ChunkRange> runs;
  for (std::int64_t n : sorted) {
    if (!runs.empty() && runs.back().Last + 1 == n) {
      runs.back().Last = n;
    } else {
      runs.push_back({n, n});
    }
  }
  return runs;
}

// The pointer refers into s.Files, so it holds only while that record lives and its file list is
// unchanged. Null means that no file has this ID.
const StreamFileRecord* findFile(const StreamRecord& s, const std::string& file_id) {
  for (const auto& f : s.Files) {
    if (f.FileID == file_id) return &f;
  }
  return nullptr;
}

}  // namespace

// Usage is counted in fixed spans of kYearSeconds from the start of validity, not in calendar
// years. Integer division drops the unfinished span: two and a half spans after valid_from, the
// result is valid_from + 2 * kYearSeconds. A clock at or before valid_from gives valid_from, which
// keeps negative values out of the division.
std::int64_t usagePeriodStart(std::int64_t valid_from, std::int64_t now) {
  if (now <= valid_from) return valid_from;
  return valid_from + ((now - valid_from) / kYearSeconds) * kYearSeconds;
}

// What a checked credential yields: the account row and the figures derived from it at one clock
// reading. AccountPlan is not null once authenticate has succeeded. Used is a snapshot taken
// before the operation writes anything, good for an early refusal, while the store decides on the
// limit when it books the charge.
struct RelayService::Caller {
  AccountRecord Account;
  const Plan* AccountPlan = nullptr;
  std::int64_t Period = 0;
  std::int64_t Used = 0;  // volume used in Period
};

RelayService::RelayService(RecordStore& records, BlobStore& blobs, Clock clock, RelayLimits limits)
    : records_(records), blobs_(blobs), clock_(std::move(clock)), limits_(limits) {
  // An empty clock falls back to system time in whole Unix seconds, the unit that the expiry and
  // usage period sums work in.
  if (!clock_) clock_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

// ---- helpers

Answer<RelayService::Caller> RelayService::authenticate(const std::string& credential,
                                                        bool allow_expired) {
  // Empty, oversized and unknown credentials draw the same 401 answer, so it does not tell which
  // test failed.
  if (credential.empty() || credential.size() > kMaxCredentialLength) {
    return refuse(401, wire::code::kUnauthorized, "account credential is not valid");
  }
  Digest256 d = sha256Of(credential);
  // The account record holds a hash, not the credential, so the lookup goes by the lower-case hex
  // SHA-256 that createFreeAccount writes. Both places must keep the same form, or existing
  // accounts would no longer be found.
  auto account = records_.accountByCredential(hexLower(d.data(), d.size()));
  // Two layers: the outer result tells whether the lookup worked, the inner one whether a row
  // exists. A storage failure thus becomes 500 or 507 and is not mistaken for a bad credential.
  if (!account) return internal(account.error());
  if (!*account) return refuse(401, wire::code::kUnauthorized, "account credential is not valid");
  Caller c;
  c.Account = std::move(**account);
  c.AccountPlan = findPlan(c.Account.PlanKey);
  // A plan key that the table lacks is bad stored data, not a client's mistake, hence an internal
  // error. Operations behind this check can then use AccountPlan without testing it.
  if (c.AccountPlan == nullptr)
    return internal(Error("account has unknown plan " + quote(c.Account.PlanKey)));
  std::int64_t now = clock_();
  // Tested before expiry and whatever allow_expired says, so a disabled account cannot read even
  // its status.
  if (c.Account.Disabled)
    return refuse(403, wire::code::kAccountDisabled, "this Vrel account is disabled");
  if (!allow_expired && isExpiredAccount(c.Account, now)) {
    return refuse(403, wire::code::kAccountExpired, "this Vrel account's subscription has expired");
  }
  // If ValidFrom does not parse, the stored period start serves as the anchor, so that there is
  // still a defined period to charge.
  std::int64_t valid_from = parseRFC3339(c.Account.ValidFrom).value_or(c.Account.UsagePeriod);
  c.Period = usagePeriodStart(valid_from, now);
  // UsedBytes belongs to the period recorded beside it. Once time has moved into a later period
  // the stored figure is stale and use counts from 0 again: 700 MiB used in the first period weigh
  // nothing in the second.
  c.Used = c.Account.UsagePeriod == c.Period ? c.Account.UsedBytes : 0;
  return c;
}

// Gives the refusals of authenticate and drops the Caller. Success holds for that moment only; the
// operations authenticate again through withCaller.
Answer<void> RelayService::checkCredential(const std::string& credential) {
  auto caller = authenticate(credential);
  if (!caller) return std::unexpected(caller.error());
  return {};
}

// Runs the body only after authentication and passes a refusal through unchanged. The result type
// is the body's own Answer, so the lambdas have to spell theirs out: they return values, refusals
// and forwarded errors, from which no single type could be deduced. The Caller is a local here, so
// a body must not keep a reference to it.
template <class Body>
auto RelayService::withCaller(const std::string& credential, Body&& body, bool allow_expired)
    -> decltype(body(std::declval<const Caller&>())) {
  auto caller = authenticate(credential, allow_expired);
  if (!caller) return std::unexpected(caller.error());
  return body(*caller);
}

// An absent name gives 404 and another account's name 403. Unlike a transfer, a name's existence
// is not hidden, since findVrelName answers without a credential.
Answer<NameRecord> RelayService::ownedName(const Caller& caller, const std::string& name) {
  if (auto ok = checkName(name, "Vrel name"); !ok) return std::unexpected(ok.error());
  auto found = records_.findName(nameKey(name));
  if (!found) return internal(found.error());
  if (!*found)
    return refuse(404, wire::code::kVrelNameNotFound,
                  fmt::format("Vrel name {} was not found", quote(name)));
  if ((*found)->AccountRowID != caller.Account.RowID) {
    return refuse(403, wire::code::kForbidden,
                  fmt::format("Vrel name {} does not belong to this account", quote(name)));
  }
  return std::move(**found);
}

// Confirms that the sender name is the caller's, then returns the recipient's record, whoever owns
// it. An unknown sender is turned from 404 into 403: with the not-found code left in place, a
// client could take it for a missing recipient.
Answer<NameRecord> RelayService::routeRecipient(const Caller& caller, const std::string& sender,
                                                const std::string& recipient) {
  auto owned = ownedName(caller, sender);
  if (!owned) {
    if (owned.error().Code == wire::code::kVrelNameNotFound) {
      return refuse(
          403, wire::code::kForbidden,
          fmt::format("sender Vrel name {} does not belong to this account", quote(sender)));
    }
    return std::unexpected(owned.error());
  }
  auto found = records_.findName(nameKey(recipient));
  if (!found) return internal(found.error());
  if (!*found) {
    return refuse(404, wire::code::kVrelNameNotFound,
                  fmt::format("Vrel name {} was not found", quote(recipient)));
  }
  return std::move(**found);
}

// Serves both sides of a stream: party picks the account field that has to match the caller.
// Through it the recipient cannot add pieces and the sender cannot read them, unless both names
// belong to one account.
Answer<StreamRecord> RelayService::streamOf(const Caller& caller, const std::string& transfer_id,
                                            std::int64_t StreamRecord::*party) {
  if (!isStreamTransferID(transfer_id)) return badRequest("invalid streaming transfer ID");
  auto found = records_.findStream(transfer_id);
  if (!found) return internal(found.error());
  // Someone else's transfer is reported exactly like a missing one.
  if (!*found || (**found).*party != caller.Account.RowID) return transferNotFound(transfer_id);
  // Comes after the ownership test, so that 410 goes to a party of the transfer and others see
  // 404. It also covers the time between expiry and the sweep that deletes the row.
  if ((*found)->ExpiresUnix <= clock_()) return transferExpired(transfer_id);
  return std::move(**found);
}

Answer<StreamRecord> RelayService::senderStream(const Caller& caller,
                                                const std::string& transfer_id) {
  return streamOf(caller, transfer_id, &StreamRecord::SenderAccount);
}

Answer<StreamRecord> RelayService::recipientStream(const Caller& caller,
                                                   const std::string& transfer_id) {
  return streamOf(caller, transfer_id, &StreamRecord::RecipientAccount);
}

// Puts account, period, bytes and yearly limit together, so that the store can weigh and book the
// charge in the same call that writes the record. The period is the one authenticate computed,
// which may be later than the one stored with the account.
UsageCharge RelayService::chargeFor(const Caller& caller, std::int64_t bytes) const {
  return UsageCharge{caller.Account.RowID, caller.Period, bytes,
                     caller.AccountPlan->AnnualTransferBytes};
}

// Works out period and usage as authenticate does, with its own clock reading. It has no way to
// refuse, so an unknown plan shows the free limits instead of an error. An expired account still
// gets its plan's limits, with Active false.
AccountEntitlement RelayService::entitlementOf(const AccountRecord& account) const {
  const Plan* plan = findPlan(account.PlanKey);
  if (plan == nullptr) plan = &freePlan();
  std::int64_t now = clock_();
  std::int64_t valid_from = parseRFC3339(account.ValidFrom).value_or(account.UsagePeriod);
  std::int64_t period = usagePeriodStart(valid_from, now);
  AccountEntitlement e;
  e.AccountID = account.AccountID;
  e.Plan = std::string(plan->Name);
  e.ValidFrom = account.ValidFrom;
  e.ValidThrough = account.ValidThrough;
  e.MaxVrelNames = plan->MaxVrelNames;
  e.MaxFileSizeBytes = plan->MaxFileSizeBytes;
  e.AnnualTransferBytes = plan->AnnualTransferBytes;
  e.TransferUsedBytes = account.UsagePeriod == period ? account.UsedBytes : 0;
  e.NetworkClass = std::string(plan->NetworkClass);
  e.Active = !account.Disabled && !isExpiredAccount(account, now);
  return e;
}

// Returns nothing, so that callers whose answer is already settled go on whether or not the
// removal worked.
void RelayService::discardBlob(const std::string& key) {
  // A blob that cannot be removed now is found again by the orphan sweep.
  if (auto st = blobs_.remove(key); !st) {
    fmt::print(stderr, "vrel-relay: remove blob: {}\n", st.error().text());
  }
}

// ---- accounts and names

Answer<CreateFreeAccountResponse> RelayService::createFreeAccount(
    const CreateFreeAccountRequest& req) {
  // Both checks come before random bytes are drawn or a record is written, so refused input leaves
  // nothing behind.
  if (auto ok = checkName(req.VrelName, "Vrel name"); !ok) return std::unexpected(ok.error());
  if (auto ok = checkPublicKey(req.PublicKey, req.KeyID); !ok) return std::unexpected(ok.error());
  // The credential is 256 random bits in base64url. It leaves in the response while the record
  // gets its hash, so the relay cannot tell a client its credential a second time.
  auto secret = randomBytes(32);
  if (!secret) return internal(secret.error());
  // 12 bytes fill whole base64 groups, so the account ID is "acct_" and 16 characters, without
  // padding.
  auto id_bytes = randomBytes(12);
  if (!id_bytes) return internal(id_bytes.error());
  std::string credential = encodeBase64URL(secret->data(), secret->size());
  std::int64_t now = clock_();
  std::string now_text = formatRFC3339UTC(static_cast<std::time_t>(now));

  AccountRecord account;
  account.AccountID = "acct_" + encodeBase64URL(id_bytes->data(), id_bytes->size());
  Digest256 d = sha256Of(credential);
  account.CredentialHash = hexLower(d.data(), d.size());
  account.PlanKey = std::string(freePlan().Key);
  account.CreatedAt = now_text;
  account.ValidFrom = now_text;
  account.ValidThrough = "";  // Free accounts do not expire
  // The first period starts with the account. ValidFrom names the same second, so usagePeriodStart
  // gives this value back until a whole period has passed.
  account.UsagePeriod = now;
  // The account has no row yet, hence 0 as its row ID. createAccount gets both records in one call
  // and reports a taken name as an outcome, not as an error.
  NameRecord name{0, req.VrelName, req.PublicKey, req.KeyID, now_text};

  auto outcome = records_.createAccount(account, name);
  if (!outcome) return internal(outcome.error());
  if (*outcome == RecordStore::CreateOutcome::kNameTaken) {
    return refuse(409, wire::code::kVrelNameTaken,
                  fmt::format("Vrel name {} is already taken", quote(req.VrelName)));
  }
  CreateFreeAccountResponse resp;
  resp.AccountCredential = credential;
  resp.Entitlement = entitlementOf(account);
  resp.Identity = PublicIdentity{name.Name, name.PublicKey, name.KeyID, name.CreatedAt, true};
  return resp;
}

// Repeating a registration succeeds as the first one did, through kAlreadyYours. The plan's name
// limit is handed to the store and judged there, so this code does not count names in one call and
// insert in another.
Answer<RegisterVrelNameResponse> RelayService::registerVrelName(
    const RegisterVrelNameRequest& req) {
  return withCaller(
      req.AccountCredential, [&](const Caller& caller) -> Answer<RegisterVrelNameResponse> {
        if (auto ok = checkName(req.VrelName, "Vrel name"); !ok) return std::unexpected(ok.error());
        if (auto ok = checkPublicKey(req.PublicKey, req.KeyID); !ok)
          return std::unexpected(ok.error());
        std::string now_text = formatRFC3339UTC(static_cast<std::time_t>(clock_()));
        NameRecord name{caller.Account.RowID, req.VrelName, req.PublicKey, req.KeyID, now_text};
        auto outcome = records_.registerName(name, caller.AccountPlan->MaxVrelNames);
        if (!outcome) return internal(outcome.error());
        switch (*outcome) {
          case RecordStore::RegisterOutcome::kTaken:
            return refuse(409, wire::code::kVrelNameTaken,
                          fmt::format("Vrel name {} is already taken", quote(req.VrelName)));
          case RecordStore::RegisterOutcome::kLimit:
            return refuse(403, wire::code::kVrelNameLimit,
                          fmt::format("the {} plan allows {} active Vrel names",
                                      caller.AccountPlan->Name, caller.AccountPlan->MaxVrelNames));
          case RecordStore::RegisterOutcome::kAlreadyYours: {
            // Answers with the stored record, since its spelling, key and creation time may differ
            // from those just sent. If the row has vanished meanwhile, name keeps the request's
            // values.
            auto stored = records_.findName(nameKey(req.VrelName));
            if (!stored) return internal(stored.error());
            if (*stored) name = std::move(**stored);
            break;
          }
          case RecordStore::RegisterOutcome::kRegistered:
            break;
        }
        RegisterVrelNameResponse resp;
        resp.Identity = PublicIdentity{name.Name, name.PublicKey, name.KeyID, name.CreatedAt, true};
        return resp;
      });
}

// Takes no credential. The answer carries the name, its key, the key ID and the creation time; the
// account behind the name is left out.
Answer<PublicIdentity> RelayService::findVrelName(const std::string& name) {
  if (auto ok = checkName(name, "Vrel name"); !ok) return std::unexpected(ok.error());
  auto found = records_.findName(nameKey(name));
  if (!found) return internal(found.error());
  if (!*found)
    return refuse(404, wire::code::kVrelNameNotFound,
                  fmt::format("Vrel name {} was not found", quote(name)));
  const NameRecord& n = **found;
  return PublicIdentity{n.Name, n.PublicKey, n.KeyID, n.CreatedAt, true};
}

Answer<AccountEntitlement> RelayService::accountStatus(const AccountStatusRequest& req) {
  // An expired account may still see its status, so that it can renew.
  return withCaller(
      req.AccountCredential,
      [&](const Caller& caller) -> Answer<AccountEntitlement> {
        return entitlementOf(caller.Account);
      },
      /*allow_expired=*/true);
}

// ---- envelope transfers

Answer<SendTransferResponse> RelayService::sendTransfer(const SendTransferRequest& req) {
  // The checks, the recipient lookup and the early refusals come first, then the blob, then the
  // record. A failure in the early steps therefore has nothing to undo, and a transfer that can be
  // found already has its body stored.
  return withCaller(
      req.AccountCredential, [&](const Caller& caller) -> Answer<SendTransferResponse> {
        const TransferEnvelope& env = req.Envelope;
        std::int64_t now = clock_();

        // Gives the expiry in Unix seconds, which the record keeps beside the text form, so that
        // later expiry tests are plain comparisons.
        auto expires = checkEnvelope(env, now, limits_.MaxLifetimeSeconds, limits_.MaxFiles);
        if (!expires) return std::unexpected(expires.error());
        auto recipient = routeRecipient(caller, env.Sender, env.Recipient);
        if (!recipient) return std::unexpected(recipient.error());

        // The file size limit is that of the sender's plan; the recipient's plan plays no part.
        auto size_bytes = checkEnvelopePayloads(env, caller.AccountPlan->MaxFileSizeBytes);
        if (!size_bytes) return std::unexpected(size_bytes.error());

        std::string body = encodeJSON(env);
        // Volume is charged by the length of the encoded JSON as stored, while SizeBytes comes
        // from checkEnvelopePayloads, so the two figures in the record are not interchangeable.
        auto stored = static_cast<std::int64_t>(body.size());
        std::int64_t limit = caller.AccountPlan->AnnualTransferBytes;
        // Spares a blob write when the allowance is plainly used up. An exact fit passes: with 100
        // bytes left, 100 are accepted and 101 refused. Other requests may raise the usage before
        // the insert, so insertEnvelope gets the charge too and can still answer kOverLimit.
        if (caller.Used + stored > limit) {
          return refuse(403, wire::code::kAnnualTransferLimit,
                        "the account's annual transfer allowance has been reached");
        }
        // Likewise an early answer only: two sends of one ID can both pass here, and kExists from
        // insertEnvelope then settles it.
        auto existing = records_.findEnvelope(env.TransferID);
        if (!existing) return internal(existing.error());
        if (*existing) return refuse(409, wire::code::kConflict, "transfer ID is already in use");

        auto key = newBlobKey();
        if (!key) return internal(key.error());
        // The blob goes in before the record. If the process stops between the two, a blob without
        // a record remains, which sweepOrphanBlobs can find; the other order would leave a record
        // whose body is missing.
        if (auto st = blobs_.put(*key, body); !st)
          return internal(st.error().wrap("store envelope"));

        EnvelopeRecord rec;
        rec.TransferID = env.TransferID;
        rec.SenderAccount = caller.Account.RowID;
        rec.RecipientAccount = recipient->AccountRowID;
        // Kept in nameKey form because listing, reading and deleting work with the nameKey of the
        // name asked for, not with its spelling.
        rec.RecipientKey = nameKey(env.Recipient);
        rec.Type = env.Type;
        rec.Sender = env.Sender;
        rec.Recipient = env.Recipient;
        rec.CreatedAt = env.CreatedAt;
        rec.ExpiresAt = env.ExpiresAt;
        rec.ExpiresUnix = *expires;
        rec.AcceptedAt = formatRFC3339UTC(static_cast<std::time_t>(now));
        rec.FileCount = static_cast<std::int64_t>(env.Files.size());
        rec.SizeBytes = *size_bytes;
        rec.HasMessage = env.Message.has_value();
        rec.StoredBytes = stored;
        rec.BlobKey = *key;

        std::int64_t used_after = 0;
        auto outcome = records_.insertEnvelope(rec, chargeFor(caller, stored), used_after);
        // Without kStored no record was kept to name the new blob, so it is dropped before the
        // refusal is chosen.
        if (!outcome || *outcome != RecordStore::InsertOutcome::kStored) discardBlob(*key);
        if (!outcome) return internal(outcome.error());
        if (*outcome == RecordStore::InsertOutcome::kExists) {
          return refuse(409, wire::code::kConflict, "transfer ID is already in use");
        }
        if (*outcome == RecordStore::InsertOutcome::kOverLimit) {
          return refuse(403, wire::code::kAnnualTransferLimit,
                        "the account's annual transfer allowance has been reached");
        }
        SendTransferResponse resp;
        resp.TransferID = env.TransferID;
        resp.AcceptedAt = rec.AcceptedAt;
        resp.ExpiresAt = env.ExpiresAt;
        resp.StoredBytes = stored;
        resp.AnnualTransferUsedBytes = used_after;
        // used_after is set by insertEnvelope. The floor of 0 keeps the remainder from going
        // negative should usage ever stand above the limit.
        resp.AnnualTransferRemainingBytes = std::max<std::int64_t>(0, limit - used_after);
        return resp;
      });
}

Answer<std::vector<TransferSummary>> RelayService::listTransfers(const ListTransfersRequest& req) {
  return withCaller(
      req.AccountCredential, [&](const Caller& caller) -> Answer<std::vector<TransferSummary>> {
        // listEnvelopes is given a name key and no account, so this check is what confines a
        // caller to its own names. A name without transfers gives an empty list, not an error.
        auto name = ownedName(caller, req.VrelName);
        if (!name) return std::unexpected(name.error());
        auto rows = records_.listEnvelopes(nameKey(req.VrelName), clock_());
        if (!rows) return internal(rows.error());
        std::vector<TransferSummary> out;
        out.reserve(rows->size());
        for (const auto& r : *rows) {
          out.push_back(TransferSummary{r.TransferID, r.Type, r.Sender, r.Recipient, r.CreatedAt,
                                        r.ExpiresAt, r.FileCount, r.SizeBytes, r.HasMessage});
        }
        return out;
      });
}

// Returns the JSON text that sendTransfer stored, without decoding it on the way.
Answer<std::string> RelayService::getTransfer(const GetTransferRequest& req) {
  return withCaller(req.AccountCredential, [&](const Caller& caller) -> Answer<std::string> {
    auto name = ownedName(caller, req.VrelName);
    if (!name) return std::unexpected(name.error());
    if (!isEnvelopeTransferID(req.TransferID)) return badRequest("invalid transfer ID");
    auto found = records_.findEnvelope(req.TransferID);
    if (!found) return internal(found.error());
    // Both tests are needed. The key ties the transfer to the name asked for, so a caller with
    // several names must give the right one; the account is the one that owned the name at
    // sending, so a name that changed hands would not open older transfers to its new owner.
    if (!*found || (*found)->RecipientKey != nameKey(req.VrelName) ||
        (*found)->RecipientAccount != caller.Account.RowID) {
      return transferNotFound(req.TransferID);
    }
    if ((*found)->ExpiresUnix <= clock_()) return transferExpired(req.TransferID);
    auto body = blobs_.get((*found)->BlobKey);
    if (!body) {
      // Deleted between the lookup and the read?
      auto again = records_.findEnvelope(req.TransferID);
      // A row that is gone means that another request or a sweep got in between, hence 404. If the
      // row is still there, or this second lookup fails, the missing body is the relay's problem
      // and is logged.
      if (again && !*again) return transferNotFound(req.TransferID);
      return internal(body.error().wrap("read envelope " + req.TransferID));
    }
    return std::move(*body);
  });
}

Answer<DeleteTransferResponse> RelayService::deleteTransfer(const DeleteTransferRequest& req) {
  return withCaller(req.AccountCredential,
                    [&](const Caller& caller) -> Answer<DeleteTransferResponse> {
                      auto name = ownedName(caller, req.VrelName);
                      if (!name) return std::unexpected(name.error());
                      if (!isEnvelopeTransferID(req.TransferID))
                        return badRequest("invalid transfer ID");
                      auto found = records_.findEnvelope(req.TransferID);
                      if (!found) return internal(found.error());
                      // The same ownership tests as in getTransfer but no expiry test, so an
                      // expired transfer that the sweep has not reached can still be deleted.
                      if (!*found || (*found)->RecipientKey != nameKey(req.VrelName) ||
                          (*found)->RecipientAccount != caller.Account.RowID) {
                        return transferNotFound(req.TransferID);
                      }
                      // Gives the blob key of the deleted row, or none if another delete came
                      // first. The row normally goes before the blob, so that no record points at
                      // a missing body.
                      auto key = records_.deleteEnvelope(req.TransferID);
                      if (!key && isDiskFull(key.error())) {
                        // The recipient wants it gone either way: free its blob first, which
                        // gives SQLite room for the delete, and try again.
                        discardBlob((*found)->BlobKey);
                        // The hook is optional, hence the test. It runs after the blob is dropped
                        // and before the single retry; a second failure is answered as a storage
                        // error.
                        if (free_room_) free_room_();
                        key = records_.deleteEnvelope(req.TransferID);
                      }
                      if (!key) return internal(key.error());
                      if (!*key) return transferNotFound(req.TransferID);
                      // After the full-disk path this names a blob that is already dropped.
                      // discardBlob does no more than log a failure, so the answer is still
                      // "deleted".
                      discardBlob(**key);
                      return DeleteTransferResponse{req.TransferID, "deleted"};
                    });
}

// ---- streaming transfers

Answer<StreamStartResponse> RelayService::startStream(const StreamStartRequest& req) {
  return withCaller(
      req.AccountCredential, [&](const Caller& caller) -> Answer<StreamStartResponse> {
        std::int64_t now = clock_();

        auto checked = checkStreamStart(req, limits_.MaxFiles, limits_.MaxChunkSize);
        if (!checked) return std::unexpected(checked.error());

        StreamStartRequest manifest_record = req;
        // The manifest is stored, and the credential must not be stored with it. The encoded text
        // is also what a later resume is compared with, so fields that vary between repeats of one
        // start must stay out of it.
        manifest_record.AccountCredential.clear();
        std::string manifest = encodeJSON(manifest_record);

        // A repeated start of the same transfer by its sender resumes it.
        auto resume = [&](const StreamRecord& existing) -> Answer<StreamStartResponse> {
          // Comes first, so that another account learns that the ID is taken and nothing about the
          // manifest or the expiry.
          if (existing.SenderAccount != caller.Account.RowID) {
            return refuse(409, wire::code::kConflict, "streaming transfer ID is already in use");
          }
          // An upload begun unsigned (by an older sender) and resumed by
          // one that signs keeps its unsigned record.
          auto unsigned_form = [&] {
            StreamStartRequest r = manifest_record;
            r.ManifestSignature.clear();
            return encodeJSON(r);
          };
          // Manifests are compared as text. The second form works one way: a stored unsigned
          // manifest accepts the signed version of the same request, but a stored signed one
          // refuses an unsigned request. It is encoded only if the first comparison fails.
          if (existing.Manifest != manifest && existing.Manifest != unsigned_form()) {
            return refuse(409, wire::code::kConflict,
                          "streaming transfer was started with a different manifest");
          }
          if (existing.ExpiresUnix <= now) return transferExpired(req.TransferID);
          // The flag after the status is true for a resume and false for a first start. The window
          // and the binary setting are the current ones and may differ from those in the first
          // answer.
          return StreamStartResponse{req.TransferID,
                                     existing.Complete ? kStatusComplete : kStatusUploading, true,
                                     offeredWindow(), limits_.BinaryPieces};
        };
        // Looked up ahead of the remaining checks, so that a resume is not refused for something
        // that changed since the first start, such as an allowance used up by the pieces already
        // sent.
        auto existing = records_.findStream(req.TransferID);
        if (!existing) return internal(existing.error());
        if (*existing) return resume(**existing);

        if (auto ok = checkExpiry(checked->ExpiresUnix, now, limits_.MaxLifetimeSeconds); !ok) {
          return std::unexpected(ok.error());
        }
        auto recipient = routeRecipient(caller, req.Sender, req.Recipient);
        if (!recipient) return std::unexpected(recipient.error());
        if (auto ok = checkStreamFileSizes(req, caller.AccountPlan->MaxFileSizeBytes); !ok) {
          return std::unexpected(ok.error());
        }
        // Refuses only when the allowance is already gone; the pieces to come are not weighed here
        // but charged one by one in storeChunk. A transfer of empty files passes, although the
        // record charge below can still stop it.
        if (caller.Used >= caller.AccountPlan->AnnualTransferBytes && checked->OriginalBytes > 0) {
          return refuse(403, wire::code::kAnnualTransferLimit,
                        "the account's annual transfer allowance has been reached");
        }

        StreamRecord rec;
        rec.TransferID = req.TransferID;
        rec.SenderAccount = caller.Account.RowID;
        rec.RecipientAccount = recipient->AccountRowID;
        rec.RecipientKey = nameKey(req.Recipient);
        rec.Sender = req.Sender;
        rec.CreatedAt = req.CreatedAt;
        rec.ExpiresAt = req.ExpiresAt;
        rec.ExpiresUnix = checked->ExpiresUnix;
        rec.Manifest = manifest;
        // Has to come before Files is moved into the record, which leaves nothing here to count.
        rec.FileCount = static_cast<std::int64_t>(checked->Files.size());
        rec.OriginalBytes = checked->OriginalBytes;
        rec.ProgressUnix = now;
        rec.Files = std::move(checked->Files);
        // The records a stream leaves cost space like its pieces: they are
        // charged to the sender's volume, and its unfinished streams are
        // bounded, so that empty starts cannot fill the disk for free.
        const bool free_plan = caller.AccountPlan == &freePlan();
        // A manifest of 2,000 bytes with 3 files, at a RecordBytesPerFile of 500, is charged 2,000
        // + 3 * 500 = 3,500 bytes. The two bounds after the charge depend on the plan; free_plan
        // compares addresses, so findPlan and freePlan must give the same object for the free
        // plan.
        RecordStore::StartLimits start_limits{
            chargeFor(caller, static_cast<std::int64_t>(manifest.size()) +
                                  rec.FileCount * limits_.RecordBytesPerFile),
            free_plan ? limits_.FreeOpenStreams : limits_.PaidOpenStreams,
            free_plan ? limits_.FreeOpenFiles : limits_.PaidOpenFiles};
        auto outcome = records_.startStream(rec, start_limits);
        if (!outcome) return internal(outcome.error());
        if (*outcome == RecordStore::StartOutcome::kExists) return resume(rec);
        if (*outcome == RecordStore::StartOutcome::kOverLimit) {
          return refuse(403, wire::code::kAnnualTransferLimit,
                        "the account's annual transfer allowance has been reached");
        }
        if (*outcome == RecordStore::StartOutcome::kTooManyOpen) {
          return refuse(429, wire::code::kRateLimited,
                        "too many unfinished streaming uploads; finish them or let them expire "
                        "first");
        }
        // A delivered ID stays refused, so a late repeat of a start does not open the same
        // transfer anew.
        if (*outcome == RecordStore::StartOutcome::kDelivered) {
          return refuse(409, wire::code::kConflict,
                        fmt::format("streaming transfer {} was already delivered", req.TransferID));
        }
        return StreamStartResponse{req.TransferID, kStatusUploading, false, offeredWindow(),
                                   limits_.BinaryPieces};
      });
}

// Takes the cipher text from the request itself. The two-argument form is for bytes held
// elsewhere; it reads them in place, so the span must stay valid until the call returns.
Answer<StreamChunkResponse> RelayService::storeChunk(const StreamChunkRequest& req) {
  return storeChunk(req, req.Chunk.Payload.CipherText);
}

Answer<StreamChunkResponse> RelayService::storeChunk(const StreamChunkRequest& req,
                                                     std::span<const std::uint8_t> cipher_text) {
  return withCaller(
      req.AccountCredential, [&](const Caller& caller) -> Answer<StreamChunkResponse> {
        const StreamChunk& chunk = req.Chunk;
        // The tests narrow step by step: the request's form, the caller's right to the stream, the
        // stream's state, the file, and last the piece against its file. checkPiece gets
        // cipher_text because the bytes need not be in the request.
        if (auto ok = checkStreamChunkRequest(req); !ok) return std::unexpected(ok.error());

        auto stream = senderStream(caller, req.TransferID);
        if (!stream) return std::unexpected(stream.error());
        // Saves a blob write for a finished stream. completeStream may still run after this test,
        // so putPiece can answer kComplete as well.
        if (stream->Complete)
          return refuse(409, wire::code::kConflict, "streaming transfer is already complete");
        const StreamFileRecord* file = findFile(*stream, chunk.FileID);
        if (file == nullptr)
          return badRequest(
              fmt::format("file {} is not part of this transfer", quote(chunk.FileID)));
        if (auto ok = checkPiece(chunk, cipher_text, *file); !ok) return std::unexpected(ok.error());

        // Each upload gets a key of its own, so a piece sent again does not overwrite the earlier
        // blob, which stays until the record names the new one.
        auto key = newBlobKey();
        if (!key) return internal(key.error());
        std::string_view data(reinterpret_cast<const char*>(cipher_text.data()),
                              cipher_text.size());
        if (auto st = blobs_.put(*key, data); !st) return internal(st.error().wrap("store piece"));
        PieceRecord piece;
        piece.FileIndex = file->Index;
        piece.ChunkNumber = chunk.ChunkNumber;
        piece.Compression = chunk.Payload.Compression;
        piece.Encryption = chunk.Payload.Encryption;
        piece.OriginalSize = chunk.Payload.OriginalSize;
        piece.StoredSize = chunk.Payload.StoredSize;
        piece.Nonce = chunk.Payload.Nonce;
        piece.BlobKey = *key;
        // The length of the bytes received is what is charged and echoed. The record keeps the
        // size given in the request, which readChunk later holds against the blob.
        auto stored_size = static_cast<std::int64_t>(cipher_text.size());
        auto put =
            records_.putPiece(stream->RowID, piece, chargeFor(caller, stored_size), clock_());
        if (!put || put->Outcome != RecordStore::PieceOutcome::kStored) discardBlob(*key);
        if (!put) return internal(put.error());
        switch (put->Outcome) {
          // The stream was there a moment ago in senderStream, so it has been removed since, by a
          // sweep for instance.
          case RecordStore::PieceOutcome::kGone:
            return transferNotFound(req.TransferID);
          case RecordStore::PieceOutcome::kComplete:
            return refuse(409, wire::code::kConflict, "streaming transfer is already complete");
          case RecordStore::PieceOutcome::kOverLimit:
            return refuse(403, wire::code::kAnnualTransferLimit,
                          "the account's annual transfer allowance has been reached");
          case RecordStore::PieceOutcome::kStored:
            break;
        }
        // Filled when this upload replaced an earlier copy of the piece. The old blob goes last:
        // dropped before putPiece, it would be lost even if the new piece were then refused.
        if (!put->ReplacedBlobKey.empty()) discardBlob(put->ReplacedBlobKey);
        return StreamChunkResponse{req.TransferID, chunk.FileID, chunk.ChunkNumber, stored_size};
      });
}

Answer<StreamStatusResponse> RelayService::streamStatus(const StreamStatusRequest& req) {
  return withCaller(req.AccountCredential,
                    [&](const Caller& caller) -> Answer<StreamStatusResponse> {
                      auto stream = senderStream(caller, req.TransferID);
                      if (!stream) return std::unexpected(stream.error());
                      auto pieces = records_.listPieces(stream->RowID);
                      if (!pieces) return internal(pieces.error());
                      StreamStatusResponse resp;
                      resp.TransferID = stream->TransferID;
                      resp.Status = stream->Complete ? kStatusComplete : kStatusUploading;
                      for (const auto& f : stream->Files) {
                        StreamFileStatus st;
                        st.FileID = f.FileID;
                        st.ChunkCount = f.ChunkCount;
                        std::vector<std::int64_t> numbers;
                        // The pieces of all files come from one query and are sorted out here, so
                        // the work grows with files times pieces.
                        for (const auto& p : *pieces) {
                          if (p.FileIndex != f.Index) continue;
                          numbers.push_back(p.ChunkNumber);
                          st.ReceivedBytes += p.StoredSize;
                        }
                        st.ReceivedChunks = static_cast<std::int64_t>(numbers.size());
                        // With pieces 0, 1 and 3 of 4 received, ReceivedChunks is 3 and the ranges
                        // are {0,1} and {3,3}, which shows the sender that 2 is missing. A file
                        // without pieces is still listed, with no ranges.
                        st.ReceivedRanges = compactRuns(numbers);  // pieces come sorted by number
                        resp.Files.push_back(std::move(st));
                      }
                      return resp;
                    });
}

Answer<StreamCompleteResponse> RelayService::completeStream(const StreamCompleteRequest& req) {
  return withCaller(
      req.AccountCredential, [&](const Caller& caller) -> Answer<StreamCompleteResponse> {
        auto stream = senderStream(caller, req.TransferID);
        if (!stream) return std::unexpected(stream.error());
        // The store decides whether pieces are missing; this code translates its outcome.
        // Completing a stream twice succeeds both times, so a client that lost the first answer
        // can ask again.
        auto done = records_.completeStream(stream->RowID);
        if (!done) return internal(done.error());
        switch (done->Outcome) {
          case RecordStore::CompleteOutcome::kGone:
            return transferNotFound(req.TransferID);
          case RecordStore::CompleteOutcome::kIncomplete:
            return refuse(409, wire::code::kStreamIncomplete,
                          fmt::format("file {} is missing {} pieces", quote(done->MissingFileID),
                                      done->MissingPieces));
          case RecordStore::CompleteOutcome::kCompleted:
          case RecordStore::CompleteOutcome::kAlreadyComplete:
            break;
        }
        return StreamCompleteResponse{stream->TransferID, kStatusComplete, done->StoredBytes,
                                      stream->OriginalBytes};
      });
}

// No head is passed, so data ends up with the cipher text alone. The bytes are then copied into
// the response, which for a moment keeps the piece in memory twice; getChunkBinary reads straight
// into the body.
Answer<StreamChunkGetResponse> RelayService::getChunk(const StreamChunkGetRequest& req) {
  std::string data;
  auto resp = readChunk(req, data);
  if (!resp) return resp;
  // One block copy (a character iterator range is copied byte by byte).
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  resp->Payload.CipherText.assign(bytes, bytes + data.size());
  return resp;
}

// The head must stand before the piece, yet its fields are known only after the record lookup
// inside readChunk, hence the callback. The body is cleared because readChunk adds to what is
// there. After a refusal it may hold a head or part of a piece and is not a usable answer.
Answer<void> RelayService::getChunkBinary(const StreamChunkGetRequest& req, std::string& body) {
  body.clear();
  auto resp = readChunk(req, body, [](const StreamChunkGetResponse& head, std::string& out) {
    wire::appendBinaryPieceHead(head, out);
  });
  if (!resp) return std::unexpected(resp.error());
  return {};
}

// Serves both download forms. The checks and record lookups come before data is touched; then
// head, if given, writes its part and the blob is added behind it.
Answer<StreamChunkGetResponse> RelayService::readChunk(
    const StreamChunkGetRequest& req, std::string& data,
    const std::function<void(const StreamChunkGetResponse&, std::string&)>& head) {
  return withCaller(
      req.AccountCredential, [&](const Caller& caller) -> Answer<StreamChunkGetResponse> {
        if (auto ok = checkStreamFileID(req.TransferID, req.FileID); !ok)
          return std::unexpected(ok.error());
        auto stream = recipientStream(caller, req.TransferID);
        if (!stream) return std::unexpected(stream.error());
        if (!stream->Complete)
          return refuse(409, wire::code::kNotComplete, "streaming transfer is not complete yet");
        const StreamFileRecord* file = findFile(*stream, req.FileID);
        if (file == nullptr)
          return badRequest(fmt::format("file {} is not part of this transfer", quote(req.FileID)));
        // Pieces are numbered from 0: with 4 pieces, 3 is the last and 4 is refused. A file
        // without pieces refuses every number.
        if (req.ChunkNumber < 0 || req.ChunkNumber >= file->ChunkCount) {
          return badRequest(fmt::format("piece {} is beyond the {} pieces of file {}",
                                        req.ChunkNumber, file->ChunkCount, quote(req.FileID)));
        }
        // Tells a transfer that ended from a real loss. If the stream's row is gone by now, it was
        // acknowledged or swept and 404 is right; if it is still there, or the lookup fails, the
        // relay lacks a piece it recorded as complete, and e is logged.
        auto gone_or_internal = [&](const Error& e) -> std::unexpected<RelayError> {
          auto again = records_.findStream(req.TransferID);
          if (again && !*again) return transferNotFound(req.TransferID);
          return internal(e);
        };
        auto piece = records_.findPiece(stream->RowID, file->Index, req.ChunkNumber);
        if (!piece) return internal(piece.error());
        if (!*piece)
          return gone_or_internal(
              Error(fmt::format("piece {} of {} is missing", req.ChunkNumber, req.FileID)));
        StreamChunkGetResponse resp;
        resp.TransferID = stream->TransferID;
        resp.FileID = file->FileID;
        resp.ChunkNumber = req.ChunkNumber;
        resp.Payload.Compression = (*piece)->Compression;
        resp.Payload.Encryption = (*piece)->Encryption;
        resp.Payload.OriginalSize = (*piece)->OriginalSize;
        resp.Payload.StoredSize = (*piece)->StoredSize;
        resp.Payload.Nonce = (*piece)->Nonce;
        if (head) head(resp, data);
        // Marks where the piece begins, because head may already have written to data. With a head
        // of 60 bytes and a piece of 1,000 the size goes from 60 to 1,060, and the test below sees
        // 1,000.
        const std::size_t start = data.size();
        if (auto st = blobs_.getInto((*piece)->BlobKey, data); !st) {
          return gone_or_internal(st.error().wrap("read piece"));
        }
        // Stops a cut or overlong blob from going out as a whole piece. Lengths alone are
        // compared, not contents.
        if (static_cast<std::int64_t>(data.size() - start) != (*piece)->StoredSize) {
          return internal(
              Error(fmt::format("piece {} of {} has {} bytes on disk, {} recorded", req.ChunkNumber,
                                req.FileID, data.size() - start, (*piece)->StoredSize)));
        }
        return resp;
      });
}

Answer<StreamTransferGetResponse> RelayService::getStream(const StreamTransferGetRequest& req) {
  return withCaller(
      req.AccountCredential, [&](const Caller& caller) -> Answer<StreamTransferGetResponse> {
        auto stream = recipientStream(caller, req.TransferID);
        if (!stream) return std::unexpected(stream.error());
        if (!stream->Complete)
          return refuse(409, wire::code::kNotComplete, "streaming transfer is not complete yet");
        // The manifest stored at the start supplies the keys, files and signatures. The byte
        // totals come from the record instead, as the stored total depends on the pieces that came
        // later.
        StreamStartRequest m;
        if (auto st = decodeJSON(stream->Manifest, m); !st) {
          return internal(st.error().wrap("decode manifest of " + stream->TransferID));
        }
        StreamTransferGetResponse resp;
        resp.TransferID = m.TransferID;
        resp.Version = m.Version;
        resp.Sender = m.Sender;
        resp.Recipient = m.Recipient;
        resp.SenderKeyID = m.SenderKeyID;
        resp.RecipientKeyID = m.RecipientKeyID;
        resp.WrappedTransferKey = m.WrappedTransferKey;
        resp.OriginalBytes = stream->OriginalBytes;
        resp.StoredBytes = stream->StoredBytes;
        resp.CreatedAt = m.CreatedAt;
        resp.ExpiresAt = m.ExpiresAt;
        resp.Files = std::move(m.Files);
        resp.ManifestSignature = std::move(m.ManifestSignature);
        // Taken from the relay's current settings and not from the manifest, since they govern the
        // download about to happen.
        resp.PieceWindow = offeredWindow();
        resp.BinaryPieces = limits_.BinaryPieces;
        resp.Directories = std::move(m.Directories);
        resp.TreeSignature = std::move(m.TreeSignature);
        return resp;
      });
}

// Ends a transfer by deleting its records and then its blobs. An unfinished stream is refused, or
// a recipient could remove an upload still under way. Once the row is gone, a second
// acknowledgement gets 404.
Answer<StreamAckResponse> RelayService::ackStream(const StreamAckRequest& req) {
  return withCaller(req.AccountCredential, [&](const Caller& caller) -> Answer<StreamAckResponse> {
    auto stream = recipientStream(caller, req.TransferID);
    if (!stream) return std::unexpected(stream.error());
    if (!stream->Complete)
      return refuse(409, wire::code::kNotComplete, "streaming transfer is not complete yet");
    auto keys = records_.deleteStream(stream->RowID);
    if (!keys && isDiskFull(keys.error())) {
      // As for deletes: the pieces go first, making room for the record.
      if (auto pieces = records_.listPieces(stream->RowID); pieces) {
        for (const auto& p : *pieces) {
          // The blob key is fetched piece by piece. One that cannot be looked up is skipped, since
          // this pass only has to make room.
          auto found = records_.findPiece(stream->RowID, p.FileIndex, p.ChunkNumber);
          if (found && *found) discardBlob((*found)->BlobKey);
        }
      }
      if (free_room_) free_room_();
      keys = records_.deleteStream(stream->RowID);
    }
    if (!keys) return internal(keys.error());
    // deleteStream hands back the blob keys of what it deleted. After the full-disk path they may
    // name blobs already dropped, which costs at most a log line.
    for (const auto& key : *keys) discardBlob(key);
    return StreamAckResponse{stream->TransferID, "acknowledged"};
  });
}

Answer<std::vector<StreamListItem>> RelayService::listStreams(const StreamListRequest& req) {
  return withCaller(req.AccountCredential,
                    [&](const Caller& caller) -> Answer<std::vector<StreamListItem>> {
                      // As in listTransfers, the listing goes by name key, so ownership has to be
                      // settled first.
                      auto name = ownedName(caller, req.VrelName);
                      if (!name) return std::unexpected(name.error());
                      auto rows = records_.listCompleteStreams(nameKey(req.VrelName), clock_());
                      if (!rows) return internal(rows.error());
                      std::vector<StreamListItem> out;
                      out.reserve(rows->size());
                      for (const auto& r : *rows) {
                        out.push_back(StreamListItem{r.TransferID, r.Sender, "file", r.FileCount,
                                                     r.OriginalBytes, r.CreatedAt, r.ExpiresAt});
                      }
                      return out;
                    });
}

// ---- housekeeping

Status RelayService::health() {
  // The name need not exist: a lookup that finds nothing still shows that the records answer. The
  // blob store is tried only if the records passed, so one failure is reported at a time.
  if (auto found = records_.findName(nameKey("health-check")); !found)
    return fail(found.error().wrap("records"));
  if (auto st = blobs_.check(); !st) return fail(st.error().wrap("blobs"));
  return {};
}

Result<std::int64_t> RelayService::sweepExpired() {
  std::int64_t total = 0;
  // Relays sharing the records take turns; one that finds another sweeping skips.
  auto ran = records_.runSweep(RecordStore::Sweep::kExpired, [&]() -> Status {
    // Works in rounds, each with a new clock reading, and stops at the first that deletes nothing.
    // The cap ends the run even if there is more to delete each time; the next sweep takes up the
    // rest.
    for (int round = 0; round < 10000; ++round) {
      std::int64_t now = clock_();
      // Passes two cutoffs, the present for expiry and an earlier moment for idle uploads: at now
      // = 10,000 with an idle limit of 3,600 seconds, the second is 6,400.
      auto expired = records_.deleteExpired(now, now - limits_.IdleUploadSeconds, 200);
      if (!expired) return fail(expired.error().wrap("sweep expired transfers"));
      // The records are gone by now, so stopping partway leaves blobs without records, which the
      // orphan sweep can find.
      for (const auto& key : expired->BlobKeys) discardBlob(key);
      total += expired->Deleted;
      if (expired->Deleted == 0) break;
    }
    return {};
  });
  // A skipped sweep is no error and returns 0. After a failed round the caller gets the error and
  // no count, although earlier rounds have already deleted their share.
  if (!ran) return fail(ran.error());
  return total;
}

// Removes blobs that no record names. The minimum age matters because sendTransfer and storeChunk
// write the blob before its record: a young blob without a record may belong to a request still
// running. min_age_seconds must be longer than such a request can take between the two steps.
Result<std::int64_t> RelayService::sweepOrphanBlobs(std::int64_t min_age_seconds) {
  std::int64_t removed = 0;
  auto ran = records_.runSweep(RecordStore::Sweep::kOrphanBlobs, [&]() -> Status {
    // Blob ages come from the blob store, so they are measured on the wall clock.
    auto wall_now = static_cast<std::int64_t>(std::time(nullptr));
    // Keys are gathered first and judged after the walk, so that nothing is removed while forEach
    // is going through the store.
    std::vector<std::string> candidates;
    auto listed = blobs_.forEach([&](const std::string& key, std::int64_t written) {
      // At a minimum age of 3,600 seconds, a blob written 3,600 seconds ago is a candidate and one
      // of 3,599 is not.
      if (wall_now - written >= min_age_seconds) candidates.push_back(key);
    });
    if (!listed) return fail(listed.error().wrap("sweep orphan blobs"));
    for (const auto& key : candidates) {
      auto referenced = records_.blobReferenced(key);
      // If it cannot be told whether a blob is in use, the sweep stops and leaves it in place.
      if (!referenced) return fail(referenced.error().wrap("sweep orphan blobs"));
      if (*referenced) continue;
      // Not through discardBlob, which would log a failure and go on: here it ends the sweep and
      // reaches the caller.
      if (auto st = blobs_.remove(key); !st) return fail(st.error().wrap("sweep orphan blobs"));
      ++removed;
    }
    return {};
  });
  if (!ran) return fail(ran.error());
  return removed;
}

}  // namespace vrel::relay
