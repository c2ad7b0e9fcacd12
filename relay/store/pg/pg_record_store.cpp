/*
 * Keeps accounts, names, envelopes, streams and pieces as PostgreSQL rows, and hands back the keys
 * of blobs whose rows were deleted or replaced; the blob bytes are not touched here. Lookups and
 * single-statement writes borrow a connection, while changes that must stand or fall together run
 * as a transaction body, which may run more than once. Refusals such as a reached limit come back
 * as outcomes, not as errors. A stream goes from startStream through putPiece and completeStream
 * to deleteStream or deleteExpired. Relays sharing the database are kept apart by row locks,
 * unique keys and advisory locks, not by state in this process.
 */
#include "relay/store/pg/pg_record_store.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "relay/store/pg/pg_db.h"
#include "relay/store/record_rows.h"
#include "relay/store/pg/pg_schema.h"
#include "wire/vrel_name.h"

namespace vrel::relay {

using pg::Connection;
using pg::Rows;

namespace {

// Requests running at once on one relay; each holds one connection.
constexpr int kMaxConnections = 16;

// Assigns the result of `expr` (a Result<Rows>) to `var`, returning the
// failure from the enclosing function.
#define QUERY(var, expr)                      \
  auto var##_r = (expr);                      \
  if (!var##_r) return fail(var##_r.error()); \
  Rows& var = *var##_r

// `read` gets a temporary Row that only refers to `r`, so what it returns must own its data.
template <class T, class Read>
std::vector<T> readAll(const Rows& r, Read read) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(r.size()));
  for (int i = 0; i < r.size(); ++i) out.push_back(read(r.row(i)));
  return out;
}

// The stream and its files in one statement, so one snapshot.
Result<std::optional<StreamRecord>> loadStream(Connection& c, std::string_view transfer_id) {
  // A stream with three files gives three rows that repeat the stream's columns, so the stream is
  // read from row 0 alone. The LEFT JOIN keeps a stream without files as one row whose file
  // columns are NULL.
  QUERY(rows, c.query("SELECT " VREL_STREAM_COLUMNS ", " VREL_STREAM_FILE_COLUMNS
                      " FROM streams s LEFT JOIN stream_files f ON f.stream = s.id "
                      "WHERE s.transfer_id = $1 ORDER BY f.idx",
                      transfer_id));
  if (rows.empty()) return std::optional<StreamRecord>();
  StreamRecord s = rows::stream(rows.row(0));
  for (int i = 0; i < rows.size(); ++i) {
    // The file columns follow the stream's, so kStreamColumns is the position of the first of
    // them.
    if (rows.null(i, rows::kStreamColumns)) continue;  // a stream without files
    s.Files.push_back(rows::streamFile(rows.row(i), rows::kStreamColumns));
  }
  return std::optional<StreamRecord>(std::move(s));
}

// Adds `bytes` to the account's usage for the charge's period unless that
// would pass the limit. False when refused. One UPDATE: it locks the
// account row, and at READ COMMITTED its condition is checked again on the
// latest row version, so concurrent charges from any relay add up exactly.
Result<bool> chargeUsage(Connection& c, const UsageCharge& charge, std::int64_t bytes) {
  // With a limit of 100 and 70 used in this period, a charge of 30 passes and 31 is refused. If
  // the row holds another period, its usage counts as 0 and the charge starts the new one. The
  // right-hand sides of SET see the old row, so the CASE still tests the old period although the
  // same UPDATE changes it.
  QUERY(r, c.query("UPDATE accounts SET "
                   "used_bytes = (CASE WHEN usage_period = $1::bigint THEN used_bytes ELSE 0 END) "
                   "+ $2::bigint, "
                   "usage_period = $1::bigint "
                   "WHERE id = $3::bigint AND "
                   "(CASE WHEN usage_period = $1::bigint THEN used_bytes ELSE 0 END) + $2::bigint "
                   "<= $4::bigint",
                   charge.Period, bytes, charge.AccountRowID, charge.Limit));
  // No row is changed either when the limit would be passed or when the account does not exist;
  // both read as refused. A charge of 0 is refused too if usage already stands above the limit.
  return r.affected() == 1;
}

// Locks the stream row for the rest of the transaction; nullopt when gone.
// Every call that changes a stream's pieces or state takes this lock first,
// so pieces, completion and deletion of one stream happen one at a time and
// always in the order stream, pieces, account (no deadlocks among them).
Result<std::optional<std::pair<bool, std::int64_t>>> lockStream(Connection& c,
                                                                std::int64_t stream_row) {
  QUERY(r,
        c.query("SELECT complete, stored_bytes FROM streams WHERE id = $1 FOR UPDATE", stream_row));
  if (r.empty()) return std::optional<std::pair<bool, std::int64_t>>();
  // First the complete flag, then the recorded byte total. Both stay current until the transaction
  // ends, because the row is locked.
  return std::optional<std::pair<bool, std::int64_t>>(std::pair(r.boolean(0, 0), r.i64(0, 1)));
}

// Must run inside a transaction that holds the stream's row lock, so that no piece is added
// between the deletes. Rows that refer to the stream go before the stream itself. A rollback would
// bring the rows back, so the returned blob keys may be acted on only after the commit.
Result<std::vector<std::string>> deleteStreamRows(Connection& c, std::int64_t stream_row) {
  QUERY(keys, c.query("DELETE FROM pieces WHERE stream = $1 RETURNING blob_key", stream_row));
  if (auto st = c.run("DELETE FROM stream_files WHERE stream = $1", stream_row); !st)
    return fail(st.error());
  if (auto st = c.run("DELETE FROM streams WHERE id = $1", stream_row); !st)
    return fail(st.error());
  return readAll<std::string>(keys, [](const pg::Row& r) { return r.text(0); });
}

}  // namespace

