/*
 * Creates or upgrades the relay's PostgreSQL tables. The SQL steps form an array indexed by the
 * version they start from, and the vrel_schema table records the version reached. ensureSchema
 * takes the advisory lock, reads that version, refuses one above kSchemaVersion, runs the steps
 * still due and records the new version, all in one transaction. The lock has to come before the
 * read, or two relays could both act on the same old version.
 */
#include "relay/store/pg/pg_schema.h"

#include <iterator>

#include <fmt/format.h>

#include "relay/store/pg/pg_db.h"

namespace vrel::relay::pg {

namespace {

// Version 1. Identifiers mirror the SQLite store; flags are booleans, and
// the blobs table holds pieces and envelopes when --blobs postgresql.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  account_id TEXT NOT NULL UNIQUE,
  credential_hash TEXT NOT NULL UNIQUE,
  plan TEXT NOT NULL,
  created_at TEXT NOT NULL,
  valid_from TEXT NOT NULL,
  valid_through TEXT NOT NULL,
  disabled BOOLEAN NOT NULL DEFAULT FALSE,
  usage_period BIGINT NOT NULL,
  used_bytes BIGINT NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS names(
  name_key TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  account BIGINT NOT NULL REFERENCES accounts(id),
  public_key BYTEA NOT NULL,
  key_id TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS names_by_account ON names(account);
CREATE TABLE IF NOT EXISTS envelopes(
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  transfer_id TEXT NOT NULL UNIQUE,
  sender_account BIGINT NOT NULL,
  recipient_account BIGINT NOT NULL,
  recipient_key TEXT NOT NULL,
  type TEXT NOT NULL,
  sender TEXT NOT NULL,
  recipient TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  expires_unix BIGINT NOT NULL,
  accepted_at TEXT NOT NULL,
  file_count BIGINT NOT NULL,
  size_bytes BIGINT NOT NULL,
  has_message BOOLEAN NOT NULL,
  stored_bytes BIGINT NOT NULL,
  blob_key TEXT NOT NULL UNIQUE);
CREATE INDEX IF NOT EXISTS envelopes_by_recipient ON envelopes(recipient_key, id);
CREATE INDEX IF NOT EXISTS envelopes_by_expiry ON envelopes(expires_unix);
CREATE TABLE IF NOT EXISTS streams(
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  transfer_id TEXT NOT NULL UNIQUE,
  sender_account BIGINT NOT NULL,
  recipient_account BIGINT NOT NULL,
  recipient_key TEXT NOT NULL,
  sender TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  expires_unix BIGINT NOT NULL,
  manifest TEXT NOT NULL,
  file_count BIGINT NOT NULL,
  original_bytes BIGINT NOT NULL,
  complete BOOLEAN NOT NULL DEFAULT FALSE,
  stored_bytes BIGINT NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS streams_by_recipient ON streams(recipient_key, complete, id);
CREATE INDEX IF NOT EXISTS streams_by_expiry ON streams(expires_unix);
CREATE TABLE IF NOT EXISTS stream_files(
  stream BIGINT NOT NULL REFERENCES streams(id),
  idx BIGINT NOT NULL,
  file_id TEXT NOT NULL,
  original_size BIGINT NOT NULL,
  chunk_size BIGINT NOT NULL,
  chunk_count BIGINT NOT NULL,
  PRIMARY KEY(stream, idx),
  UNIQUE(stream, file_id));
CREATE TABLE IF NOT EXISTS delivered_streams(
  transfer_id TEXT PRIMARY KEY,
  expires_unix BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS delivered_by_expiry ON delivered_streams(expires_unix);
CREATE TABLE IF NOT EXISTS pieces(
  stream BIGINT NOT NULL REFERENCES streams(id),
  file_idx BIGINT NOT NULL,
  chunk BIGINT NOT NULL,
  compression TEXT NOT NULL,
  encryption TEXT NOT NULL,
  original_size BIGINT NOT NULL,
  stored_size BIGINT NOT NULL,
  nonce BYTEA NOT NULL,
  blob_key TEXT NOT NULL UNIQUE,
  PRIMARY KEY(stream, file_idx, chunk));
CREATE TABLE IF NOT EXISTS blobs(
  key TEXT PRIMARY KEY,
  written_unix BIGINT NOT NULL,
  data BYTEA NOT NULL);
-- Pieces are cipher text: compressing them only costs time.
ALTER TABLE blobs ALTER COLUMN data SET STORAGE EXTERNAL;
)sql";

// Version 2: when each stream last made progress, so that unfinished
// uploads idle for a day are swept early (streams of version 1 count from
// the upgrade), and the index behind the bound on a sender's unfinished
// streams.
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE streams ADD COLUMN IF NOT EXISTS progress_unix BIGINT;
UPDATE streams SET progress_unix = EXTRACT(EPOCH FROM now())::bigint WHERE progress_unix IS NULL;
ALTER TABLE streams ALTER COLUMN progress_unix SET DEFAULT 0;
ALTER TABLE streams ALTER COLUMN progress_unix SET NOT NULL;
CREATE INDEX IF NOT EXISTS streams_by_sender ON streams(sender_account, complete);
CREATE INDEX IF NOT EXISTS streams_by_progress ON streams(complete, progress_unix);
)sql";

// Each step brings the schema from the version before it to its own.
constexpr const char* kSchemaSteps[] = {kSchemaV1, kSchemaV2};
// Ties the array to the constant: adding a third step without raising kSchemaVersion to 3 does not
// compile. Were the constant larger than the array, the upgrade loop would read past its end.
static_assert(std::size(kSchemaSteps) == kSchemaVersion);

}  // namespace

// PostgreSQL's DDL is transactional, so the tables and the recorded version commit together. The
// lambda works everything out from the database and changes nothing outside it, so it can run
// again from the start without harm.
Status ensureSchema(ConnectionPool& pool) {
  auto done = pool.transaction([&](Connection& c) -> Result<bool> {
    // Held to the end of this transaction: a relay starting at the same
    // moment waits here and then finds the schema in place.
    if (auto st = c.run("SELECT pg_advisory_xact_lock($1::bigint)", kSchemaLockKey); !st)
      return fail(st.error());
    if (auto st = c.exec("CREATE TABLE IF NOT EXISTS vrel_schema(version INTEGER NOT NULL)"); !st) {
      return fail(st.error());
    }
    // MAX over an empty table still gives one row, holding NULL; COALESCE turns it into 0, so a
    // new database counts as version 0 and gets every step.
    auto row = c.query("SELECT COALESCE(MAX(version), 0)::bigint FROM vrel_schema");
    if (!row) return fail(row.error());
    std::int64_t version = row->i64(0, 0);
    // Checked before any step or the DELETE below, so a newer schema keeps its tables and its
    // version row.
    if (version > kSchemaVersion) {
      return failf(
          "the PostgreSQL database holds relay schema version {}, but this vrel-relay knows only "
          "versions up to {}; "
          "run a newer vrel-relay",
          version, kSchemaVersion);
    }
    // The flag only tells whether steps ran; ensureSchema reports success for either value.
    if (version == kSchemaVersion) return false;
    // The current version is also the index of the next step. From 0 this runs kSchemaSteps[0] and
    // [1]; from 1 only [1], which is kSchemaV2.
    for (auto step = version; step < kSchemaVersion; ++step) {
      // A step holds many statements in one string, so it goes through exec without parameters;
      // PostgreSQL accepts only one statement in a parameterized query.
      if (auto st = c.exec(kSchemaSteps[step]); !st) {
        return fail(st.error().wrap(fmt::format("schema version {}", step + 1)));
      }
    }
    // Delete and insert leave exactly one row, also on a new database, where an UPDATE would find
    // no row to change.
    if (auto st = c.exec("DELETE FROM vrel_schema"); !st) return fail(st.error());
    if (auto st = c.run("INSERT INTO vrel_schema(version) VALUES($1::integer)", kSchemaVersion);
        !st) {
      return fail(st.error());
    }
    return true;
  });
  // Failures inside the lambda, the refusal of a newer schema included, leave here with this
  // context added.
  if (!done) return fail(done.error().wrap("prepare relay schema"));
  return {};
}

}  // namespace vrel::relay::pg
