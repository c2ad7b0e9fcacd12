// The relay's operations, independent of HTTP: each takes the decoded
// request record and gives the answer record or a refusal carrying the
// HTTP status, the machine code and a human message.
//
// Rules enforced here: credentials, ownership of names and transfers,
// the Vrel name rules, identifier formats, the plan's limits (active
// names, file size, yearly volume), transfer lifetimes and the state of
// streaming transfers. Storage goes through RecordStore and BlobStore only.
#pragma once

#include <cstdint>
#include <span>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "relay/store/blob_store.h"
#include "relay/store/record_store.h"
#include "relay/service/refusal.h"
#include "wire/records.h"
#include "wire/transfers.h"

namespace vrel::relay {

// The length of an account's year: its yearly volume is counted per such
// period from the day its plan began, and a new plan runs for one.
inline constexpr std::int64_t kYearSeconds = 365 * 86400;

struct RelayLimits {
  // Largest piece size a stream may announce.
  std::int64_t MaxChunkSize = 16 << 20;
  // Most files in one envelope or stream.
  std::int64_t MaxFiles = wire::kMaxTransferFiles;
  // How far in the future a transfer may expire: the client's longest
  // lifetime (30 days) plus a day of clock difference.
  std::int64_t MaxLifetimeSeconds = (wire::kMaxTTLDays + 1) * std::int64_t{86400};
  // Unfinished streams a sender may hold at once, and the files they may
  // announce together: Free accounts, and paid plans (a tree of MaxFiles
  // files in one transfer fits either).
  std::int64_t FreeOpenStreams = 16;
  std::int64_t FreeOpenFiles = 10000;
  std::int64_t PaidOpenStreams = 256;
  std::int64_t PaidOpenFiles = 100000;
  // What each announced file's rows cost beside the manifest, charged to
  // the sender's volume with it.
  std::int64_t RecordBytesPerFile = 128;
  // An unfinished stream that stores no piece for this long is swept
  // before its expiry, with what it holds.
  std::int64_t IdleUploadSeconds = 86400;
  // Piece requests of one transfer a client may have open at once (each
  // on its own connection), offered in the stream's start and metadata
  // answers; 1 offers nothing, so clients go one piece at a time.
  std::int64_t PieceWindow = 4;
  // Pieces are taken and given in binary form too (wire/piece_codec.h),
  // offered as `binary_pieces` in the same answers.
  bool BinaryPieces = true;
};

class RelayService {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds

  RelayService(RecordStore& records, BlobStore& blobs, Clock clock = {}, RelayLimits limits = {});

  Answer<CreateFreeAccountResponse> createFreeAccount(const CreateFreeAccountRequest& req);
  Answer<RegisterVrelNameResponse> registerVrelName(const RegisterVrelNameRequest& req);
  Answer<PublicIdentity> findVrelName(const std::string& name);
  Answer<AccountEntitlement> accountStatus(const AccountStatusRequest& req);

  Answer<SendTransferResponse> sendTransfer(const SendTransferRequest& req);
  Answer<std::vector<TransferSummary>> listTransfers(const ListTransfersRequest& req);
  // The stored envelope's JSON text.
  Answer<std::string> getTransfer(const GetTransferRequest& req);
  Answer<DeleteTransferResponse> deleteTransfer(const DeleteTransferRequest& req);

  // Checks a credential as every operation that takes one does first, so
  // that an upload with a wrong one can be refused before its body is
  // parsed and its payloads decoded.
  Answer<void> checkCredential(const std::string& credential);

