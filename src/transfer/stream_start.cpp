/*
 * Prepares the announcement of a streaming transfer in two steps. newStreamTransfer makes and
 * wraps a key and fills in the header; the caller then adds files and folders, and signStreamStart
 * tags the finished request. Signing comes last, because changing a covered field afterwards
 * leaves a tag that no longer fits.
 */
#include "transfer/stream_start.h"

#include <ctime>

#include "base/clock.h"
#include "crypto/key_wrap.h"
#include "crypto/payload_cipher.h"
#include "transfer/manifest_signature.h"
#include "wire/transfers.h"

namespace vrel {

Result<NewStreamTransfer> newStreamTransfer(const TransferParties& parties, std::string transfer_id,
                                            int ttl_days) {
  const std::time_t now = std::time(nullptr);
  NewStreamTransfer out;
  StreamStartRequest& start = out.start;
  // Moved first, so the associated data below must read the ID from `start`; the parameter no
  // longer holds it.
  start.TransferID = std::move(transfer_id);
  auto key = generateSymmetricKey();
  if (!key) return fail(key.error());
  auto wrapped = wrapTransferKey(
      *key, parties.sender_private_key, parties.recipient_public_key,
      transferAAD(wire::kStreamVersion, start.TransferID, parties.sender, parties.recipient));
  if (!wrapped) return wrapf(wrapped.error(), "wrap transfer key");
  start.Version = std::string(wire::kStreamVersion);
  start.Sender = parties.sender;
  start.Recipient = parties.recipient;
  start.CreatedAt = formatRFC3339UTC(now);
  // The days are widened before multiplying, since the seconds may not fit an int; 7 days add
  // 604800.
  start.ExpiresAt = formatRFC3339UTC(now + static_cast<std::time_t>(ttl_days) * 24 * 3600);
  start.WrappedTransferKey = std::move(*wrapped);
  start.SenderKeyID = parties.sender_key_id;
  start.RecipientKeyID = parties.recipient_key_id;
  out.transfer_key = std::move(*key);
  return out;
}

Status signStreamStart(StreamStartRequest& start, const Bytes& transfer_key) {
  auto signature = signManifest(streamManifest(start), transfer_key);
  if (!signature) return fail(signature.error());
  start.ManifestSignature = std::move(*signature);
  // Drops an earlier tree tag, so a request without folders never carries one.
  start.TreeSignature.clear();
  if (hasTree(start)) {
    auto tree = signManifest(streamTreeManifest(start), transfer_key);
    if (!tree) return fail(tree.error());
    start.TreeSignature = std::move(*tree);
  }
  return {};
}

}  // namespace vrel
