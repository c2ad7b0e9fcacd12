// Every record that crosses the wire between the client and the relay,
// member by member, in the order and under the keys the relay expects.
// The relay server shares this header, so both ends agree by construction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "crypto/wrapped_key.h"

namespace vrel {

using json::kOmitEmpty;

// ---- Transfer envelope -----------------------------------------------------

// One sealed payload: the message or a file of an envelope, or one piece of
// a streamed file. Its members sit flat in the record that carries it.
struct SealedPayload {
  std::string Compression;
  std::string Encryption;
  std::int64_t OriginalSize = 0;
  std::int64_t StoredSize = 0;
  Bytes Nonce;
  Bytes CipherText;

  template <class V>
  void Describe(V& v) {
    v("compression", Compression);
    v("encryption", Encryption);
    v("original_size", OriginalSize);
    v("stored_size", StoredSize);
    v("nonce", Nonce);
    v("cipher_text", CipherText);
  }
};

// A sealed payload as its sealer holds it (transfer/sealing.h): the labels,
// nonce and ciphertext are views of the sealer's memory, valid until its
// next seal. Only ever encoded, never decoded, so it describes itself
// read-only, with the members of SealedPayload.
struct SealedPayloadView {
  std::string_view Compression;
  std::string_view Encryption;
  std::int64_t OriginalSize = 0;
  std::int64_t StoredSize = 0;
  std::span<const std::uint8_t> Nonce;
  std::span<const std::uint8_t> CipherText;

  template <class V>
  void Describe(V& v) const {
    v("compression", Compression);
    v("encryption", Encryption);
    v("original_size", OriginalSize);
    v("stored_size", StoredSize);
    v("nonce", Nonce);
    v("cipher_text", CipherText);
  }
};

// The message of an envelope.
using TransferPayload = SealedPayload;

struct TransferFile {
  std::string FileName;
  SealedPayload Payload;

  template <class V>
  void Describe(V& v) {
    v("file_name", FileName);
    Payload.Describe(v);
  }
};

struct TransferEnvelope {
  std::string Version;
  std::string TransferID;
  std::string Type;
  std::string Sender;
  std::string Recipient;
  std::string CreatedAt;
  std::string ExpiresAt;
  std::optional<TransferPayload> Message;
  std::vector<TransferFile> Files;
  std::optional<WrappedKey> WrappedTransferKey;
  std::string SenderKeyID;
  std::string RecipientKeyID;
  Bytes Signature;

  template <class V>
  void Describe(V& v) {
    v("version", Version);
    v("transfer_id", TransferID);
    v("type", Type);
    v("sender", Sender);
    v("recipient", Recipient);
    v("created_at", CreatedAt);
    v("expires_at", ExpiresAt);
    v("message", Message, kOmitEmpty);
    v("files", Files, kOmitEmpty);
    v("wrapped_transfer_key", WrappedTransferKey, kOmitEmpty);
    v("sender_key_id", SenderKeyID, kOmitEmpty);
    v("recipient_key_id", RecipientKeyID, kOmitEmpty);
    v("signature", Signature, kOmitEmpty);
  }
};

// ---- Accounts and names ----------------------------------------------------

struct PublicIdentity {
  std::string VrelName;
  Bytes PublicKey;
  std::string KeyID;
  std::string CreatedAt;
  bool Active = false;

  template <class V>
  void Describe(V& v) {
    v("vrel_name", VrelName);
    v("public_key", PublicKey);
    v("key_id", KeyID);
    v("created_at", CreatedAt);
    v("active", Active);
  }
};

struct AccountEntitlement {
  std::string AccountID;
  std::string Plan;
  std::string ValidFrom;
  std::string ValidThrough;
  std::int64_t MaxVrelNames = 0;
  std::int64_t MaxFileSizeBytes = 0;
  std::int64_t AnnualTransferBytes = 0;
  std::int64_t TransferUsedBytes = 0;
  std::string NetworkClass;
  bool Active = false;

  template <class V>
  void Describe(V& v) {
    v("account_id", AccountID);
    v("plan", Plan);
    v("valid_from", ValidFrom);
    v("valid_through", ValidThrough);
    v("max_vrel_names", MaxVrelNames);
    v("max_file_size_bytes", MaxFileSizeBytes);
    v("annual_transfer_bytes", AnnualTransferBytes);
    v("transfer_used_bytes", TransferUsedBytes);
    v("network_class", NetworkClass);
    v("active", Active);
  }
};

struct CreateFreeAccountRequest {
  std::string VrelName;
  Bytes PublicKey;
  std::string KeyID;