PgRecordStore::PgRecordStore(std::unique_ptr<pg::ConnectionPool> pool) : pool_(std::move(pool)) {}

// Defined where pg_db.h has made the pool a complete type, which unique_ptr needs to delete it.
PgRecordStore::~PgRecordStore() = default;

Result<std::unique_ptr<PgRecordStore>> PgRecordStore::open(const std::string& url) {
  std::unique_ptr<PgRecordStore> store(
      new PgRecordStore(std::make_unique<pg::ConnectionPool>(url, kMaxConnections)));
  // The store is handed out only once the schema is in place; on failure it is destroyed here
  // together with its pool.
  if (auto st = pg::ensureSchema(*store->pool_); !st)
    return fail(st.error().wrap("open relay database"));
  return store;
}

// ---- accounts and names

Result<RecordStore::CreateOutcome> PgRecordStore::createAccount(AccountRecord& account,
                                                                NameRecord first_name) {
  return pool_->transaction([&](Connection& c) -> Result<CreateOutcome> {
    // Uniqueness is decided on this key and not on the name as written, which is stored beside it.
    std::string key = wire::nameKey(first_name.Name);
    // Answers the common case before anything is written. Two relays can both get past it, so the
    // insert below checks again.
    QUERY(taken, c.query("SELECT 1 FROM names WHERE name_key = $1", key));
    if (!taken.empty()) return CreateOutcome::kNameTaken;
    QUERY(inserted, std::apply(
                        [&](const auto&... v) {
                          return c.query("INSERT INTO accounts(" VREL_ACCOUNT_INSERT_COLUMNS
                                         ") VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9) "
                                         "RETURNING id",
                                         v...);
                        },
                        rows::accountValues(account)));
    std::int64_t row_id = inserted.i64(0, 0);
    // A relay registering the same name at this moment: the unique key
    // decides, and the loser's account goes with its transaction.
    QUERY(named, c.query("INSERT INTO names(" VREL_NAME_INSERT_COLUMNS ") "
                         "VALUES($1, $2, $3, $4, $5, $6) ON CONFLICT (name_key) DO NOTHING",
                         key, first_name.Name, row_id, first_name.PublicKey, first_name.KeyID,
                         first_name.CreatedAt));
    if (named.affected() == 0) {
      // An outcome counts as success to the transaction, so without this the new account would be
      // committed with no name.
      c.rollbackOnly();
      return CreateOutcome::kNameTaken;
    }
    // Set only after both inserts went through, so a caller told kNameTaken finds its record
    // unchanged.
    account.RowID = row_id;
    return CreateOutcome::kCreated;
  });
}