  Answer<StreamStartResponse> startStream(const StreamStartRequest& req);
  Answer<StreamChunkResponse> storeChunk(const StreamChunkRequest& req);
  // The same for a piece whose cipher text lies outside the request (in
  // the body it was decoded in); the request's own cipher text is not read.
  Answer<StreamChunkResponse> storeChunk(const StreamChunkRequest& req,
                                         std::span<const std::uint8_t> cipher_text);
  Answer<StreamStatusResponse> streamStatus(const StreamStatusRequest& req);
  Answer<StreamCompleteResponse> completeStream(const StreamCompleteRequest& req);
  Answer<StreamChunkGetResponse> getChunk(const StreamChunkGetRequest& req);
  // The same piece in binary form (wire/piece_codec.h), into `body` (its
  // content replaced, its memory used: the stored bytes are read there).
  Answer<void> getChunkBinary(const StreamChunkGetRequest& req, std::string& body);
  Answer<StreamTransferGetResponse> getStream(const StreamTransferGetRequest& req);
  Answer<StreamAckResponse> ackStream(const StreamAckRequest& req);
  Answer<std::vector<StreamListItem>> listStreams(const StreamListRequest& req);

  // Deletes expired transfers and streams, and unfinished streams idle for
  // longer than IdleUploadSeconds, with their blobs. Gives how many
  // transfers and streams went.
  Result<std::int64_t> sweepExpired();
  // Deletes blobs no record refers to that were written at least
  // min_age_seconds ago (younger ones may belong to a request in flight).
  Result<std::int64_t> sweepOrphanBlobs(std::int64_t min_age_seconds);

  std::int64_t now() const { return clock_(); }

  // Whether the record and blob stores answer.
  Status health();
  Result<std::int64_t> storedBytes() { return records_.storedBytes(); }
  // Called when a delete or acknowledgement found the disk full, after the
  // blobs concerned were removed; gives true when it freed more room (such
  // as a reserve file), and the delete is then tried once more.
  void onDiskFull(std::function<bool()> free_room) { free_room_ = std::move(free_room); }

 private:
  struct Caller;
  Answer<Caller> authenticate(const std::string& credential, bool allow_expired = false);
  // Authenticates the credential, then runs the operation's body with the
  // caller; a refused credential answers for the whole operation.
  template <class Body>
  auto withCaller(const std::string& credential, Body&& body, bool allow_expired = false)
      -> decltype(body(std::declval<const Caller&>()));
  Answer<NameRecord> ownedName(const Caller& caller, const std::string& name);
  // The recipient's record, once the sender is known to be a name of the
  // caller's account and the recipient exists.
  Answer<NameRecord> routeRecipient(const Caller& caller, const std::string& sender,
                                    const std::string& recipient);
  // The caller's live stream, where `party` names the caller's side.
  Answer<StreamRecord> streamOf(const Caller& caller, const std::string& transfer_id,
                                std::int64_t StreamRecord::*party);
  Answer<StreamRecord> senderStream(const Caller& caller, const std::string& transfer_id);
  Answer<StreamRecord> recipientStream(const Caller& caller, const std::string& transfer_id);
  UsageCharge chargeFor(const Caller& caller, std::int64_t bytes) const;
  AccountEntitlement entitlementOf(const AccountRecord& account) const;
  void discardBlob(const std::string& key);
  // A piece's record (its cipher text left empty), and its stored bytes
  // after what `data` holds; `head`, when given, adds to `data` first,
  // once the record is known.
  Answer<StreamChunkGetResponse> readChunk(
      const StreamChunkGetRequest& req, std::string& data,
      const std::function<void(const StreamChunkGetResponse&, std::string&)>& head = {});
  // The piece window the stream answers offer; nothing (0) for one.
  std::int64_t offeredWindow() const { return limits_.PieceWindow > 1 ? limits_.PieceWindow : 0; }

  RecordStore& records_;
  BlobStore& blobs_;
  Clock clock_;
  RelayLimits limits_;
  std::function<bool()> free_room_;
};

// Start of the usage year containing now for an account valid from
// valid_from (Unix seconds); years are 365 days.
std::int64_t usagePeriodStart(std::int64_t valid_from, std::int64_t now);

}  // namespace vrel::relay