  template <class V>
  void Describe(V& v) {
    v("vrel_name", VrelName);
    v("public_key", PublicKey);
    v("key_id", KeyID);
  }
};

struct CreateFreeAccountResponse {
  std::string AccountCredential;
  AccountEntitlement Entitlement;
  PublicIdentity Identity;

  template <class V>
  void Describe(V& v) {
    v("account_credential", AccountCredential);
    v("entitlement", Entitlement);
    v("identity", Identity);
  }
};

struct RegisterVrelNameRequest {
  std::string AccountCredential;
  std::string VrelName;
  Bytes PublicKey;
  std::string KeyID;

  template <class V>
  void Describe(V& v) {
    v("account_credential", AccountCredential);
    v("vrel_name", VrelName);
    v("public_key", PublicKey);
    v("key_id", KeyID);
  }
};

struct RegisterVrelNameResponse {
  PublicIdentity Identity;

  template <class V>
  void Describe(V& v) {
    v("identity", Identity);
  }
};

// The body of GetAccountStatus, and of every request that carries only the
// credential.
struct AccountStatusRequest {
  std::string AccountCredential;

  template <class V>
  void Describe(V& v) {
    v("account_credential", AccountCredential);
  }
};

// ---- Envelope transfers ----------------------------------------------------

struct SendTransferRequest {
  std::string AccountCredential;
  TransferEnvelope Envelope;

  template <class V>
  void Describe(V& v) {
    v("account_credential", AccountCredential);
    v("envelope", Envelope);
  }
};

struct SendTransferResponse {
  std::string TransferID;
  std::string AcceptedAt;
  std::string ExpiresAt;
  std::int64_t StoredBytes = 0;
  std::int64_t AnnualTransferUsedBytes = 0;
  std::int64_t AnnualTransferRemainingBytes = 0;

  template <class V>
  void Describe(V& v) {
    v("transfer_id", TransferID);
    v("accepted_at", AcceptedAt);
    v("expires_at", ExpiresAt);
    v("stored_bytes", StoredBytes);
    v("annual_transfer_used_bytes", AnnualTransferUsedBytes);
    v("annual_transfer_remaining_bytes", AnnualTransferRemainingBytes);
  }
};

// ListTransfersRequest and StreamListRequest.
struct ListTransfersRequest {
  std::string AccountCredential;
  std::string VrelName;

  template <class V>
  void Describe(V& v) {
    v("account_credential", AccountCredential);
    v("vrel_name", VrelName);
  }
};
using StreamListRequest = ListTransfersRequest;

// GetTransferRequest and DeleteTransferRequest.
struct GetTransferRequest {
  std::string AccountCredential;
  std::string VrelName;
  std::string TransferID;

  template <class V>
  void Describe(V& v) {
    v("account_credential", AccountCredential);
    v("vrel_name", VrelName);
    v("transfer_id", TransferID);
  }
};
using DeleteTransferRequest = GetTransferRequest;

struct TransferSummary {
  std::string TransferID;
  std::string Type;
  std::string Sender;
  std::string Recipient;
  std::string CreatedAt;
  std::string ExpiresAt;
  std::int64_t FileCount = 0;
  std::int64_t SizeBytes = 0;
  bool HasMessage = false;

  template <class V>
  void Describe(V& v) {
    v("transfer_id", TransferID);
    v("type", Type);
    v("sender", Sender);
    v("recipient", Recipient);
    v("created_at", CreatedAt);
    v("expires_at", ExpiresAt);
    v("file_count", FileCount);
    v("size_bytes", SizeBytes);
    v("has_message", HasMessage);
  }
};

// ---- Streaming transfers ---------------------------------------------------

struct StreamListItem {
  std::string TransferID;
  std::string Sender;
  std::string Type;
  std::int64_t FileCount = 0;
  std::int64_t SizeBytes = 0;
  std::string CreatedAt;
  std::string ExpiresAt;

  template <class V>
  void Describe(V& v) {
    v("transfer_id", TransferID);
    v("sender", Sender);
    v("type", Type);
    v("file_count", FileCount);
    v("size_bytes", SizeBytes);
    v("created_at", CreatedAt);
    v("expires_at", ExpiresAt);
  }
};

// StreamFileManifest and StreamTransferGetFile.
struct StreamFileManifest {
  std::string FileID;
  std::string FileName;
  std::int64_t OriginalSize = 0;
  std::int64_t ChunkSize = 0;
  std::int64_t ChunkCount = 0;
  std::string SHA256;
  // A file sent as part of a folder: its path from the folder's parent,
  // elements joined by "/" ("photos/2024/a.jpg"; FileName stays the last
  // element), and whether it is executable. Both are left out for a plain
  // file, and both are covered by the tree signature only, so a receiver or
  // relay that does not know them sees a plain file.
  std::string Path;
  bool Executable = false;