// The lookup does not filter on the disabled flag or the validity dates, so such accounts are
// returned as well and the caller has to judge them.
Result<std::optional<AccountRecord>> PgRecordStore::accountByCredential(std::string_view hash) {
  return pool_->withConnection([&](Connection& c) -> Result<std::optional<AccountRecord>> {
    QUERY(r, c.query("SELECT " VREL_ACCOUNT_COLUMNS " FROM accounts WHERE credential_hash = $1",
                     hash));
    if (r.empty()) return std::optional<AccountRecord>();
    return std::optional<AccountRecord>(rows::account(r.row(0)));
  });
}

Result<std::optional<AccountRecord>> PgRecordStore::accountByRowID(std::int64_t row_id) {
  return pool_->withConnection([&](Connection& c) -> Result<std::optional<AccountRecord>> {
    QUERY(r, c.query("SELECT " VREL_ACCOUNT_COLUMNS " FROM accounts WHERE id = $1", row_id));
    if (r.empty()) return std::optional<AccountRecord>();
    return std::optional<AccountRecord>(rows::account(r.row(0)));
  });
}

// Leaves the usage columns alone, so a charge made at the same time is not overwritten. An unknown
// RowID matches no row and still gives success.
Status PgRecordStore::updateAccountTerms(const AccountRecord& account) {
  return pool_->withConnection([&](Connection& c) {
    return c.run(
        "UPDATE accounts SET plan = $1, valid_from = $2, valid_through = $3, disabled = $4 WHERE "
        "id = $5",
        account.PlanKey, account.ValidFrom, account.ValidThrough, account.Disabled, account.RowID);
  });
}

// Overwrites the usage instead of adding to it, and checks no limit. The period matters: after a
// call with period 5 and 70 bytes, a charge for period 6 starts again from 0.
Status PgRecordStore::setUsage(std::int64_t account_row, std::int64_t period,
                               std::int64_t used_bytes) {
  return pool_->withConnection([&](Connection& c) {
    return c.run("UPDATE accounts SET usage_period = $1, used_bytes = $2 WHERE id = $3", period,
                 used_bytes, account_row);
  });
}

Result<RecordStore::RegisterOutcome> PgRecordStore::registerName(const NameRecord& name,
                                                                 std::int64_t max_names) {
  return pool_->transaction([&](Connection& c) -> Result<RegisterOutcome> {
    std::string key = wire::nameKey(name.Name);
    // Registrations of one account, on any relay, queue here, so the count
    // below cannot be overtaken before the insert.
    QUERY(account, c.query("SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE", name.AccountRowID));
    (void)account;
    // Used before and after the insert. At READ COMMITTED each statement takes a new snapshot, so
    // the second call can see a row committed since the first.
    auto holder = [&]() -> Result<std::optional<RegisterOutcome>> {
      QUERY(r, c.query("SELECT account, public_key FROM names WHERE name_key = $1", key));
      if (r.empty()) return std::optional<RegisterOutcome>();
      // Both must match: the same account asking with a different public key gets kTaken.
      bool yours = r.i64(0, 0) == name.AccountRowID && r.bytes(0, 1) == name.PublicKey;
      return std::optional<RegisterOutcome>(yours ? RegisterOutcome::kAlreadyYours
                                                  : RegisterOutcome::kTaken);
    };
    auto held = holder();
    if (!held) return fail(held.error());
    // Comes before the count, so repeating a registration succeeds even for an account that is at
    // its limit.
    if (*held) return **held;
    QUERY(count, c.query("SELECT COUNT(*) FROM names WHERE account = $1", name.AccountRowID));
    // The count does not yet include the new name: with max_names 3, an account holding 2 may go
    // on and one holding 3 is refused.
    if (count.i64(0, 0) >= max_names) return RegisterOutcome::kLimit;
    // Another account taking the name at this moment: the unique key lets
    // exactly one insert through; the other sees the winner's row.
    QUERY(inserted,
          c.query("INSERT INTO names(" VREL_NAME_INSERT_COLUMNS ") "
                  "VALUES($1, $2, $3, $4, $5, $6) ON CONFLICT (name_key) DO NOTHING",
                  key, name.Name, name.AccountRowID, name.PublicKey, name.KeyID, name.CreatedAt));
    if (inserted.affected() == 1) return RegisterOutcome::kRegistered;
    // The insert waited for the competing transaction to end, so the winner's row is committed and
    // can be read now. Should it have been removed in between, the answer falls back to kTaken.
    held = holder();
    if (!held) return fail(held.error());
    return held->value_or(RegisterOutcome::kTaken);
  });
}

