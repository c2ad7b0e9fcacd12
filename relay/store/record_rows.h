// What the SQL record stores share whatever their dialect: the column
// lists of each record, in the order the row mappers read them, and the
// mappers themselves, from any row accessor with i64(col), text(col) and
// bytes(col) (flags are integers, 0 or not). Placeholders, locking and the
// SQL around the lists stay with each backend.
//
// The lists are macros so that they join string literals: the backends
// key their prepared statements by the literal's address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "relay/store/record_store.h"

#define VREL_ACCOUNT_COLUMNS                                                                 \
  "id, account_id, credential_hash, plan, created_at, valid_from, valid_through, disabled, " \
  "usage_period, used_bytes"

// An account as inserted: every column but the generated id.
#define VREL_ACCOUNT_INSERT_COLUMNS                                                      \
  "account_id, credential_hash, plan, created_at, valid_from, valid_through, disabled, " \
  "usage_period, used_bytes"

#define VREL_NAME_COLUMNS "account, name, public_key, key_id, created_at"

// A name as registered, under its key.
#define VREL_NAME_INSERT_COLUMNS "name_key, name, account, public_key, key_id, created_at"

#define VREL_ENVELOPE_COLUMNS                                                                \
  "transfer_id, sender_account, recipient_account, recipient_key, type, sender, recipient, " \
  "created_at, expires_at, expires_unix, accepted_at, file_count, size_bytes, has_message, " \
  "stored_bytes, blob_key"

// A stream's own columns; the names are unique across streams and
// stream_files, so they stay unqualified in a join of the two.
#define VREL_STREAM_COLUMNS                                                                 \
  "id, transfer_id, sender_account, recipient_account, recipient_key, sender, created_at, " \
  "expires_at, expires_unix, manifest, file_count, original_bytes, complete, stored_bytes"

// A stream for a listing: its manifest left out (an empty text).
#define VREL_STREAM_LISTING_COLUMNS                                                         \
  "id, transfer_id, sender_account, recipient_account, recipient_key, sender, created_at, " \
  "expires_at, expires_unix, '', file_count, original_bytes, complete, stored_bytes"

// A stream as started: its own columns up to original_bytes, and when it
// last made progress.
#define VREL_STREAM_INSERT_COLUMNS                                                      \
  "transfer_id, sender_account, recipient_account, recipient_key, sender, created_at, " \
  "expires_at, expires_unix, manifest, file_count, original_bytes, progress_unix"

#define VREL_STREAM_FILE_COLUMNS "idx, file_id, original_size, chunk_size, chunk_count"

#define VREL_PIECE_COLUMNS "compression, encryption, original_size, stored_size, nonce, blob_key"

#define VREL_PIECE_SUMMARY_COLUMNS "file_idx, chunk, stored_size"

// Each file of a stream with the pieces it announced and those received,
// in manifest order; the stream's row ID is the placeholder that follows.
#define VREL_FILE_PROGRESS_SELECT                                                     \
  "SELECT f.file_id, f.chunk_count, "                                                 \
  "(SELECT COUNT(*) FROM pieces p WHERE p.stream = f.stream AND p.file_idx = f.idx) " \
  "FROM stream_files f WHERE f.stream = "

