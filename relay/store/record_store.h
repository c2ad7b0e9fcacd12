// What the relay keeps about accounts, names and transfers, behind one
// small interface so that the handlers never see the database.
//
// Every operation that checks a rule and then writes (a name against the
// account's limit, a charge against the yearly allowance, a piece against
// the state of its stream) does both atomically inside the backend, so
// concurrent requests cannot overrun a limit or race a completion.
// Blob contents live in the BlobStore; records hold only their keys.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vrel::relay {

struct AccountRecord {
  std::int64_t RowID = 0;
  std::string AccountID;       // public identifier
  std::string CredentialHash;  // lower-case hex SHA-256 of the credential
  std::string PlanKey;
  std::string CreatedAt;
  std::string ValidFrom;
  std::string ValidThrough;  // empty: no expiry
  bool Disabled = false;
  std::int64_t UsagePeriod = 0;  // start (Unix seconds) of the year UsedBytes counts
  std::int64_t UsedBytes = 0;
};

struct NameRecord {
  std::int64_t AccountRowID = 0;
  std::string Name;  // spelling as registered
  Bytes PublicKey;
  std::string KeyID;
  std::string CreatedAt;
};

// Volume charged to an account together with a write. The write is refused
// when the account's usage in Period plus Bytes would exceed Limit; usage
// recorded for an earlier period counts as zero.
struct UsageCharge {
  std::int64_t AccountRowID = 0;
  std::int64_t Period = 0;
  std::int64_t Bytes = 0;
  std::int64_t Limit = 0;
};

struct EnvelopeRecord {
  std::string TransferID;
  std::int64_t SenderAccount = 0;
  std::int64_t RecipientAccount = 0;
  std::string RecipientKey;  // nameKey of Recipient
  std::string Type;
  std::string Sender;
  std::string Recipient;
  std::string CreatedAt;
  std::string ExpiresAt;
  std::int64_t ExpiresUnix = 0;
  std::string AcceptedAt;
  std::int64_t FileCount = 0;
  std::int64_t SizeBytes = 0;
  bool HasMessage = false;
  std::int64_t StoredBytes = 0;
  std::string BlobKey;
};

struct StreamFileRecord {
  std::int64_t Index = 0;  // position in the manifest
  std::string FileID;
  std::int64_t OriginalSize = 0;
  std::int64_t ChunkSize = 0;
  std::int64_t ChunkCount = 0;
};

struct StreamRecord {
  std::int64_t RowID = 0;
  std::string TransferID;
  std::int64_t SenderAccount = 0;
  std::int64_t RecipientAccount = 0;
  std::string RecipientKey;
  std::string Sender;
  std::string CreatedAt;
  std::string ExpiresAt;
  std::int64_t ExpiresUnix = 0;
  std::string Manifest;  // the start request without its credential, as started
  std::int64_t FileCount = 0;
  std::int64_t OriginalBytes = 0;
  bool Complete = false;
  std::int64_t StoredBytes = 0;  // set at completion
  // When the upload last made progress (its start, then each piece), Unix
  // seconds: an unfinished stream idle for long is swept before it expires.
  std::int64_t ProgressUnix = 0;
  std::vector<StreamFileRecord> Files;
};

struct PieceRecord {
  std::int64_t FileIndex = 0;
  std::int64_t ChunkNumber = 0;
  std::string Compression;
  std::string Encryption;
  std::int64_t OriginalSize = 0;
  std::int64_t StoredSize = 0;
  Bytes Nonce;
  std::string BlobKey;
};

struct PieceSummary {
  std::int64_t FileIndex = 0;
  std::int64_t ChunkNumber = 0;
  std::int64_t StoredSize = 0;
};