// Expects the key as wire::nameKey makes it, not the name as written; registerName does that
// conversion itself.
Result<std::optional<NameRecord>> PgRecordStore::findName(std::string_view name_key) {
  return pool_->withConnection([&](Connection& c) -> Result<std::optional<NameRecord>> {
    QUERY(r, c.query("SELECT " VREL_NAME_COLUMNS " FROM names WHERE name_key = $1", name_key));
    if (r.empty()) return std::optional<NameRecord>();
    return std::optional<NameRecord>(rows::name(r.row(0)));
  });
}

// ---- envelope transfers

Result<RecordStore::InsertOutcome> PgRecordStore::insertEnvelope(const EnvelopeRecord& e,
                                                                 const UsageCharge& charge,
                                                                 std::int64_t& used_after) {
  return pool_->transaction([&](Connection& c) -> Result<InsertOutcome> {
    // Looked up before charging, so that sending a stored envelope again costs nothing and is not
    // refused by a full quota.
    QUERY(existing, c.query("SELECT 1 FROM envelopes WHERE transfer_id = $1", e.TransferID));
    if (!existing.empty()) return InsertOutcome::kExists;
    auto charged = chargeUsage(c, charge, charge.Bytes);
    if (!charged) return fail(charged.error());
    // The refused UPDATE changed no row, so there is nothing to roll back.
    if (!*charged) return InsertOutcome::kOverLimit;
    // The tuple is spread over $1 to $16, so its order has to match the column list in the macro.
    QUERY(inserted, std::apply(
                        [&](const auto&... v) {
                          return c.query(
                              "INSERT INTO envelopes(" VREL_ENVELOPE_COLUMNS
                              ") VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
                              "$14, $15, $16) ON CONFLICT (transfer_id) DO NOTHING",
                              v...);
                        },
                        rows::envelopeValues(e)));
    if (inserted.affected() == 0) {
      // Stored through another relay meanwhile; the charge goes back.
      c.rollbackOnly();
      return InsertOutcome::kExists;
    }
    // Sees this transaction's own charge. The UPDATE still holds the account row's lock, so no
    // other charge can slip in before the read. `used_after` is written only on the way to
    // kStored.
    QUERY(used, c.query("SELECT used_bytes FROM accounts WHERE id = $1", charge.AccountRowID));
    used_after = used.empty() ? 0 : used.i64(0, 0);
    return InsertOutcome::kStored;
  });
}

// Finds an envelope past its expiry too, as long as it has not been deleted; listEnvelopes leaves
// those out.
Result<std::optional<EnvelopeRecord>> PgRecordStore::findEnvelope(std::string_view transfer_id) {
  return pool_->withConnection([&](Connection& c) -> Result<std::optional<EnvelopeRecord>> {
    QUERY(r, c.query("SELECT " VREL_ENVELOPE_COLUMNS " FROM envelopes WHERE transfer_id = $1",
                     transfer_id));
    if (r.empty()) return std::optional<EnvelopeRecord>();
    return std::optional<EnvelopeRecord>(rows::envelope(r.row(0)));
  });
}

// An envelope that expires at 1000 is listed at 999 but no longer at 1000, the moment from which
// deleteExpired may take it.
Result<std::vector<EnvelopeRecord>> PgRecordStore::listEnvelopes(std::string_view recipient_key,
                                                                 std::int64_t now_unix) {
  return pool_->withConnection([&](Connection& c) -> Result<std::vector<EnvelopeRecord>> {
    QUERY(r, c.query("SELECT " VREL_ENVELOPE_COLUMNS
                     " FROM envelopes WHERE recipient_key = $1 AND expires_unix > $2 ORDER BY id",
                     recipient_key, now_unix));
    return readAll<EnvelopeRecord>(r, rows::envelope<pg::Row>);
  });
}

