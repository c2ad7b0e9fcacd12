// RecordStore and BlobStore wrappers that fail chosen calls on demand, for
// tests of what the relay answers and leaves behind when storage breaks:
// a full disk (ENOSPC, as the disk or SQLite reports it) or a write that
// fails outright (EIO). Every call not told to fail goes to the wrapped
// store unchanged, so the real backends keep their real behaviour.
#pragma once

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "relay/store/blob_store.h"
#include "relay/store/record_store.h"

namespace vrel::testing {

// Either fault can be planned for any call, reads included; it only selects the errno in the error
// returned.
enum class Fault {
  kDiskFull,     // ENOSPC
  kWriteFailed,  // EIO
};

// Builds the error from a real errno value, so code that tells a full disk from other failures can
// be exercised without filling one.
inline Error faultError(Fault fault, std::string_view what) {
  return Error::fromErrno(fault == Fault::kDiskFull ? ENOSPC : EIO, what);
}

// Which calls fail next, and how often.
template <class Call>
class FaultPlan {
 public:
  // The next `times` calls of `call` fail with the fault (times < 0: every
  // call until heal()).
  void failNext(Call call, Fault fault, int times = 1) {
    // Planning again for the same call replaces what was left of the earlier plan; the counts do
    // not add up.
    std::lock_guard lk(mu_);
    planned_[call] = Planned{fault, times};
  }
  // Drops every plan but keeps the call counts, so calls() still covers the time before healing.
  void heal() {
    std::lock_guard lk(mu_);
    planned_.clear();
  }
  // How many calls of `call` were made (failed or not).
  int calls(Call call) {
    std::lock_guard lk(mu_);
    // A call never made gets an entry of 0 here, which is why this method is not const.
    return made_[call];
  }

  // Counts the call; runs `real` unless the call is planned to fail.
  template <class F>
  auto pass(Call call, std::string_view what, F&& real) -> decltype(real()) {
    // take() has released the lock by the time real() runs, so a callback inside the wrapped store
    // may call this wrapper again. On a planned fault real() is not run at all: the wrapped store
    // sees nothing and keeps its state.
    if (auto fault = take(call)) return fail(faultError(*fault, what));
    return real();
  }

 private:
  struct Planned {
    Fault Kind;
    // A positive number counts down to the plan's removal; a negative one is left alone, so the
    // plan lasts until heal() or a new failNext().
    int Remaining;
  };

  // Counts the call and uses up one planned fault under a single lock, so concurrent calls cannot
  // share one. After failNext(call, fault, 2) the first call leaves 1, the second reaches 0 and
  // erases the plan, and the third goes through.
  std::optional<Fault> take(Call call) {
    std::lock_guard lk(mu_);
    ++made_[call];
    auto it = planned_.find(call);
    if (it == planned_.end()) return std::nullopt;
    // Copied out first because erasing the entry below invalidates it.
    Fault fault = it->second.Kind;
    if (it->second.Remaining > 0 && --it->second.Remaining == 0) planned_.erase(it);
    return fault;
  }

  // Guards both maps; it is never held while the wrapped store runs.
  std::mutex mu_;
  std::map<Call, Planned> planned_;
  std::map<Call, int> made_;
};

// One value for each BlobStore method wrapped below, so each can be failed and counted on its own.
enum class BlobCall { kPut, kGet, kRemove, kForEach, kCheck };

// One object plays both parts: the relay uses it as its BlobStore, while the test plans faults on
// it through FaultPlan.
class FaultyBlobStore : public relay::BlobStore, public FaultPlan<BlobCall> {
 public:
  // Keeps a reference and owns nothing: the wrapped store must outlive this one. A test can read
  // the wrapped store directly to see what was left behind without using up faults or raising
  // counts.
  explicit FaultyBlobStore(relay::BlobStore& inner) : inner_(inner) {}

