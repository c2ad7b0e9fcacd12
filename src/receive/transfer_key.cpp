/*
 * Turns the metadata of a received transfer into the key and associated data its payloads are
 * opened with. Both public overloads list their record's fields as a KeyedTransfer and hand it to
 * openKey, which returns at the first step that fails. Local comparisons come first, then the
 * sender lookup through the relay, the pin check and the unwrapping; the manifest comes last
 * because its check takes the unwrapped key.
 */
#include "receive/transfer_key.h"

#include <string_view>

#include "base/quote.h"
#include "base/text.h"
#include "crypto/key_wrap.h"
#include "identity/known_keys.h"
#include "receive/manifest_check.h"
#include "transfer/envelope.h"
#include "transfer/manifest_signature.h"

namespace vrel {
namespace {

// What both kinds of transfer carry to open their key.
struct KeyedTransfer {
  std::string_view kind;  // "transfer" or "streaming transfer", as messages name it
  const std::string& version;
  const std::string& transfer_id;
  const std::string& sender;
  const std::string& recipient;
  const std::string& sender_key_id;
  const std::string& recipient_key_id;
  const WrappedKey& wrapped_key;
  // Held by value because it is built for the call; the references around it point into the
  // caller's record, which must outlive this struct.
  std::string manifest;
  const Bytes& signature;
};

Result<OpenedTransferKey> openKey(const Relay& client, LocalState& local, TrustPolicy trust,
                                  const KeyedTransfer& t, const Identity& identity,
                                  Output& output) {
  if (!equalFold(t.recipient, identity.Name)) {
    return failAs(ErrorCode::kKeyMismatch, "{} belongs to a different recipient", t.kind);
  }
  // An empty key ID skips this comparison. Both recipient checks precede the lookup, so a transfer
  // addressed to someone else costs no relay request and touches no pin.
  if (!t.recipient_key_id.empty() && t.recipient_key_id != identity.KeyID) {
    return failAs(ErrorCode::kKeyMismatch, "{} was encrypted for a different recipient key",
                  t.kind);
  }
  auto sender = FindVrelName(client, t.sender);
  if (!sender) return wrapf(sender.error(), "find sender identity {}", quote(t.sender));
  // Runs before the looked-up key is used, so a rejected key reaches neither the unwrapping nor
  // the manifest check. A failure further down does not undo a pin made here.
  if (auto st = checkAndPinKey(local, t.sender, *sender, KeyUse::kSender, trust); !st) {
    return fail(st.error());
  }
  if (!t.sender_key_id.empty() && t.sender_key_id != sender->KeyID) {
    return failAs(ErrorCode::kKeyMismatch, "sender key mismatch for {}", quote(t.sender));
  }
  OpenedTransferKey out;
  // Built from the fields the transfer itself states, so they must equal what the sender used when
  // wrapping the key.
  out.aad = transferAAD(t.version, t.transfer_id, t.sender, t.recipient);
  auto key = unwrapTransferKey(t.wrapped_key, identity.PrivateKey, sender->PublicKey, out.aad);
  if (!key)
    return fail(key.error().mark(ErrorCode::kIntegrity).wrap(fmt::format("unwrap {} key", t.kind)));
  out.key = std::move(*key);
  // Names, sizes, labels and the file list are plain JSON the relay could
  // have rewritten; nothing of them is acted on before this check.
  if (auto st = acceptManifest(local, {t.sender, sender->PublicKey}, t.manifest, t.signature,
                               out.key, t.kind, t.transfer_id, output);
      !st) {
    return fail(st.error());
  }
  return out;
}

}  // namespace

Result<OpenedTransferKey> openTransferKey(const Relay& client, LocalState& local, TrustPolicy trust,
                                          const TransferEnvelope& envelope,
                                          const Identity& identity, Output& output) {
  // The braces fill KeyedTransfer by position. Several neighbours are plain strings, so swapping
  // two of them would still compile and only fail in the checks.
  return openKey(client, local, trust,
                 {"transfer", envelope.Version, envelope.TransferID, envelope.Sender,
                  envelope.Recipient, envelope.SenderKeyID, envelope.RecipientKeyID,
                  *envelope.WrappedTransferKey, envelopeManifest(envelope), envelope.Signature},
                 identity, output);
}

Result<OpenedTransferKey> openTransferKey(const Relay& client, LocalState& local, TrustPolicy trust,
                                          const StreamTransferGetResponse& metadata,
                                          const Identity& identity, Output& output) {
  return openKey(
      client, local, trust,
      {"streaming transfer", metadata.Version, metadata.TransferID, metadata.Sender,
       metadata.Recipient, metadata.SenderKeyID, metadata.RecipientKeyID,
       metadata.WrappedTransferKey, streamManifest(metadata), metadata.ManifestSignature},
      identity, output);
}

}  // namespace vrel