// Deleting and reading the key are one statement, so of two calls at once only one gets the blob
// key and the other gets nullopt.
Result<std::optional<std::string>> PgRecordStore::deleteEnvelope(std::string_view transfer_id) {
  return pool_->withConnection([&](Connection& c) -> Result<std::optional<std::string>> {
    QUERY(r,
          c.query("DELETE FROM envelopes WHERE transfer_id = $1 RETURNING blob_key", transfer_id));
    if (r.empty()) return std::optional<std::string>();
    return std::optional<std::string>(r.text(0, 0));
  });
}

// ---- streaming transfers

Result<RecordStore::StartOutcome> PgRecordStore::startStream(StreamRecord& stream,
                                                             const StartLimits& limits) {
  return pool_->transaction([&](Connection& c) -> Result<StartOutcome> {
    // On a hit the caller's record is replaced by the stored one, files included, so the caller
    // can carry on from the state the database holds.
    auto take_existing = [&]() -> Result<bool> {
      auto existing = loadStream(c, stream.TransferID);
      if (!existing) return fail(existing.error());
      if (!*existing) return false;
      stream = std::move(**existing);
      return true;
    };
    auto found = take_existing();
    if (!found) return fail(found.error());
    if (*found) return StartOutcome::kExists;
    // deleteStream leaves the transfer ID in this table, so a late repeat of the start request
    // does not open a finished transfer again.
    QUERY(delivered,
          c.query("SELECT 1 FROM delivered_streams WHERE transfer_id = $1", stream.TransferID));
    if (!delivered.empty()) return StartOutcome::kDelivered;
    // The account row serialises the sender's starts on every relay, so
    // that two at once cannot both pass the bounds.
    if (auto st = c.run("SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE", stream.SenderAccount);
        !st) {
      return fail(st.error());
    }
    // Adds up the file counts declared by the sender's unfinished streams; complete ones no longer
    // weigh on the bounds. The sum is cast because Rows::i64 aborts on a numeric column, and
    // COALESCE turns the NULL of an empty sum into 0.
    QUERY(open, c.query("SELECT COUNT(*)::bigint, COALESCE(SUM(file_count), 0)::bigint FROM "
                        "streams WHERE sender_account = $1 AND NOT complete",
                        stream.SenderAccount));
    // The new stream is counted in: with MaxOpenStreams 4, three open streams let it through (3 +
    // 1 = 4) and four do not. The file bound works the same way.
    if (open.i64(0, 0) + 1 > limits.MaxOpenStreams ||
        open.i64(0, 1) + stream.FileCount > limits.MaxOpenFiles) {
      return StartOutcome::kTooManyOpen;
    }
    auto charged = chargeUsage(c, limits.Charge, limits.Charge.Bytes);
    if (!charged) return fail(charged.error());
    if (!*charged) return StartOutcome::kOverLimit;
    QUERY(inserted, std::apply(
                        [&](const auto&... v) {
                          return c.query("INSERT INTO streams(" VREL_STREAM_INSERT_COLUMNS
                                         ") VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
                                         "$12) "
                                         "ON CONFLICT (transfer_id) DO NOTHING RETURNING id",
                                         v...);
                        },
                        rows::streamValues(stream)));
    if (inserted.empty()) {
      // Started through another relay meanwhile (its row is committed, so
      // this statement sees it).
      auto again = take_existing();
      if (!again) return fail(again.error());
      if (*again) return StartOutcome::kExists;
      return failf("stream {} was started and removed concurrently", stream.TransferID);
    }
    stream.RowID = inserted.i64(0, 0);
    // A new stream starts open and empty, whatever the caller's record said.
    stream.Complete = false;
    stream.StoredBytes = 0;
    // Written in the stream's own transaction, so no reader finds the stream with only some of its
    // files, and a failure here undoes the stream and its charge as well.
    for (const auto& f : stream.Files) {
      auto file = c.run("INSERT INTO stream_files(stream, " VREL_STREAM_FILE_COLUMNS
                        ") VALUES($1, $2, $3, $4, $5, $6)",
                        stream.RowID, f.Index, f.FileID, f.OriginalSize, f.ChunkSize, f.ChunkCount);
      if (!file) return fail(file.error());
    }
    return StartOutcome::kStarted;
  });
}