  Status put(std::string_view key, std::string_view data) override {
    // The lambda captures by reference, which is fine because pass() runs it, if at all, before
    // returning.
    return pass(BlobCall::kPut, "write blob", [&] { return inner_.put(key, data); });
  }
  Result<std::string> get(std::string_view key) override {
    return pass(BlobCall::kGet, "read blob", [&] { return inner_.get(key); });
  }
  Status remove(std::string_view key) override {
    // A planned fault leaves the blob in place, as a failed deletion would.
    return pass(BlobCall::kRemove, "remove blob", [&] { return inner_.remove(key); });
  }
  Status forEach(
      const std::function<void(const std::string& key, std::int64_t written_unix)>& each) override {
    // The fault strikes before the first blob is listed, so `each` is not called at all; a listing
    // that breaks off halfway cannot be planned here.
    return pass(BlobCall::kForEach, "list blobs", [&] { return inner_.forEach(each); });
  }
  Status check() override {
    return pass(BlobCall::kCheck, "check blobs", [&] { return inner_.check(); });
  }

 private:
  relay::BlobStore& inner_;
};

// Each override in FaultyRecordStore passes its own value. Methods that share an error text, such
// as the two account lookups, are still planned and counted apart.
enum class RecordCall {
  kCreateAccount,
  kAccountByCredential,
  kAccountByRowID,
  kUpdateAccountTerms,
  kSetUsage,
  kRegisterName,
  kFindName,
  kInsertEnvelope,
  kFindEnvelope,
  kListEnvelopes,
  kDeleteEnvelope,
  kStartStream,
  kFindStream,
  kPutPiece,
  kListPieces,
  kFindPiece,
  kCompleteStream,
  kListCompleteStreams,
  kDeleteStream,
  kDeleteExpired,
  kBlobReferenced,
  kRunSweep,
  kStoredBytes,
};

// Works like FaultyBlobStore, with a plan of its own: a test can let the blob write succeed and
// fail only the record that should point to it, or the reverse.
class FaultyRecordStore : public relay::RecordStore, public FaultPlan<RecordCall> {
 public:
  explicit FaultyRecordStore(relay::RecordStore& inner) : inner_(inner) {}

  // first_name is moved only when the call goes through. After a planned fault account, which the
  // store may fill in, is as the caller left it.
  Result<CreateOutcome> createAccount(relay::AccountRecord& account,
                                      relay::NameRecord first_name) override {
    return pass(RecordCall::kCreateAccount, "create account",
                [&] { return inner_.createAccount(account, std::move(first_name)); });
  }
  Result<std::optional<relay::AccountRecord>> accountByCredential(std::string_view hash) override {
    return pass(RecordCall::kAccountByCredential, "find account",
                [&] { return inner_.accountByCredential(hash); });
  }
  Result<std::optional<relay::AccountRecord>> accountByRowID(std::int64_t row_id) override {
    return pass(RecordCall::kAccountByRowID, "find account",
                [&] { return inner_.accountByRowID(row_id); });
  }
  Status updateAccountTerms(const relay::AccountRecord& account) override {
    return pass(RecordCall::kUpdateAccountTerms, "update account",
                [&] { return inner_.updateAccountTerms(account); });
  }
  Status setUsage(std::int64_t account_row, std::int64_t period, std::int64_t used_bytes) override {
    return pass(RecordCall::kSetUsage, "set usage",
                [&] { return inner_.setUsage(account_row, period, used_bytes); });
  }
  Result<RegisterOutcome> registerName(const relay::NameRecord& name,
                                       std::int64_t max_names) override {
    return pass(RecordCall::kRegisterName, "register name",
                [&] { return inner_.registerName(name, max_names); });
  }
  Result<std::optional<relay::NameRecord>> findName(std::string_view name_key) override {
    // A planned fault comes back as an error, not as an empty optional, so a broken lookup stays
    // distinct from one that succeeds without a record.
    return pass(RecordCall::kFindName, "find name", [&] { return inner_.findName(name_key); });
  }

  Result<InsertOutcome> insertEnvelope(const relay::EnvelopeRecord& envelope,
                                       const relay::UsageCharge& charge,
                                       std::int64_t& used_after) override {
    // On a planned fault neither the envelope nor the charge reaches the store, and used_after is
    // not written; callers must not read it after an error.
    return pass(RecordCall::kInsertEnvelope, "insert envelope",
                [&] { return inner_.insertEnvelope(envelope, charge, used_after); });
  }
  Result<std::optional<relay::EnvelopeRecord>> findEnvelope(std::string_view transfer_id) override {
    return pass(RecordCall::kFindEnvelope, "find envelope",
                [&] { return inner_.findEnvelope(transfer_id); });
  }
  Result<std::vector<relay::EnvelopeRecord>> listEnvelopes(std::string_view recipient_key,
                                                           std::int64_t now_unix) override {
    return pass(RecordCall::kListEnvelopes, "list envelopes",
                [&] { return inner_.listEnvelopes(recipient_key, now_unix); });
  }
  Result<std::optional<std::string>> deleteEnvelope(std::string_view transfer_id) override {
    return pass(RecordCall::kDeleteEnvelope, "delete envelope",
                [&] { return inner_.deleteEnvelope(transfer_id); });
  }