namespace vrel::relay::rows {

// The number of columns of VREL_STREAM_COLUMNS, where a join's next ones begin.
inline constexpr int kStreamColumns = 14;

template <class Row>
AccountRecord account(const Row& r) {
  AccountRecord a;
  a.RowID = r.i64(0);
  a.AccountID = r.text(1);
  a.CredentialHash = r.text(2);
  a.PlanKey = r.text(3);
  a.CreatedAt = r.text(4);
  a.ValidFrom = r.text(5);
  a.ValidThrough = r.text(6);
  a.Disabled = r.i64(7) != 0;
  a.UsagePeriod = r.i64(8);
  a.UsedBytes = r.i64(9);
  return a;
}

// The values of VREL_ACCOUNT_INSERT_COLUMNS, in order.
inline auto accountValues(const AccountRecord& a) {
  return std::tie(a.AccountID, a.CredentialHash, a.PlanKey, a.CreatedAt, a.ValidFrom,
                  a.ValidThrough, a.Disabled, a.UsagePeriod, a.UsedBytes);
}

template <class Row>
NameRecord name(const Row& r) {
  return NameRecord{r.i64(0), r.text(1), r.bytes(2), r.text(3), r.text(4)};
}

template <class Row>
EnvelopeRecord envelope(const Row& r) {
  EnvelopeRecord e;
  e.TransferID = r.text(0);
  e.SenderAccount = r.i64(1);
  e.RecipientAccount = r.i64(2);
  e.RecipientKey = r.text(3);
  e.Type = r.text(4);
  e.Sender = r.text(5);
  e.Recipient = r.text(6);
  e.CreatedAt = r.text(7);
  e.ExpiresAt = r.text(8);
  e.ExpiresUnix = r.i64(9);
  e.AcceptedAt = r.text(10);
  e.FileCount = r.i64(11);
  e.SizeBytes = r.i64(12);
  e.HasMessage = r.i64(13) != 0;
  e.StoredBytes = r.i64(14);
  e.BlobKey = r.text(15);
  return e;
}

// The values of VREL_ENVELOPE_COLUMNS, in order.
inline auto envelopeValues(const EnvelopeRecord& e) {
  return std::tie(e.TransferID, e.SenderAccount, e.RecipientAccount, e.RecipientKey, e.Type,
                  e.Sender, e.Recipient, e.CreatedAt, e.ExpiresAt, e.ExpiresUnix, e.AcceptedAt,
                  e.FileCount, e.SizeBytes, e.HasMessage, e.StoredBytes, e.BlobKey);
}

// A stream without its files.
template <class Row>
StreamRecord stream(const Row& r) {
  StreamRecord s;
  s.RowID = r.i64(0);
  s.TransferID = r.text(1);
  s.SenderAccount = r.i64(2);
  s.RecipientAccount = r.i64(3);
  s.RecipientKey = r.text(4);
  s.Sender = r.text(5);
  s.CreatedAt = r.text(6);
  s.ExpiresAt = r.text(7);
  s.ExpiresUnix = r.i64(8);
  s.Manifest = r.text(9);
  s.FileCount = r.i64(10);
  s.OriginalBytes = r.i64(11);
  s.Complete = r.i64(12) != 0;
  s.StoredBytes = r.i64(13);
  return s;
}

// The values of VREL_STREAM_INSERT_COLUMNS, in order.
inline auto streamValues(const StreamRecord& s) {
  return std::tie(s.TransferID, s.SenderAccount, s.RecipientAccount, s.RecipientKey, s.Sender,
                  s.CreatedAt, s.ExpiresAt, s.ExpiresUnix, s.Manifest, s.FileCount, s.OriginalBytes,
                  s.ProgressUnix);
}

// VREL_STREAM_FILE_COLUMNS, starting at column `first`.
template <class Row>
StreamFileRecord streamFile(const Row& r, int first = 0) {
  return StreamFileRecord{r.i64(first), r.text(first + 1), r.i64(first + 2), r.i64(first + 3),
                          r.i64(first + 4)};
}

// VREL_PIECE_COLUMNS of the piece at the given place.
template <class Row>
PieceRecord piece(const Row& r, std::int64_t file_index, std::int64_t chunk_number) {
  PieceRecord p;
  p.FileIndex = file_index;
  p.ChunkNumber = chunk_number;
  p.Compression = r.text(0);
  p.Encryption = r.text(1);
  p.OriginalSize = r.i64(2);
  p.StoredSize = r.i64(3);
  p.Nonce = r.bytes(4);
  p.BlobKey = r.text(5);
  return p;
}

template <class Row>
PieceSummary pieceSummary(const Row& r) {
  return PieceSummary{r.i64(0), r.i64(1), r.i64(2)};
}

// A row of VREL_FILE_PROGRESS_SELECT.
struct FileProgress {
  std::string FileID;
  std::int64_t ChunkCount = 0;
  std::int64_t Received = 0;
};

template <class Row>
FileProgress fileProgress(const Row& r) {
  return FileProgress{r.text(0), r.i64(1), r.i64(2)};
}

// kIncomplete, naming the first file that lacks pieces; nullopt when every
// piece of every file is there and the stream may be completed.
inline std::optional<RecordStore::Completion> missingPieces(
    const std::vector<FileProgress>& files) {
  for (const auto& f : files) {
    if (f.Received < f.ChunkCount) {
      RecordStore::Completion out;
      out.Outcome = RecordStore::CompleteOutcome::kIncomplete;
      out.MissingFileID = f.FileID;
      out.MissingPieces = f.ChunkCount - f.Received;
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace vrel::relay::rows