Result<std::optional<StreamRecord>> PgRecordStore::findStream(std::string_view transfer_id) {
  return pool_->withConnection([&](Connection& c) { return loadStream(c, transfer_id); });
}

Result<RecordStore::PiecePut> PgRecordStore::putPiece(std::int64_t stream_row,
                                                      const PieceRecord& piece,
                                                      const UsageCharge& charge,
                                                      std::int64_t now_unix) {
  return pool_->transaction([&](Connection& c) -> Result<PiecePut> {
    // Built inside the body, so that a run after a deadlock starts with a clean result.
    PiecePut out;
    auto state = lockStream(c, stream_row);
    if (!state) return fail(state.error());
    if (!*state) {
      out.Outcome = PieceOutcome::kGone;
      return out;
    }
    // Completion has already recorded the byte total, and a piece accepted now would make it
    // wrong.
    if ((*state)->first) {
      out.Outcome = PieceOutcome::kComplete;
      return out;
    }
    std::int64_t old_size = 0;
    // The stream's lock keeps other putPiece calls out, so the size read here is still the right
    // one when the charge is worked out.
    QUERY(old, c.query("SELECT blob_key, stored_size FROM pieces WHERE stream = $1 AND file_idx = "
                       "$2 AND chunk = $3",
                       stream_row, piece.FileIndex, piece.ChunkNumber));
    if (!old.empty()) {
      out.ReplacedBlobKey = old.text(0, 0);
      old_size = old.i64(0, 1);
    }
    // A replaced piece is charged only for the bytes it adds.
    auto charged = chargeUsage(c, charge, std::max<std::int64_t>(0, charge.Bytes - old_size));
    if (!charged) return fail(charged.error());
    if (!*charged) {
      out.Outcome = PieceOutcome::kOverLimit;
      // The old piece stays in place and still needs its blob, so its key must not be reported as
      // replaced.
      out.ReplacedBlobKey.clear();
      return out;
    }
    // One statement covers both a new piece and a replacement: on conflict the row takes over all
    // the new values, including the blob key.
    auto stored = c.run(
        "INSERT INTO pieces(stream, file_idx, chunk, compression, encryption, original_size, "
        "stored_size, nonce, "
        "blob_key) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9) "
        "ON CONFLICT (stream, file_idx, chunk) DO UPDATE SET compression = EXCLUDED.compression, "
        "encryption = EXCLUDED.encryption, original_size = EXCLUDED.original_size, "
        "stored_size = EXCLUDED.stored_size, nonce = EXCLUDED.nonce, blob_key = EXCLUDED.blob_key",
        stream_row, piece.FileIndex, piece.ChunkNumber, piece.Compression, piece.Encryption,
        piece.OriginalSize, piece.StoredSize, piece.Nonce, piece.BlobKey);
    if (!stored) return fail(stored.error());
    // deleteExpired compares this time with its idle cut-off, so a stream that keeps receiving
    // pieces is not dropped as abandoned.
    if (auto st =
            c.run("UPDATE streams SET progress_unix = $2 WHERE id = $1", stream_row, now_unix);
        !st) {
      return fail(st.error());
    }
    out.Outcome = PieceOutcome::kStored;
    return out;
  });
}

// Ordered by file and then by chunk, so the pieces of one file come together in sequence.
Result<std::vector<PieceSummary>> PgRecordStore::listPieces(std::int64_t stream_row) {
  return pool_->withConnection([&](Connection& c) -> Result<std::vector<PieceSummary>> {
    QUERY(r, c.query("SELECT " VREL_PIECE_SUMMARY_COLUMNS
                     " FROM pieces WHERE stream = $1 ORDER BY file_idx, chunk",
                     stream_row));
    return readAll<PieceSummary>(r, rows::pieceSummary<pg::Row>);
  });
}