  Result<StartOutcome> startStream(relay::StreamRecord& stream,
                                   const StartLimits& limits) override {
    // stream is passed by reference for the store to update, and a planned fault leaves it
    // untouched.
    return pass(RecordCall::kStartStream, "start stream",
                [&] { return inner_.startStream(stream, limits); });
  }
  Result<std::optional<relay::StreamRecord>> findStream(std::string_view transfer_id) override {
    return pass(RecordCall::kFindStream, "find stream",
                [&] { return inner_.findStream(transfer_id); });
  }
  Result<PiecePut> putPiece(std::int64_t stream_row, const relay::PieceRecord& piece,
                            const relay::UsageCharge& charge, std::int64_t now_unix) override {
    // Piece and charge go down in one call, so a planned fault drops both together and cannot
    // leave usage charged without its piece.
    return pass(RecordCall::kPutPiece, "record piece",
                [&] { return inner_.putPiece(stream_row, piece, charge, now_unix); });
  }
  Result<std::vector<relay::PieceSummary>> listPieces(std::int64_t stream_row) override {
    return pass(RecordCall::kListPieces, "list pieces",
                [&] { return inner_.listPieces(stream_row); });
  }
  Result<std::optional<relay::PieceRecord>> findPiece(std::int64_t stream_row,
                                                      std::int64_t file_index,
                                                      std::int64_t chunk_number) override {
    return pass(RecordCall::kFindPiece, "find piece",
                [&] { return inner_.findPiece(stream_row, file_index, chunk_number); });
  }
  Result<Completion> completeStream(std::int64_t stream_row) override {
    // Failing here leaves the stream and the pieces recorded so far as they were in the wrapped
    // store.
    return pass(RecordCall::kCompleteStream, "complete stream",
                [&] { return inner_.completeStream(stream_row); });
  }
  Result<std::vector<relay::StreamRecord>> listCompleteStreams(std::string_view recipient_key,
                                                               std::int64_t now_unix) override {
    return pass(RecordCall::kListCompleteStreams, "list streams",
                [&] { return inner_.listCompleteStreams(recipient_key, now_unix); });
  }
  Result<std::vector<std::string>> deleteStream(std::int64_t stream_row) override {
    // The strings come from the wrapped store, so after a planned fault the caller has no list to
    // act on and the stream's records remain.
    return pass(RecordCall::kDeleteStream, "delete stream",
                [&] { return inner_.deleteStream(stream_row); });
  }

  Result<Expired> deleteExpired(std::int64_t now_unix, std::int64_t idle_before_unix,
                                int limit) override {
    return pass(RecordCall::kDeleteExpired, "delete expired",
                [&] { return inner_.deleteExpired(now_unix, idle_before_unix, limit); });
  }
  Result<bool> blobReferenced(std::string_view blob_key) override {
    // The error is separate from false: a failed check must not be read as "not referenced".
    return pass(RecordCall::kBlobReferenced, "find blob reference",
                [&] { return inner_.blobReferenced(blob_key); });
  }
  Result<bool> runSweep(Sweep which, const std::function<Status()>& sweep) override {
    // A planned fault means sweep is not called. Otherwise the wrapped store decides whether to
    // run it, and calls it makes through this wrapper are counted and can fail by their own plans.
    return pass(RecordCall::kRunSweep, "run sweep", [&] { return inner_.runSweep(which, sweep); });
  }
  Result<std::int64_t> storedBytes() override {
    return pass(RecordCall::kStoredBytes, "count stored bytes",
                [&] { return inner_.storedBytes(); });
  }

 private:
  // Not owned; it has to outlive the wrapper.
  relay::RecordStore& inner_;
};

}  // namespace vrel::testing
