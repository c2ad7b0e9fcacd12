// RecordStore on PostgreSQL, shared by any number of relays. Each call is
// one transaction at READ COMMITTED that first locks the rows its rule
// depends on (the account for name limits, the stream for pieces and
// completion) and lets unique constraints settle races between relays
// (a name, a transfer ID); a transaction that hits a serialization
// failure or deadlock runs again. The guarantees are those of the SQLite
// store, across relays. Sweeps run on one relay at a time (advisory locks).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "relay/store/record_store.h"

namespace vrel::relay {

namespace pg {
class ConnectionPool;
}

class PgRecordStore : public RecordStore {
 public:
  // Connects to the database at `url` and brings the relay's schema up to date.
  static Result<std::unique_ptr<PgRecordStore>> open(const std::string& url);
  ~PgRecordStore() override;

  Result<CreateOutcome> createAccount(AccountRecord& account, NameRecord first_name) override;
  Result<std::optional<AccountRecord>> accountByCredential(std::string_view hash) override;
  Result<std::optional<AccountRecord>> accountByRowID(std::int64_t row_id) override;
  Status updateAccountTerms(const AccountRecord& account) override;
  Status setUsage(std::int64_t account_row, std::int64_t period, std::int64_t used_bytes) override;
  Result<RegisterOutcome> registerName(const NameRecord& name, std::int64_t max_names) override;
  Result<std::optional<NameRecord>> findName(std::string_view name_key) override;

  Result<InsertOutcome> insertEnvelope(const EnvelopeRecord& envelope, const UsageCharge& charge,
                                       std::int64_t& used_after) override;
  Result<std::optional<EnvelopeRecord>> findEnvelope(std::string_view transfer_id) override;
  Result<std::vector<EnvelopeRecord>> listEnvelopes(std::string_view recipient_key,
                                                    std::int64_t now_unix) override;
  Result<std::optional<std::string>> deleteEnvelope(std::string_view transfer_id) override;

  Result<StartOutcome> startStream(StreamRecord& stream, const StartLimits& limits) override;
  Result<std::optional<StreamRecord>> findStream(std::string_view transfer_id) override;
  Result<PiecePut> putPiece(std::int64_t stream_row, const PieceRecord& piece,
                            const UsageCharge& charge, std::int64_t now_unix) override;
  Result<std::vector<PieceSummary>> listPieces(std::int64_t stream_row) override;
  Result<std::optional<PieceRecord>> findPiece(std::int64_t stream_row, std::int64_t file_index,
                                               std::int64_t chunk_number) override;
  Result<Completion> completeStream(std::int64_t stream_row) override;
  Result<std::vector<StreamRecord>> listCompleteStreams(std::string_view recipient_key,
                                                        std::int64_t now_unix) override;
  Result<std::vector<std::string>> deleteStream(std::int64_t stream_row) override;

  Result<Expired> deleteExpired(std::int64_t now_unix, std::int64_t idle_before_unix,
                                int limit) override;
  Result<bool> blobReferenced(std::string_view blob_key) override;
  Result<bool> runSweep(Sweep which, const std::function<Status()>& sweep) override;
  Result<std::int64_t> storedBytes() override;

 private:
  explicit PgRecordStore(std::unique_ptr<pg::ConnectionPool> pool);
  std::unique_ptr<pg::ConnectionPool> pool_;
};

}  // namespace vrel::relay