Result<std::optional<PieceRecord>> PgRecordStore::findPiece(std::int64_t stream_row,
                                                            std::int64_t file_index,
                                                            std::int64_t chunk_number) {
  return pool_->withConnection([&](Connection& c) -> Result<std::optional<PieceRecord>> {
    QUERY(r, c.query("SELECT " VREL_PIECE_COLUMNS
                     " FROM pieces WHERE stream = $1 AND file_idx = $2 AND chunk = $3",
                     stream_row, file_index, chunk_number));
    if (r.empty()) return std::optional<PieceRecord>();
    return std::optional<PieceRecord>(rows::piece(r.row(0), file_index, chunk_number));
  });
}

Result<RecordStore::Completion> PgRecordStore::completeStream(std::int64_t stream_row) {
  return pool_->transaction([&](Connection& c) -> Result<Completion> {
    Completion out;
    // Waits for pieces being recorded on any relay; none can land after.
    auto state = lockStream(c, stream_row);
    if (!state) return fail(state.error());
    if (!*state) {
      out.Outcome = CompleteOutcome::kGone;
      return out;
    }
    // Completing twice is harmless: the repeat changes nothing and returns the total recorded the
    // first time.
    if ((*state)->first) {
      out.Outcome = CompleteOutcome::kAlreadyComplete;
      out.StoredBytes = (*state)->second;
      return out;
    }
    // The macro's text stops where the stream's ID belongs, so the literal that follows supplies
    // $1.
    QUERY(files, c.query(VREL_FILE_PROGRESS_SELECT "$1 ORDER BY f.idx", stream_row));
    // If pieces are missing, that answer is returned before anything is written, and the stream
    // stays open for them.
    if (auto missing =
            rows::missingPieces(readAll<rows::FileProgress>(files, rows::fileProgress<pg::Row>)))
      return *missing;
    // Summed from the piece rows and not from the charges, which can be higher: a piece replaced
    // by a smaller one is not refunded.
    QUERY(sum, c.query("SELECT COALESCE(SUM(stored_size), 0)::bigint FROM pieces WHERE stream = $1",
                       stream_row));
    out.StoredBytes = sum.i64(0, 0);
    if (auto st = c.run("UPDATE streams SET complete = TRUE, stored_bytes = $2 WHERE id = $1",
                        stream_row, out.StoredBytes);
        !st) {
      return fail(st.error());
    }
    out.Outcome = CompleteOutcome::kCompleted;
    return out;
  });
}

// Reads the streams table alone, without the join to the file rows that loadStream makes.
// Unfinished streams are left out, and the expiry test is the same as in listEnvelopes.
Result<std::vector<StreamRecord>> PgRecordStore::listCompleteStreams(std::string_view recipient_key,
                                                                     std::int64_t now_unix) {
  return pool_->withConnection([&](Connection& c) -> Result<std::vector<StreamRecord>> {
    QUERY(r, c.query("SELECT " VREL_STREAM_LISTING_COLUMNS
                     " FROM streams WHERE recipient_key = $1 AND complete AND expires_unix > $2 "
                     "ORDER BY id",
                     recipient_key, now_unix));
    return readAll<StreamRecord>(r, rows::stream<pg::Row>);
  });
}

Result<std::vector<std::string>> PgRecordStore::deleteStream(std::int64_t stream_row) {
  return pool_->transaction([&](Connection& c) -> Result<std::vector<std::string>> {
    auto state = lockStream(c, stream_row);
    if (!state) return fail(state.error());
    // A stream that is already gone gives an empty list and not an error, so the call can be
    // repeated.
    if (!*state) return std::vector<std::string>();
    // Has to come before the delete, since it copies the ID and expiry from the stream row. It
    // does not look at the complete flag, so an unfinished stream deleted this way is remembered
    // too.
    auto remembered = c.run(
        "INSERT INTO delivered_streams(transfer_id, expires_unix) "
        "SELECT transfer_id, expires_unix FROM streams WHERE id = $1 ON CONFLICT (transfer_id) DO "
        "NOTHING",
        stream_row);
    if (!remembered) return fail(remembered.error());
    return deleteStreamRows(c, stream_row);
  });
}

