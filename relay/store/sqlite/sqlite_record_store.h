// RecordStore on SQLite: one database file in write-ahead-log mode with
// synchronous=FULL, so a commit the relay has answered survives a crash of
// the process or the machine. Connections come from a small pool (one per
// concurrently running request); every write that checks before it changes
// runs in a BEGIN IMMEDIATE transaction, which takes the single writer lock
// up front, so checks and writes never interleave between requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "relay/store/record_store.h"

namespace vrel::relay {

namespace sqlite {
class ConnectionPool;
}

class SQLiteRecordStore : public RecordStore {
 public:
  // Opens or creates the database and brings its schema up to date.
  static Result<std::unique_ptr<SQLiteRecordStore>> open(const std::string& path);
  // A database in memory that lives as long as the store, for a relay
  // inside one process. One connection serves every call in turn: a second
  // connection to ":memory:" would open a database of its own.
  static Result<std::unique_ptr<SQLiteRecordStore>> openInMemory();
  ~SQLiteRecordStore() override;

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
  // Only one relay opens a SQLite store: no one to wait for.
  Result<bool> runSweep(Sweep which, const std::function<Status()>& sweep) override;
  Result<std::int64_t> storedBytes() override;

 private:
  explicit SQLiteRecordStore(std::unique_ptr<sqlite::ConnectionPool> pool);
  static Result<std::unique_ptr<SQLiteRecordStore>> openWith(const std::string& path,
                                                             int max_connections);
  std::unique_ptr<sqlite::ConnectionPool> pool_;
};

}  // namespace vrel::relay