  template <class V>
  void Describe(V& v) {
    v("file_id", FileID);
    v("file_name", FileName);
    v("original_size", OriginalSize);
    v("chunk_size", ChunkSize);
    v("chunk_count", ChunkCount);
    v("sha256", SHA256, kOmitEmpty);
    v("path", Path, kOmitEmpty);
    v("executable", Executable, kOmitEmpty);
  }
};
using StreamTransferGetFile = StreamFileManifest;

struct StreamStartRequest {
  std::string AccountCredential;
  std::string Version;
  std::string TransferID;
  std::string Sender;
  std::string Recipient;
  std::string CreatedAt;
  std::string ExpiresAt;
  std::string SenderKeyID;
  std::string RecipientKeyID;
  WrappedKey WrappedTransferKey;
  std::vector<StreamFileManifest> Files;
  // HMAC-SHA256 tag of the manifest (transfer/manifest_signature.h); left
  // out when empty, so a relay that does not know the member never sees it.
  Bytes ManifestSignature;
  // Sent folders: the paths of the folders that hold nothing sent (empty
  // ones), and the tag over the manifest with every path (the files' Path
  // and Executable, these). Left out when no file has a path.
  std::vector<std::string> Directories;
  Bytes TreeSignature;

  template <class V>
  void Describe(V& v) {
    v("account_credential", AccountCredential);
    v("version", Version);
    v("transfer_id", TransferID);
    v("sender", Sender);
    v("recipient", Recipient);
    v("created_at", CreatedAt);
    v("expires_at", ExpiresAt);
    v("sender_key_id", SenderKeyID, kOmitEmpty);
    v("recipient_key_id", RecipientKeyID, kOmitEmpty);
    v("wrapped_transfer_key", WrappedTransferKey);
    v("files", Files);
    v("manifest_signature", ManifestSignature, kOmitEmpty);
    v("directories", Directories, kOmitEmpty);
    v("tree_signature", TreeSignature, kOmitEmpty);
  }
};

struct StreamStartResponse {
  std::string TransferID;
  std::string Status;
  bool Resuming = false;
  // How many piece uploads of this transfer the relay takes at once, over
  // separate connections; 0 (absent): one at a time.
  std::int64_t PieceWindow = 0;
  // The relay takes pieces in binary form (StoreStreamChunkBinary).
  bool BinaryPieces = false;

  template <class V>
  void Describe(V& v) {
    v("transfer_id", TransferID);
    v("status", Status);
    v("resuming", Resuming);
    v("piece_window", PieceWindow, kOmitEmpty);
    v("binary_pieces", BinaryPieces, kOmitEmpty);
  }
};

struct StreamChunk {
  std::string FileID;
  std::int64_t ChunkNumber = 0;
  SealedPayload Payload;

  template <class V>
  void Describe(V& v) {
    v("file_id", FileID);
    v("chunk_number", ChunkNumber);
    Payload.Describe(v);
  }
};

struct StreamChunkRequest {
  std::string AccountCredential;
  std::string TransferID;
  StreamChunk Chunk;

  template <class V>
  void Describe(V& v) {
    v("account_credential", AccountCredential);
    v("transfer_id", TransferID);
    v("chunk", Chunk);
  }
};

// StreamChunkRequest as the sender encodes it, every member a view: the
// piece's ciphertext is written from the sealer's buffer, never copied
// into a record first.
struct StreamChunkUpload {
  struct Piece {
    std::string_view FileID;
    std::int64_t ChunkNumber = 0;
    SealedPayloadView Payload;

    template <class V>
    void Describe(V& v) const {
      v("file_id", FileID);
      v("chunk_number", ChunkNumber);
      Payload.Describe(v);
    }
  };
  std::string_view AccountCredential;
  std::string_view TransferID;
  Piece Chunk;

  template <class V>
  void Describe(V& v) const {
    v("account_credential", AccountCredential);
    v("transfer_id", TransferID);
    v("chunk", Chunk);
  }
};

struct StreamChunkResponse {
  std::string TransferID;
  std::string FileID;
  std::int64_t ChunkNumber = 0;
  std::int64_t StoredBytes = 0;

  template <class V>
  void Describe(V& v) {
    v("transfer_id", TransferID);
    v("file_id", FileID);
    v("chunk_number", ChunkNumber);
    v("stored_bytes", StoredBytes);
  }
};

// StreamStatusRequest, StreamCompleteRequest, StreamTransferGetRequest and
// StreamAckRequest.
struct StreamTransferRequest {
  std::string AccountCredential;
  std::string TransferID;

