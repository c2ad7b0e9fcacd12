/*
 * Keeps accounts, names, envelopes, streams and their pieces in one SQLite database; the content
 * itself lies elsewhere, known here only by blob keys. Methods that check and then write do both
 * in one transaction, while single statements run on a borrowed connection. A transaction rolls
 * back only when its lambda returns a failure: a refusal such as kOverLimit is an ordinary value
 * and commits, so refusals have to be decided before the first write. A stream goes from
 * startStream through putPiece to completeStream and ends in deleteStream or deleteExpired, and
 * the deleting methods hand back the blob keys whose rows they removed.
 */
#include "relay/store/sqlite/sqlite_record_store.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "relay/store/record_rows.h"
#include "relay/store/sqlite/sqlite_db.h"
#include "wire/vrel_name.h"

namespace vrel::relay {

using sqlite::Connection;
using sqlite::Statement;

namespace {

constexpr int kMaxConnections = 16;
// Version 2 added streams.progress_unix (the sweep of idle uploads).
constexpr int kSchemaVersion = 2;

// Run on each open, hence IF NOT EXISTS throughout: it creates what is absent and leaves existing
// tables as they are, so a new column in an old table needs its own upgrade step in openWith.
// Expiry is compared through expires_unix; the queries here never compare the text times.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL UNIQUE,
  credential_hash TEXT NOT NULL UNIQUE,
  plan TEXT NOT NULL,
  created_at TEXT NOT NULL,
  valid_from TEXT NOT NULL,
  valid_through TEXT NOT NULL,
  disabled INTEGER NOT NULL DEFAULT 0,
  usage_period INTEGER NOT NULL,
  used_bytes INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS names(
  name_key TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  account INTEGER NOT NULL REFERENCES accounts(id),
  public_key BLOB NOT NULL,
  key_id TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS names_by_account ON names(account);
CREATE TABLE IF NOT EXISTS envelopes(
  id INTEGER PRIMARY KEY,
  transfer_id TEXT NOT NULL UNIQUE,
  sender_account INTEGER NOT NULL,
  recipient_account INTEGER NOT NULL,
  recipient_key TEXT NOT NULL,
  type TEXT NOT NULL,
  sender TEXT NOT NULL,
  recipient TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  expires_unix INTEGER NOT NULL,
  accepted_at TEXT NOT NULL,
  file_count INTEGER NOT NULL,
  size_bytes INTEGER NOT NULL,
  has_message INTEGER NOT NULL,
  stored_bytes INTEGER NOT NULL,
  blob_key TEXT NOT NULL UNIQUE);
CREATE INDEX IF NOT EXISTS envelopes_by_recipient ON envelopes(recipient_key, id);
CREATE INDEX IF NOT EXISTS envelopes_by_expiry ON envelopes(expires_unix);
CREATE TABLE IF NOT EXISTS streams(
  id INTEGER PRIMARY KEY,
  transfer_id TEXT NOT NULL UNIQUE,
  sender_account INTEGER NOT NULL,
  recipient_account INTEGER NOT NULL,
  recipient_key TEXT NOT NULL,
  sender TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  expires_unix INTEGER NOT NULL,
  manifest TEXT NOT NULL,
  file_count INTEGER NOT NULL,
  original_bytes INTEGER NOT NULL,
  complete INTEGER NOT NULL DEFAULT 0,
  stored_bytes INTEGER NOT NULL DEFAULT 0,
  progress_unix INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS streams_by_recipient ON streams(recipient_key, complete, id);
CREATE INDEX IF NOT EXISTS streams_by_expiry ON streams(expires_unix);
CREATE INDEX IF NOT EXISTS streams_by_sender ON streams(sender_account, complete);
CREATE INDEX IF NOT EXISTS streams_by_progress ON streams(complete, progress_unix);
CREATE TABLE IF NOT EXISTS stream_files(
  stream INTEGER NOT NULL REFERENCES streams(id),
  idx INTEGER NOT NULL,
  file_id TEXT NOT NULL,
  original_size INTEGER NOT NULL,
  chunk_size INTEGER NOT NULL,
  chunk_count INTEGER NOT NULL,
  PRIMARY KEY(stream, idx),
  UNIQUE(stream, file_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS delivered_streams(
  transfer_id TEXT PRIMARY KEY,
  expires_unix INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS delivered_by_expiry ON delivered_streams(expires_unix);
CREATE TABLE IF NOT EXISTS pieces(
  stream INTEGER NOT NULL REFERENCES streams(id),
  file_idx INTEGER NOT NULL,
  chunk INTEGER NOT NULL,
  compression TEXT NOT NULL,
  encryption TEXT NOT NULL,
  original_size INTEGER NOT NULL,
  stored_size INTEGER NOT NULL,
  nonce BLOB NOT NULL,
  blob_key TEXT NOT NULL UNIQUE,
  PRIMARY KEY(stream, file_idx, chunk));
)sql";

// Prepares `sql` on `conn` into `var`, returning the failure from the
// enclosing function.
#define PREPARE(var, conn, sql)               \
  auto var##_r = (conn).prepare(sql);         \
  if (!var##_r) return fail(var##_r.error()); \
  Statement& var = *var##_r

// Reads the stream row and then its files with a second query, so the caller must hold a
// transaction for the two to agree. An unknown transfer ID gives an empty optional, not a failure.
Result<std::optional<StreamRecord>> loadStream(Connection& c, std::string_view transfer_id) {
  std::optional<StreamRecord> out;
  {
    PREPARE(s, c, "SELECT " VREL_STREAM_COLUMNS " FROM streams WHERE transfer_id = ?1");
    auto row = s.bind(1, transfer_id).step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out = rows::stream(s);
  }
  auto files = c.queryRows(
      "SELECT " VREL_STREAM_FILE_COLUMNS " FROM stream_files WHERE stream = ?1 ORDER BY idx",
      [](const Statement& s) { return rows::streamFile(s); }, out->RowID);
  if (!files) return fail(files.error());
  out->Files = std::move(*files);
  return out;
}

// Adds `bytes` to the account's usage for the charge's period unless that
// would pass the limit. False when refused.
Result<bool> chargeUsage(Connection& c, const UsageCharge& charge, std::int64_t bytes) {
  // Usage stored under another period counts as zero, so a new period starts by itself at its
  // first charge. With period 6, 900 bytes used and a limit of 1000, charging 200 in period 7
  // tests 0 + 200 <= 1000 and stores 200 under period 7; a further 900 would make 1100, so no row
  // matches. SQLite evaluates the right-hand sides on the old row, so setting usage_period does
  // not disturb the CASE for used_bytes.
  auto charged = c.run(
      "UPDATE accounts SET "
      "used_bytes = (CASE WHEN usage_period = ?1 THEN used_bytes ELSE 0 END) + ?2, "
      "usage_period = ?1 "
      "WHERE id = ?3 AND (CASE WHEN usage_period = ?1 THEN used_bytes ELSE 0 END) + ?2 <= ?4",
      charge.Period, bytes, charge.AccountRowID, charge.Limit);
  if (!charged) return fail(charged.error());
  // The ID is the primary key, so the count is 1 or 0. Zero also results when the account does not
  // exist, which therefore reads as refused.
  return c.changes() == 1;
}

// Does not look at usage_period, so the figure belongs to the current period only right after
// chargeUsage has succeeded in the same transaction. A missing account gives 0.
Result<std::int64_t> usedBytes(Connection& c, std::int64_t account) {
  PREPARE(s, c, "SELECT used_bytes FROM accounts WHERE id = ?1");
  auto row = s.bind(1, account).step();
  if (!row) return fail(row.error());
  return *row ? s.i64(0) : 0;
}

// Needs the caller's transaction. The blob keys are read first because they vanish with the
// pieces, and the streams row goes last because foreign keys are enforced and both other tables
// refer to it.
Result<std::vector<std::string>> deleteStreamRows(Connection& c, std::int64_t stream_row) {
  auto keys = c.queryRows(
      "SELECT blob_key FROM pieces WHERE stream = ?1", [](const Statement& s) { return s.text(0); },
      stream_row);
  if (!keys) return fail(keys.error());
  if (auto st = c.run("DELETE FROM pieces WHERE stream = ?1", stream_row); !st)
    return fail(st.error());
  if (auto st = c.run("DELETE FROM stream_files WHERE stream = ?1", stream_row); !st)
    return fail(st.error());
  if (auto st = c.run("DELETE FROM streams WHERE id = ?1", stream_row); !st)
    return fail(st.error());
  return keys;
}

}  // namespace

SQLiteRecordStore::SQLiteRecordStore(std::unique_ptr<sqlite::ConnectionPool> pool)
    : pool_(std::move(pool)) {}

SQLiteRecordStore::~SQLiteRecordStore() = default;

Result<std::unique_ptr<SQLiteRecordStore>> SQLiteRecordStore::open(const std::string& path) {
  return openWith(path, kMaxConnections);
}

Result<std::unique_ptr<SQLiteRecordStore>> SQLiteRecordStore::openInMemory() {
  // Each connection to ":memory:" opens a private database of its own, so a second pooled
  // connection would see none of the first one's tables.
  return openWith(":memory:", 1);
}

Result<std::unique_ptr<SQLiteRecordStore>> SQLiteRecordStore::openWith(const std::string& path,
                                                                       int max_connections) {
  std::unique_ptr<SQLiteRecordStore> store(
      new SQLiteRecordStore(std::make_unique<sqlite::ConnectionPool>(path, max_connections)));
  // Version check, upgrade, schema and new version number form one transaction: a failure leaves
  // the database at its old version, and two processes opening the same file take turns, the
  // second finding the work done.
  auto migrated = store->pool_->transaction([&](Connection& c) -> Result<bool> {
    PREPARE(v, c, "PRAGMA user_version");
    auto row = v.step();
    if (!row) return fail(row.error());
    // SQLite reports 0 for a database that never had a version set, which covers a new file: it
    // skips the upgrade and gets its tables from kSchema.
    std::int64_t version = *row ? v.i64(0) : 0;
    if (version > kSchemaVersion) {
      return failf("relay database {} has schema version {}, newer than this relay supports", path,
                   version);
    }
    // Has to come before kSchema: CREATE TABLE IF NOT EXISTS would not add the column to the
    // existing table, and the streams_by_progress index could not be created without it.
    if (version == 1) {
      // Streams of version 1 have no progress time: they count from now,
      // so that none is swept as idle the moment the relay is upgraded.
      if (auto st = c.exec("ALTER TABLE streams ADD COLUMN progress_unix INTEGER NOT NULL "
                           "DEFAULT 0;"
                           "UPDATE streams SET progress_unix = CAST(strftime('%s', 'now') AS "
                           "INTEGER);");
          !st) {
        return fail(st.error().wrap("upgrade from schema version 1"));
      }
    }
    if (auto st = c.exec(kSchema); !st) return fail(st.error());
    if (auto st = c.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion).c_str()); !st) {
      return fail(st.error());
    }
    return true;
  });
  if (!migrated) return fail(migrated.error().wrap("open relay database " + path));
  return store;
}

// ---- accounts and names

Result<RecordStore::CreateOutcome> SQLiteRecordStore::createAccount(AccountRecord& account,
                                                                    NameRecord first_name) {
  // The name is checked before anything is inserted, since kNameTaken commits and would otherwise
  // leave an account without a name. An account_id or credential_hash already in use breaks a
  // UNIQUE constraint instead and comes back as a failure.
  return pool_->transaction([&](Connection& c) -> Result<CreateOutcome> {
    std::string key = wire::nameKey(first_name.Name);
    {
      PREPARE(s, c, "SELECT 1 FROM names WHERE name_key = ?1");
      auto row = s.bind(1, key).step();
      if (!row) return fail(row.error());
      if (*row) return CreateOutcome::kNameTaken;
    }
    auto inserted = std::apply(
        [&](const auto&... v) {
          return c.run("INSERT INTO accounts(" VREL_ACCOUNT_INSERT_COLUMNS
                       ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                       v...);
        },
        rows::accountValues(account));
    if (!inserted) return fail(inserted.error());
    // The name below is tied to this new row, whatever first_name.AccountRowID holds. The ID
    // reaches the caller's record before the commit, so it means something only when kCreated is
    // returned.
    account.RowID = c.lastInsertRowID();
    auto named = c.run("INSERT INTO names(" VREL_NAME_INSERT_COLUMNS
                       ") "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                       key, first_name.Name, account.RowID, first_name.PublicKey, first_name.KeyID,
                       first_name.CreatedAt);
    if (!named) return fail(named.error());
    return CreateOutcome::kCreated;
  });
}

// The hash is matched exactly as passed in. Disabled accounts and those outside their validity
// dates are returned too, because the query does not filter on either.
Result<std::optional<AccountRecord>> SQLiteRecordStore::accountByCredential(std::string_view hash) {
  return pool_->withConnection([&](Connection& c) -> Result<std::optional<AccountRecord>> {
    PREPARE(s, c, "SELECT " VREL_ACCOUNT_COLUMNS " FROM accounts WHERE credential_hash = ?1");
    auto row = s.bind(1, hash).step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<AccountRecord>();
    return std::optional<AccountRecord>(rows::account(s));
  });
}

Result<std::optional<AccountRecord>> SQLiteRecordStore::accountByRowID(std::int64_t row_id) {
  return pool_->withConnection([&](Connection& c) -> Result<std::optional<AccountRecord>> {
    PREPARE(s, c, "SELECT " VREL_ACCOUNT_COLUMNS " FROM accounts WHERE id = ?1");
    auto row = s.bind(1, row_id).step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<AccountRecord>();
    return std::optional<AccountRecord>(rows::account(s));
  });
}

// Leaves the usage and the credential alone. A row ID that matches nothing still gives success, as
// the number of changed rows is not looked at.
Status SQLiteRecordStore::updateAccountTerms(const AccountRecord& account) {
  return pool_->withConnection([&](Connection& c) {
    return c.run(
        "UPDATE accounts SET plan = ?1, valid_from = ?2, valid_through = ?3, disabled = ?4 WHERE "
        "id = ?5",
        account.PlanKey, account.ValidFrom, account.ValidThrough, account.Disabled, account.RowID);
  });
}

// Overwrites both values with no limit check, unlike chargeUsage, which adds to them.
Status SQLiteRecordStore::setUsage(std::int64_t account_row, std::int64_t period,
                                   std::int64_t used_bytes) {
  return pool_->withConnection([&](Connection& c) {
    return c.run("UPDATE accounts SET usage_period = ?1, used_bytes = ?2 WHERE id = ?3", period,
                 used_bytes, account_row);
  });
}

// Ownership is checked before the limit, so repeating a registration works even for a full
// account: with max_names 3 and three names held, registering one of them again with the same key
// gives kAlreadyYours, while a fourth name gives kLimit. The count cannot grow between check and
// insert, because the transaction holds the writer lock.
Result<RecordStore::RegisterOutcome> SQLiteRecordStore::registerName(const NameRecord& name,
                                                                     std::int64_t max_names) {
  return pool_->transaction([&](Connection& c) -> Result<RegisterOutcome> {
    std::string key = wire::nameKey(name.Name);
    {
      PREPARE(s, c, "SELECT account, public_key FROM names WHERE name_key = ?1");
      auto row = s.bind(1, key).step();
      if (!row) return fail(row.error());
      if (*row) {
        // Account and public key must both match. The owner asking with a different key gets
        // kTaken, so this method never replaces the key of a registered name.
        if (s.i64(0) == name.AccountRowID && s.bytes(1) == name.PublicKey)
          return RegisterOutcome::kAlreadyYours;
        return RegisterOutcome::kTaken;
      }
    }
    {
      PREPARE(s, c, "SELECT COUNT(*) FROM names WHERE account = ?1");
      auto row = s.bind(1, name.AccountRowID).step();
      if (!row) return fail(row.error());
      if (*row && s.i64(0) >= max_names) return RegisterOutcome::kLimit;
    }
    auto inserted =
        c.run("INSERT INTO names(" VREL_NAME_INSERT_COLUMNS
              ") "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
              key, name.Name, name.AccountRowID, name.PublicKey, name.KeyID, name.CreatedAt);
    if (!inserted) return fail(inserted.error());
    return RegisterOutcome::kRegistered;
  });
}

// Looks the key up as given; the caller passes the form that wire::nameKey produces, since that is
// what the inserts store.
Result<std::optional<NameRecord>> SQLiteRecordStore::findName(std::string_view name_key) {
  return pool_->withConnection([&](Connection& c) -> Result<std::optional<NameRecord>> {
    PREPARE(s, c, "SELECT " VREL_NAME_COLUMNS " FROM names WHERE name_key = ?1");
    auto row = s.bind(1, name_key).step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<NameRecord>();
    return std::optional<NameRecord>(rows::name(s));
  });
}

// ---- envelope transfers

Result<RecordStore::InsertOutcome> SQLiteRecordStore::insertEnvelope(const EnvelopeRecord& e,
                                                                     const UsageCharge& charge,
                                                                     std::int64_t& used_after) {
  // The duplicate check comes before the charge, so sending the same transfer again costs no
  // usage. used_after is assigned only on the way to kStored; for the other outcomes it keeps the
  // caller's value.
  return pool_->transaction([&](Connection& c) -> Result<InsertOutcome> {
    {
      PREPARE(s, c, "SELECT 1 FROM envelopes WHERE transfer_id = ?1");
      auto row = s.bind(1, e.TransferID).step();
      if (!row) return fail(row.error());
      if (*row) return InsertOutcome::kExists;
    }
    // The charge precedes the insert, but they stand or fall together: if the insert fails, the
    // rollback takes the charge back.
    auto charged = chargeUsage(c, charge, charge.Bytes);
    if (!charged) return fail(charged.error());
    if (!*charged) return InsertOutcome::kOverLimit;
    auto inserted = std::apply(
        [&](const auto&... v) {
          return c.run("INSERT INTO envelopes(" VREL_ENVELOPE_COLUMNS
                       ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                       "?15, ?16)",
                       v...);
        },
        rows::envelopeValues(e));
    if (!inserted) return fail(inserted.error());
    auto used = usedBytes(c, charge.AccountRowID);
    if (!used) return fail(used.error());
    used_after = *used;
    return InsertOutcome::kStored;
  });
}

Result<std::optional<EnvelopeRecord>> SQLiteRecordStore::findEnvelope(
    std::string_view transfer_id) {
  return pool_->withConnection([&](Connection& c) -> Result<std::optional<EnvelopeRecord>> {
    PREPARE(s, c, "SELECT " VREL_ENVELOPE_COLUMNS " FROM envelopes WHERE transfer_id = ?1");
    auto row = s.bind(1, transfer_id).step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<EnvelopeRecord>();
    return std::optional<EnvelopeRecord>(rows::envelope(s));
  });
}

// The comparison is strict and deleteExpired uses <=, so the two never overlap: at now_unix 1000,
// an envelope expiring at 1000 is no longer listed and may be deleted, while one expiring at 1001
// is still listed.
Result<std::vector<EnvelopeRecord>> SQLiteRecordStore::listEnvelopes(std::string_view recipient_key,
                                                                     std::int64_t now_unix) {
  return pool_->withConnection([&](Connection& c) {
    return c.queryRows("SELECT " VREL_ENVELOPE_COLUMNS
                       " FROM envelopes WHERE recipient_key = ?1 AND expires_unix > ?2 ORDER BY id",
                       rows::envelope<Statement>, recipient_key, now_unix);
  });
}

// Reads the blob key before deleting the row that holds it and returns it for the caller. An empty
// optional means there was no such envelope, so of two deletes of the same transfer only the first
// gets the key.
Result<std::optional<std::string>> SQLiteRecordStore::deleteEnvelope(std::string_view transfer_id) {
  return pool_->transaction([&](Connection& c) -> Result<std::optional<std::string>> {
    std::string key;
    {
      PREPARE(s, c, "SELECT blob_key FROM envelopes WHERE transfer_id = ?1");
      auto row = s.bind(1, transfer_id).step();
      if (!row) return fail(row.error());
      if (!*row) return std::optional<std::string>();
      key = s.text(0);
    }
    if (auto st = c.run("DELETE FROM envelopes WHERE transfer_id = ?1", transfer_id); !st)
      return fail(st.error());
    return std::optional<std::string>(key);
  });
}

// ---- streaming transfers

Result<RecordStore::StartOutcome> SQLiteRecordStore::startStream(StreamRecord& stream,
                                                                 const StartLimits& limits) {
  // The checks run from cheapest answer to charge: known stream, already delivered, too many open,
  // over the limit. None of them writes on refusal, and a repeated start is therefore not charged
  // again.
  return pool_->transaction([&](Connection& c) -> Result<StartOutcome> {
    auto existing = loadStream(c, stream.TransferID);
    if (!existing) return fail(existing.error());
    if (*existing) {
      // Replaces the caller's record with the stored one, files included, so that on kExists the
      // caller sees what was really started, which may differ from what it asked for.
      stream = std::move(**existing);
      return StartOutcome::kExists;
    }
    {
      // deleteStream leaves the transfer ID here, so a late repeat of a start is not taken for a
      // new upload.
      PREPARE(s, c, "SELECT 1 FROM delivered_streams WHERE transfer_id = ?1");
      auto row = s.bind(1, stream.TransferID).step();
      if (!row) return fail(row.error());
      if (*row) return StartOutcome::kDelivered;
    }
    {
      PREPARE(s, c,
              "SELECT COUNT(*), COALESCE(SUM(file_count), 0) FROM streams WHERE sender_account = "
              "?1 AND complete = 0");
      auto row = s.bind(1, stream.SenderAccount).step();
      if (!row) return fail(row.error());
      // The new stream counts against both limits: with MaxOpenStreams 4, three open ones give 3 +
      // 1 = 4 and pass, four give 5 and are refused. An aggregate query returns one row even when
      // nothing matches, and COALESCE turns the NULL sum of no rows into 0.
      if (s.i64(0) + 1 > limits.MaxOpenStreams ||
          s.i64(1) + stream.FileCount > limits.MaxOpenFiles) {
        return StartOutcome::kTooManyOpen;
      }
    }
    auto charged = chargeUsage(c, limits.Charge, limits.Charge.Bytes);
    if (!charged) return fail(charged.error());
    if (!*charged) return StartOutcome::kOverLimit;
    auto inserted = std::apply(
        [&](const auto&... v) {
          return c.run("INSERT INTO streams(" VREL_STREAM_INSERT_COLUMNS
                       ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                       v...);
        },
        rows::streamValues(stream));
    if (!inserted) return fail(inserted.error());
    // The files below refer to this ID, and foreign keys are enforced, so the stream row has to
    // exist first.
    stream.RowID = c.lastInsertRowID();
    stream.Complete = false;
    stream.StoredBytes = 0;
    for (const auto& f : stream.Files) {
      auto file = c.run("INSERT INTO stream_files(stream, " VREL_STREAM_FILE_COLUMNS
                        ") VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                        stream.RowID, f.Index, f.FileID, f.OriginalSize, f.ChunkSize, f.ChunkCount);
      if (!file) return fail(file.error());
    }
    return StartOutcome::kStarted;
  });
}

Result<std::optional<StreamRecord>> SQLiteRecordStore::findStream(std::string_view transfer_id) {
  return pool_->withConnection([&](Connection& c) -> Result<std::optional<StreamRecord>> {
    // One read transaction, so the stream and its files are one snapshot.
    if (auto st = c.exec("BEGIN"); !st) return fail(st.error());
    // The result is held until after the COMMIT, which also runs when loading failed; otherwise
    // the connection would go back to the pool with a transaction open. The plain BEGIN takes no
    // writer lock, so lookups do not queue behind writers.
    auto r = loadStream(c, transfer_id);
    (void)c.exec("COMMIT");
    return r;
  });
}

// Records a piece, new or replaced, while its stream is open; a finished stream answers kComplete,
// which keeps the total fixed by completeStream true. When a piece is replaced, the former blob
// key goes back to the caller, since no piece row names it any more.
Result<RecordStore::PiecePut> SQLiteRecordStore::putPiece(std::int64_t stream_row,
                                                          const PieceRecord& piece,
                                                          const UsageCharge& charge,
                                                          std::int64_t now_unix) {
  return pool_->transaction([&](Connection& c) -> Result<PiecePut> {
    PiecePut out;
    {
      PREPARE(s, c, "SELECT complete FROM streams WHERE id = ?1");
      auto row = s.bind(1, stream_row).step();
      if (!row) return fail(row.error());
      if (!*row) {
        out.Outcome = PieceOutcome::kGone;
        return out;
      }
      if (s.i64(0) != 0) {
        out.Outcome = PieceOutcome::kComplete;
        return out;
      }
    }
    // Stays 0 for a new piece. Replacing 400 stored bytes with a charge of 1000 adds 600 to the
    // usage; with a charge of 300 the difference of -100 becomes 0, so a smaller piece earns no
    // refund. Even a charge of 0 is refused when the account already stands above its limit.
    std::int64_t old_size = 0;
    {
      PREPARE(s, c,
              "SELECT blob_key, stored_size FROM pieces WHERE stream = ?1 AND file_idx = ?2 AND "
              "chunk = ?3");
      auto row = s.bindAll(stream_row, piece.FileIndex, piece.ChunkNumber).step();
      if (!row) return fail(row.error());
      if (*row) {
        out.ReplacedBlobKey = s.text(0);
        old_size = s.i64(1);
      }
    }
    // A replaced piece is charged only for the bytes it adds.
    auto charged = chargeUsage(c, charge, std::max<std::int64_t>(0, charge.Bytes - old_size));
    if (!charged) return fail(charged.error());
    if (!*charged) {
      out.Outcome = PieceOutcome::kOverLimit;
      // The old piece stays in place after a refusal and still needs its blob, so its key must not
      // be reported as replaced.
      out.ReplacedBlobKey.clear();
      return out;
    }
    // OR REPLACE removes the earlier row for the same stream, file and chunk. It would equally
    // remove a row that clashes on the UNIQUE blob_key, so each put needs a key that no other
    // piece uses.
    auto stored = c.run(
        "INSERT OR REPLACE INTO pieces(stream, file_idx, chunk, compression, encryption, "
        "original_size, "
        "stored_size, nonce, blob_key) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        stream_row, piece.FileIndex, piece.ChunkNumber, piece.Compression, piece.Encryption,
        piece.OriginalSize, piece.StoredSize, piece.Nonce, piece.BlobKey);
    if (!stored) return fail(stored.error());
    // Moves the time that deleteExpired compares with idle_before_unix, so an upload that keeps
    // storing pieces is not swept as idle.
    if (auto st =
            c.run("UPDATE streams SET progress_unix = ?2 WHERE id = ?1", stream_row, now_unix);
        !st) {
      return fail(st.error());
    }
    out.Outcome = PieceOutcome::kStored;
    return out;
  });
}

// Gives an empty list both for a stream without pieces and for an unknown one.
Result<std::vector<PieceSummary>> SQLiteRecordStore::listPieces(std::int64_t stream_row) {
  return pool_->withConnection([&](Connection& c) {
    return c.queryRows("SELECT " VREL_PIECE_SUMMARY_COLUMNS
                       " FROM pieces WHERE stream = ?1 ORDER BY file_idx, chunk",
                       rows::pieceSummary<Statement>, stream_row);
  });
}

Result<std::optional<PieceRecord>> SQLiteRecordStore::findPiece(std::int64_t stream_row,
                                                                std::int64_t file_index,
                                                                std::int64_t chunk_number) {
  return pool_->withConnection([&](Connection& c) -> Result<std::optional<PieceRecord>> {
    PREPARE(s, c,
            "SELECT " VREL_PIECE_COLUMNS
            " FROM pieces WHERE stream = ?1 AND file_idx = ?2 AND chunk = ?3");
    auto row = s.bindAll(stream_row, file_index, chunk_number).step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<PieceRecord>();
    return std::optional<PieceRecord>(rows::piece(s, file_index, chunk_number));
  });
}

// Can be repeated: a second call finds the stream complete and answers with the total saved by the
// first. The check for missing pieces and the marking share one transaction, so no piece can
// change in between.
Result<RecordStore::Completion> SQLiteRecordStore::completeStream(std::int64_t stream_row) {
  return pool_->transaction([&](Connection& c) -> Result<Completion> {
    Completion out;
    {
      PREPARE(s, c, "SELECT complete, stored_bytes FROM streams WHERE id = ?1");
      auto row = s.bind(1, stream_row).step();
      if (!row) return fail(row.error());
      if (!*row) {
        out.Outcome = CompleteOutcome::kGone;
        return out;
      }
      if (s.i64(0) != 0) {
        out.Outcome = CompleteOutcome::kAlreadyComplete;
        out.StoredBytes = s.i64(1);
        return out;
      }
    }
    auto files = c.queryRows(VREL_FILE_PROGRESS_SELECT "?1 ORDER BY f.idx",
                             rows::fileProgress<Statement>, stream_row);
    if (!files) return fail(files.error());
    // Missing pieces are an answer, not a failure: nothing has been written yet, the stream stays
    // open, and the sender can put the rest and try again.
    if (auto missing = rows::missingPieces(*files)) return *missing;
    {
      // Summed from the pieces themselves and saved in the stream row, which holds 0 until then.
      PREPARE(s, c, "SELECT COALESCE(SUM(stored_size), 0) FROM pieces WHERE stream = ?1");
      auto row = s.bind(1, stream_row).step();
      if (!row) return fail(row.error());
      out.StoredBytes = *row ? s.i64(0) : 0;
    }
    auto marked = c.run("UPDATE streams SET complete = 1, stored_bytes = ?2 WHERE id = ?1",
                        stream_row, out.StoredBytes);
    if (!marked) return fail(marked.error());
    out.Outcome = CompleteOutcome::kCompleted;
    return out;
  });
}

// Uploads still under way are left out, and the expiry test is the strict one of listEnvelopes.
// Unlike loadStream, this runs no query on stream_files.
Result<std::vector<StreamRecord>> SQLiteRecordStore::listCompleteStreams(
    std::string_view recipient_key, std::int64_t now_unix) {
  return pool_->withConnection([&](Connection& c) {
    return c.queryRows("SELECT " VREL_STREAM_LISTING_COLUMNS
                       " FROM streams WHERE recipient_key = ?1 AND complete = 1 AND "
                       "expires_unix > ?2 ORDER BY id",
                       rows::stream<Statement>, recipient_key, now_unix);
  });
}

Result<std::vector<std::string>> SQLiteRecordStore::deleteStream(std::int64_t stream_row) {
  return pool_->transaction([&](Connection& c) -> Result<std::vector<std::string>> {
    // Has to run while the streams row exists, because it copies the transfer ID and expiry from
    // it. For a stream already gone the SELECT yields nothing, and the method succeeds with an
    // empty list.
    auto remembered = c.run(
        "INSERT OR IGNORE INTO delivered_streams(transfer_id, expires_unix) "
        "SELECT transfer_id, expires_unix FROM streams WHERE id = ?1",
        stream_row);
    if (!remembered) return fail(remembered.error());
    return deleteStreamRows(c, stream_row);
  });
}

// ---- housekeeping

Result<RecordStore::Expired> SQLiteRecordStore::deleteExpired(std::int64_t now_unix,
                                                              std::int64_t idle_before_unix,
                                                              int limit) {
  // The limit applies to envelopes and to streams separately, so with limit 100 one call deletes
  // up to 200 transfers. A caller with a backlog has to call again. If any step fails, everything
  // is rolled back and no blob keys are returned, so keys are reported only for rows that are
  // really gone.
  return pool_->transaction([&](Connection& c) -> Result<Expired> {
    Expired out;
    auto envelopes = c.queryRows(
        "SELECT id, blob_key FROM envelopes WHERE expires_unix <= ?1 LIMIT ?2",
        [](const Statement& s) { return std::pair(s.i64(0), s.text(1)); }, now_unix, limit);
    if (!envelopes) return fail(envelopes.error());
    for (const auto& [id, key] : *envelopes) {
      if (auto st = c.run("DELETE FROM envelopes WHERE id = ?1", id); !st) return fail(st.error());
      out.BlobKeys.push_back(key);
      ++out.Deleted;
    }
    // UNION drops duplicates, so a stream both expired and idle is deleted and counted once, and
    // LIMIT covers the combined result. Complete streams are exempt from the idle rule. The
    // parameters are bound by number: limit is ?2 and idle_before_unix ?3, although ?3 comes first
    // in the text.
    auto streams = c.queryRows(
        "SELECT id FROM streams WHERE expires_unix <= ?1 UNION "
        "SELECT id FROM streams WHERE complete = 0 AND progress_unix <= ?3 LIMIT ?2",
        [](const Statement& s) { return s.i64(0); }, now_unix, limit, idle_before_unix);
    if (!streams) return fail(streams.error());
    for (std::int64_t id : *streams) {
      // Writes no delivered_streams row, unlike deleteStream, so the ID of an upload swept as idle
      // can be started afresh.
      auto keys = deleteStreamRows(c, id);
      if (!keys) return fail(keys.error());
      out.BlobKeys.insert(out.BlobKeys.end(), keys->begin(), keys->end());
      ++out.Deleted;
    }
    // Past its expiry a delivered ID cannot be started again anyway.
    if (auto st = c.run("DELETE FROM delivered_streams WHERE expires_unix <= ?1", now_unix); !st) {
      return fail(st.error());
    }
    return out;
  });
}

// Asks both tables that hold blob keys; a further table with such keys would have to be added
// here, or its blobs would count as unreferenced.
Result<bool> SQLiteRecordStore::blobReferenced(std::string_view blob_key) {
  return pool_->withConnection([&](Connection& c) -> Result<bool> {
    PREPARE(s, c,
            "SELECT EXISTS(SELECT 1 FROM envelopes WHERE blob_key = ?1) OR "
            "EXISTS(SELECT 1 FROM pieces WHERE blob_key = ?1)");
    auto row = s.bind(1, blob_key).step();
    if (!row) return fail(row.error());
    return *row && s.i64(0) != 0;
  });
}

// Runs the sweep at once on the calling thread, whichever kind it is, and takes no lock around it.
// The result is true or the sweep's own failure, never false.
Result<bool> SQLiteRecordStore::runSweep(Sweep, const std::function<Status()>& sweep) {
  if (auto st = sweep(); !st) return fail(st.error());
  return true;
}

// Adds up pieces instead of streams.stored_bytes, which stays 0 until completion and then repeats
// what the pieces already count. Without COALESCE an empty table would make the whole sum NULL.
Result<std::int64_t> SQLiteRecordStore::storedBytes() {
  return pool_->withConnection([&](Connection& c) -> Result<std::int64_t> {
    PREPARE(s, c,
            "SELECT (SELECT COALESCE(SUM(stored_bytes), 0) FROM envelopes) + "
            "(SELECT COALESCE(SUM(stored_size), 0) FROM pieces)");
    auto row = s.step();
    if (!row) return fail(row.error());
    return *row ? s.i64(0) : 0;
  });
}

}  // namespace vrel::relay