// ---- housekeeping

Result<RecordStore::Expired> PgRecordStore::deleteExpired(std::int64_t now_unix,
                                                          std::int64_t idle_before_unix,
                                                          int limit) {
  // The limit holds for envelopes and for streams separately: with 100, one call can delete up to
  // 200 of them. Remembered IDs are removed without a limit. It all commits together, so the
  // collected blob keys belong to rows that are really gone.
  return pool_->transaction([&](Connection& c) -> Result<Expired> {
    Expired out;
    // Rows a request is working on right now are left for the next round.
    QUERY(
        envelopes,
        c.query(
            "DELETE FROM envelopes WHERE id IN (SELECT id FROM envelopes WHERE expires_unix <= $1 "
            "LIMIT $2 FOR UPDATE SKIP LOCKED) RETURNING blob_key",
            now_unix, limit));
    for (int i = 0; i < envelopes.size(); ++i) out.BlobKeys.push_back(envelopes.text(i, 0));
    out.Deleted += envelopes.size();
    // The numbers follow the argument order, which is why $3 appears before $2. A complete stream
    // goes only at its expiry, an unfinished one also when its last progress is at or before the
    // idle cut-off.
    QUERY(streams, c.query("SELECT id FROM streams WHERE expires_unix <= $1 OR (NOT complete AND "
                           "progress_unix <= $3) LIMIT $2 FOR UPDATE SKIP LOCKED",
                           now_unix, limit, idle_before_unix));
    for (int i = 0; i < streams.size(); ++i) {
      // The SELECT above has locked these streams, so the lock order is the same as in the other
      // stream calls. Nothing is added to delivered_streams here, so a stream dropped for idleness
      // may be started again under its ID.
      auto keys = deleteStreamRows(c, streams.i64(i, 0));
      if (!keys) return fail(keys.error());
      out.BlobKeys.insert(out.BlobKeys.end(), keys->begin(), keys->end());
      ++out.Deleted;
    }
    // Past its expiry a delivered ID cannot be started again anyway.
    if (auto st = c.run("DELETE FROM delivered_streams WHERE expires_unix <= $1", now_unix); !st) {
      return fail(st.error());
    }
    return out;
  });
}

// Looks in both tables that hold blob keys. The answer is true for the moment of the statement
// only: no lock is kept, and a row may be added or removed right after.
Result<bool> PgRecordStore::blobReferenced(std::string_view blob_key) {
  return pool_->withConnection([&](Connection& c) -> Result<bool> {
    QUERY(r, c.query("SELECT EXISTS(SELECT 1 FROM envelopes WHERE blob_key = $1) OR "
                     "EXISTS(SELECT 1 FROM pieces WHERE blob_key = $1)",
                     blob_key));
    return r.boolean(0, 0);
  });
}

Result<bool> PgRecordStore::runSweep(Sweep which, const std::function<Status()>& sweep) {
  // The two sweeps have separate lock keys, so one relay can run the expiry sweep while another
  // looks for orphans.
  std::int64_t key = which == Sweep::kExpired ? pg::kExpirySweepLockKey : pg::kOrphanSweepLockKey;
  // False means that another session holds the lock and the sweep did not run. The lock's
  // connection stays borrowed for the whole sweep, so store calls made from within it need a
  // further one from the pool.
  return pool_->ifLockFree(key, sweep);
}

Result<std::int64_t> PgRecordStore::storedBytes() {
  // Counts pieces of unfinished streams as well. The total kept in the streams table is left out,
  // since it would count the pieces of complete streams twice. Empty tables add 0 through
  // COALESCE.
  return pool_->withConnection([&](Connection& c) -> Result<std::int64_t> {
    // SUM of bigint is numeric in PostgreSQL; the total fits a bigint.
    QUERY(r, c.query("SELECT ((SELECT COALESCE(SUM(stored_bytes), 0) FROM envelopes) + "
                     "(SELECT COALESCE(SUM(stored_size), 0) FROM pieces))::bigint"));
    return r.i64(0, 0);
  });
}

}  // namespace vrel::relay
