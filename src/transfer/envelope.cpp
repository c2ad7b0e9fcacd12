/*
 * Builds an encrypted transfer from a message, files or both, and checks the basic shape of an
 * envelope. buildTransfer draws a new ID and a new symmetric key, seals each payload under that
 * key, wraps the key for the recipient and signs the manifest last. One string made of version,
 * ID, sender and recipient is bound into each seal and into the key wrap, so these four fields
 * must be final before anything is sealed. The unwrapped key is handed back beside the envelope.
 */
#include "transfer/envelope.h"

#include "base/clock.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "crypto/key_wrap.h"
#include "crypto/payload_cipher.h"
#include "crypto/random.h"
#include "transfer/manifest_signature.h"
#include "transfer/sealing.h"
#include "wire/transfers.h"

namespace vrel {
namespace {

// Hex spends two characters on each byte, so an ID of 32 characters would take 16 random bytes.
// The length has to be even for the ID to come out at full size.
constexpr std::size_t kTransferIDBytes = wire::kEnvelopeTransferIDLength / 2;

using Days = std::chrono::days;
constexpr Days kDefaultTTL{wire::kDefaultTTLDays};
constexpr Days kMinTTL{wire::kMinTTLDays};
constexpr Days kMaxTTL{wire::kMaxTTLDays};

}  // namespace

Result<std::string> newTransferID() {
  auto raw = randomBytes(kTransferIDBytes);
  if (!raw) return wrapf(raw.error(), "generate transfer ID");
  return hexLower(raw->data(), raw->size());
}

// Joins the four parts in a fixed order: "1", "ab", "x" and "y" give "1|ab|x|y". Opening needs
// exactly the same bytes, so a change to the order or the separator makes existing transfers
// impossible to open. The 3 in the reserve is for the separators.
std::string transferAAD(std::string_view version, std::string_view transfer_id,
                        std::string_view sender, std::string_view recipient) {
  std::string aad;
  aad.reserve(version.size() + transfer_id.size() + sender.size() + recipient.size() + 3);
  aad.append(version).append("|").append(transfer_id).append("|");
  aad.append(sender).append("|").append(recipient);
  return aad;
}

namespace {

Result<SealedPayload> sealBytes(PayloadSealer& sealer, std::span<const std::uint8_t> data,
                                const Bytes& key, std::string_view aad) {
  auto sealed = sealer.seal(data, key, aad);
  if (!sealed) return fail(std::move(sealed.error().error));
  // The envelope is one record holding every ciphertext: each is copied
  // out of the sealer.
  return ownedPayload(*sealed);
}

// A view, not a copy: the text must stay alive and unchanged while the span is in use. sealFile
// keeps the file's content in a local until sealing is done.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads the file whole (following links; directories refused) and seals
// it under its base name.
Result<TransferFile> sealFile(PayloadSealer& sealer, const std::string& path, const Bytes& key,
                              std::string_view aad) {
  auto info = statPath(path);  // follows links: a link to a file sends the file
  if (!info) return wrapf(info.error(), "open file {}", quote(path));
  if (info->is_dir) return failf("{} is a directory, not a file", quote(path));
  auto content = readFile(path);
  if (!content) return wrapf(content.error(), "read file {}", quote(path));
  auto payload = sealBytes(sealer, bytesOf(*content), key, aad);
  if (!payload) return wrapf(payload.error(), "prepare file {}", quote(path));
  TransferFile file;
  // Only the last path component travels, so "/tmp/docs/a.txt" is sent as "a.txt" and the sender's
  // directories stay out of the envelope.
  file.FileName = baseName(path);
  file.Payload = std::move(*payload);
  return file;
}

}  // namespace

Result<BuiltTransfer> buildTransfer(const TransferParties& parties, const std::string& message,
                                    const std::vector<std::string>& file_paths,
                                    std::chrono::seconds ttl) {
  const std::string& sender = parties.sender;
  const std::string& recipient = parties.recipient;
  if (sender.empty()) return failf("sender is required");
  if (recipient.empty()) return failf("recipient is required");
  if (message.empty() && file_paths.empty()) {
    return failf("transfer must contain a message or file");
  }
  // Zero or a negative value asks for the default, so the range check below sees positive values
  // only. Both bounds are allowed, and the comparison is made in seconds: with a minimum of one
  // day, 86400 passes and 86399 is refused.
  if (ttl <= std::chrono::seconds::zero()) ttl = kDefaultTTL;
  if (ttl < kMinTTL || ttl > kMaxTTL) {
    return failf("transfer TTL must be between {} and {} days", kMinTTL.count(), kMaxTTL.count());
  }

  auto id = newTransferID();
  if (!id) return fail(id.error());
  auto key = generateSymmetricKey();
  if (!key) return fail(key.error());

  // Whole seconds, the fraction dropped; the expiry is the same instant
  // plus the time-to-live.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::time_t created = std::chrono::system_clock::to_time_t(now);

  BuiltTransfer built;
  TransferEnvelope& env = built.envelope;
  env.Version = wire::kEnvelopeVersion;
  env.TransferID = std::move(*id);
  // An empty message counts as none. The check above has ruled out having neither, so an empty
  // message here means there are files. validateTransferEnvelope knows the same three words, and a
  // new type must be added in both places.
  env.Type = message.empty() ? "file" : (file_paths.empty() ? "message" : "mixed");
  env.Sender = sender;
  env.Recipient = recipient;
  env.CreatedAt = formatRFC3339UTC(created);
  // Computed from the same whole second as CreatedAt, so the two differ by exactly the
  // time-to-live: a ttl of 86400 gives the same time of day one day later.
  env.ExpiresAt = formatRFC3339UTC(created + static_cast<std::time_t>(ttl.count()));

  // The same bytes bind the wrapped key and every payload to this transfer.
  const std::string aad = transferAAD(env.Version, env.TransferID, env.Sender, env.Recipient);
  PayloadSealer sealer;
  if (!message.empty()) {
    auto payload = sealBytes(sealer, bytesOf(message), *key, aad);
    if (!payload) return wrapf(payload.error(), "prepare message");
    env.Message = std::move(*payload);
  }
  env.Files.reserve(file_paths.size());
  for (const std::string& path : file_paths) {
    // One file that cannot be read or sealed ends the whole build; no envelope with some files
    // left out is returned. The files keep the order of file_paths.
    auto file = sealFile(sealer, path, *key, aad);
    if (!file) return fail(file.error());
    env.Files.push_back(std::move(*file));
  }

  auto wrapped =
      wrapTransferKey(*key, parties.sender_private_key, parties.recipient_public_key, aad);
  if (!wrapped) return wrapf(wrapped.error(), "wrap transfer key");
  env.WrappedTransferKey = std::move(*wrapped);
  // envelopeManifest reads env as it stands at that moment, so the fields are filled in before
  // signing. Changing a field the manifest covers afterwards would make the signature fail to
  // match.
  env.SenderKeyID = parties.sender_key_id;
  env.RecipientKeyID = parties.recipient_key_id;
  // Names, sizes, labels and the file list are outside every ciphertext;
  // the tag lets the recipient see whether the relay changed them.
  auto signature = signManifest(envelopeManifest(env), *key);
  if (!signature) return fail(signature.error());
  env.Signature = std::move(*signature);
  // Moved out last, since sealing, wrapping and signing all still read *key.
  built.transfer_key = std::move(*key);
  return built;
}

// Looks at the required fields and at whether the contents fit the type, and reports the first
// problem found. It decrypts nothing and does not look at the dates, the wrapped key or the
// signature.
Status validateTransferEnvelope(const TransferEnvelope& envelope) {
  if (envelope.Version.empty()) return failf("transfer version is missing");
  if (envelope.TransferID.empty()) return failf("transfer ID is missing");
  if (envelope.Sender.empty()) return failf("transfer sender is missing");
  if (envelope.Recipient.empty()) return failf("transfer recipient is missing");
  const bool has_message = envelope.Message.has_value();
  const bool has_files = !envelope.Files.empty();
  if (envelope.Type == "file") {
    if (!has_files) return failf("file transfer contains no files");
  } else if (envelope.Type == "mixed") {
    if (!has_message || !has_files) return failf("mixed transfer must contain a message and files");
  } else if (envelope.Type == "message") {
    if (!has_message) return failf("message transfer contains no message");
  } else {
    return failf("unsupported transfer type {}", quote(envelope.Type));
  }
  return {};
}

}  // namespace vrel