  template <class V>
  void Describe(V& v) {
    v("account_credential", AccountCredential);
    v("transfer_id", TransferID);
  }
};
using StreamStatusRequest = StreamTransferRequest;
using StreamCompleteRequest = StreamTransferRequest;
using StreamTransferGetRequest = StreamTransferRequest;
using StreamAckRequest = StreamTransferRequest;

struct ChunkRange {
  std::int64_t First = 0;
  std::int64_t Last = 0;

  template <class V>
  void Describe(V& v) {
    v("first", First);
    v("last", Last);
  }
};

struct StreamFileStatus {
  std::string FileID;
  std::int64_t ChunkCount = 0;
  std::int64_t ReceivedChunks = 0;
  std::int64_t ReceivedBytes = 0;
  std::vector<ChunkRange> ReceivedRanges;

  template <class V>
  void Describe(V& v) {
    v("file_id", FileID);
    v("chunk_count", ChunkCount);
    v("received_chunks", ReceivedChunks);
    v("received_bytes", ReceivedBytes);
    v("received_ranges", ReceivedRanges);
  }
};

struct StreamStatusResponse {
  std::string TransferID;
  std::string Status;
  std::vector<StreamFileStatus> Files;

  template <class V>
  void Describe(V& v) {
    v("transfer_id", TransferID);
    v("status", Status);
    v("files", Files);
  }
};

struct StreamCompleteResponse {
  std::string TransferID;
  std::string Status;
  std::int64_t StoredBytes = 0;
  std::int64_t OriginalBytes = 0;

  template <class V>
  void Describe(V& v) {
    v("transfer_id", TransferID);
    v("status", Status);
    v("stored_bytes", StoredBytes);
    v("original_bytes", OriginalBytes);
  }
};

struct StreamChunkGetRequest {
  std::string AccountCredential;
  std::string TransferID;
  std::string FileID;
  std::int64_t ChunkNumber = 0;

  template <class V>
  void Describe(V& v) {
    v("account_credential", AccountCredential);
    v("transfer_id", TransferID);
    v("file_id", FileID);
    v("chunk_number", ChunkNumber);
  }
};

struct StreamChunkGetResponse {
  std::string TransferID;
  std::string FileID;
  std::int64_t ChunkNumber = 0;
  SealedPayload Payload;

  template <class V>
  void Describe(V& v) {
    v("transfer_id", TransferID);
    v("file_id", FileID);
    v("chunk_number", ChunkNumber);
    Payload.Describe(v);
  }
};

struct StreamTransferGetResponse {
  std::string TransferID;
  std::string Version;
  std::string Sender;
  std::string Recipient;
  std::string SenderKeyID;
  std::string RecipientKeyID;
  WrappedKey WrappedTransferKey;
  std::int64_t OriginalBytes = 0;
  std::int64_t StoredBytes = 0;
  std::string CreatedAt;
  std::string ExpiresAt;
  std::vector<StreamTransferGetFile> Files;
  Bytes ManifestSignature;  // as the sender started the transfer; may be absent
  // How many piece requests of this transfer the relay answers at once,
  // over separate connections; 0 (absent): one at a time.
  std::int64_t PieceWindow = 0;
  // The relay gives pieces in binary form (GetStreamChunkBinary).
  bool BinaryPieces = false;
  std::vector<std::string> Directories;  // as in StreamStartRequest
  Bytes TreeSignature;

  template <class V>
  void Describe(V& v) {
    v("transfer_id", TransferID);
    v("version", Version);
    v("sender", Sender);
    v("recipient", Recipient);
    v("sender_key_id", SenderKeyID);
    v("recipient_key_id", RecipientKeyID);
    v("wrapped_transfer_key", WrappedTransferKey);
    v("original_bytes", OriginalBytes);
    v("stored_bytes", StoredBytes);
    v("created_at", CreatedAt);
    v("expires_at", ExpiresAt);
    v("files", Files);
    v("manifest_signature", ManifestSignature, kOmitEmpty);
    v("piece_window", PieceWindow, kOmitEmpty);
    v("binary_pieces", BinaryPieces, kOmitEmpty);
    v("directories", Directories, kOmitEmpty);
    v("tree_signature", TreeSignature, kOmitEmpty);
  }
};

struct StreamAckResponse {
  std::string TransferID;
  std::string Status;

  template <class V>
  void Describe(V& v) {
    v("transfer_id", TransferID);
    v("status", Status);
  }
};

// The answer of DeleteTransfer: the same members (the client reads none).
using DeleteTransferResponse = StreamAckResponse;

// The relay's error body.
struct ErrorBody {
  std::string Code;
  std::string Message;

  template <class V>
  void Describe(V& v) {
    v("code", Code);
    v("message", Message);
  }
};

}  // namespace vrel