class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // ---- accounts and names
  enum class CreateOutcome { kCreated, kNameTaken };
  // Creates the account with its first name; sets account.RowID.
  virtual Result<CreateOutcome> createAccount(AccountRecord& account, NameRecord first_name) = 0;
  virtual Result<std::optional<AccountRecord>> accountByCredential(std::string_view hash) = 0;
  virtual Result<std::optional<AccountRecord>> accountByRowID(std::int64_t row_id) = 0;
  // Operator changes: plan, validity and the disabled flag.
  virtual Status updateAccountTerms(const AccountRecord& account) = 0;
  // Operator change: the account's usage, counted for the given period.
  virtual Status setUsage(std::int64_t account_row, std::int64_t period,
                          std::int64_t used_bytes) = 0;

  enum class RegisterOutcome { kRegistered, kAlreadyYours, kTaken, kLimit };
  // Registers the name unless its key is taken or the account already holds
  // max_names names. kAlreadyYours: the same account holds it with the same
  // public key (a repeated registration).
  virtual Result<RegisterOutcome> registerName(const NameRecord& name, std::int64_t max_names) = 0;
  virtual Result<std::optional<NameRecord>> findName(std::string_view name_key) = 0;

  // ---- envelope transfers
  enum class InsertOutcome { kStored, kExists, kOverLimit };
  // Inserts the transfer and charges the account in one step; used_after
  // receives the account's usage afterwards.
  virtual Result<InsertOutcome> insertEnvelope(const EnvelopeRecord& envelope,
                                               const UsageCharge& charge,
                                               std::int64_t& used_after) = 0;
  virtual Result<std::optional<EnvelopeRecord>> findEnvelope(std::string_view transfer_id) = 0;
  // Transfers for the recipient key not expired at now_unix, oldest first.
  virtual Result<std::vector<EnvelopeRecord>> listEnvelopes(std::string_view recipient_key,
                                                            std::int64_t now_unix) = 0;
  // Deletes the transfer; gives its blob key, or nullopt when it was gone.
  virtual Result<std::optional<std::string>> deleteEnvelope(std::string_view transfer_id) = 0;

  // ---- streaming transfers
  // What a new stream may take: its records are charged to the sender's
  // volume like data (charge.Bytes), and the sender's unfinished streams
  // and the files they announce are bounded.
  struct StartLimits {
    UsageCharge Charge;
    std::int64_t MaxOpenStreams = 0;
    std::int64_t MaxOpenFiles = 0;
  };
  enum class StartOutcome { kStarted, kExists, kDelivered, kOverLimit, kTooManyOpen };
  // Creates the stream unless its transfer ID exists; on kExists `stream`
  // is replaced by the stored one. kDelivered: a stream with this ID was
  // acknowledged before it expired; an ID never names a second transfer.
  // kOverLimit: the charge does not fit the volume; kTooManyOpen: the
  // sender's unfinished streams (with this one) exceed a bound of `limits`.
  // Sets stream.RowID.
  virtual Result<StartOutcome> startStream(StreamRecord& stream, const StartLimits& limits) = 0;
  virtual Result<std::optional<StreamRecord>> findStream(std::string_view transfer_id) = 0;

  enum class PieceOutcome { kStored, kGone, kComplete, kOverLimit };
  struct PiecePut {
    PieceOutcome Outcome = PieceOutcome::kGone;
    std::string ReplacedBlobKey;  // the earlier copy of the piece, now unreferenced
  };
  // Stores or replaces one piece of an incomplete stream, charging the
  // growth of the stream's stored bytes (charge.Bytes is the piece's size),
  // and records now_unix as the stream's last progress.
  virtual Result<PiecePut> putPiece(std::int64_t stream_row, const PieceRecord& piece,
                                    const UsageCharge& charge, std::int64_t now_unix) = 0;
  virtual Result<std::vector<PieceSummary>> listPieces(std::int64_t stream_row) = 0;
  virtual Result<std::optional<PieceRecord>> findPiece(std::int64_t stream_row,
                                                       std::int64_t file_index,
                                                       std::int64_t chunk_number) = 0;

  enum class CompleteOutcome { kCompleted, kAlreadyComplete, kIncomplete, kGone };
  struct Completion {
    CompleteOutcome Outcome = CompleteOutcome::kGone;
    std::int64_t StoredBytes = 0;
    std::string MissingFileID;  // the first file lacking pieces (kIncomplete)
    std::int64_t MissingPieces = 0;
  };
  // Marks the stream complete when every piece of every file is present.
  virtual Result<Completion> completeStream(std::int64_t stream_row) = 0;
  // Complete streams for the recipient key not expired at now_unix.
  virtual Result<std::vector<StreamRecord>> listCompleteStreams(std::string_view recipient_key,
                                                                std::int64_t now_unix) = 0;
  // Deletes an acknowledged stream with its pieces, remembering its ID as
  // delivered until the stream would have expired; gives the blob keys the
  // pieces held.
  virtual Result<std::vector<std::string>> deleteStream(std::int64_t stream_row) = 0;

  // ---- housekeeping
  struct Expired {
    std::int64_t Deleted = 0;           // transfers and streams removed
    std::vector<std::string> BlobKeys;  // the blobs they held
  };
  // Deletes up to `limit` envelope transfers and up to `limit` streams whose
  // expiry is at or before now_unix, or that are unfinished and made their
  // last progress at or before idle_before_unix.
  virtual Result<Expired> deleteExpired(std::int64_t now_unix, std::int64_t idle_before_unix,
                                        int limit) = 0;
  virtual Result<bool> blobReferenced(std::string_view blob_key) = 0;

  enum class Sweep { kExpired, kOrphanBlobs };
  // Runs one housekeeping sweep, unless another relay sharing these records
  // is running the same sweep: then gives false without running it.
  virtual Result<bool> runSweep(Sweep which, const std::function<Status()>& sweep) = 0;
  // Bytes of every stored envelope and piece, for the operator's metrics.
  virtual Result<std::int64_t> storedBytes() = 0;
};

}  // namespace vrel::relay
