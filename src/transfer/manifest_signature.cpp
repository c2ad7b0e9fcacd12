/*
 * Turns the fields of an envelope or a streaming transfer into one byte string, then tags it or
 * checks a tag over it. The manifest functions feed a ManifestWriter in a fixed order and take its
 * string at the end; sender and receiver must produce identical bytes, so adding, dropping or
 * reordering an item breaks every existing tag. Start request and fetched metadata share one
 * helper, so equal fields give equal manifests. checkManifest recomputes the tag through
 * signManifest and compares.
 */
#include "transfer/manifest_signature.h"

#include <cstdint>

#include "crypto/hmac.h"

namespace vrel {
namespace {

// Appends length-prefixed items; see the header for the encoding.
class ManifestWriter {
 public:
  explicit ManifestWriter(std::string_view label) { text(label); }

  // The length in front keeps field borders apart: "ab" then "c" is written as 2, ab, 1, c, which
  // differs from "a" then "bc", so bytes cannot slide from one field to the next unnoticed.
  void text(std::string_view s) {
    length(s.size());
    out_.append(s);
  }
  void bytes(const Bytes& b) {
    length(b.size());
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  void integer(std::int64_t v) {
    length(8);
    // The cast keeps the two's complement bits, so -1 becomes eight 0xff bytes.
    bigEndian(static_cast<std::uint64_t>(v));
  }
  void flag(bool v) {
    length(1);
    out_.push_back(v ? '\x01' : '\x00');
  }
  void payload(const SealedPayload& p) {
    text(p.Compression);
    text(p.Encryption);
    integer(p.OriginalSize);
    integer(p.StoredSize);
    bytes(p.Nonce);
  }
  // Empties the writer by moving its string out, so it must be the last call.
  std::string take() { return std::move(out_); }

 private:
  void length(std::size_t n) { bigEndian(static_cast<std::uint64_t>(n)); }
  void bigEndian(std::uint64_t v) {
    // Shifts from the top byte down, which gives the same bytes on any host: 0x0102 is written as
    // six zero bytes, then 01 and 02.
    for (int shift = 56; shift >= 0; shift -= 8) {
      out_.push_back(static_cast<char>((v >> shift) & 0xff));
    }
  }

  std::string out_;
};

std::string streamManifestOf(std::string_view transfer_id, std::string_view sender,
                             std::string_view recipient, std::string_view sender_key_id,
                             std::string_view recipient_key_id,
                             const std::vector<StreamFileManifest>& files) {
  ManifestWriter w(kStreamManifestLabel);
  w.text(transfer_id);
  w.text(sender);
  w.text(recipient);
  w.text(sender_key_id);
  w.text(recipient_key_id);
  // The count goes before the files, so the list's end is fixed by the manifest itself.
  w.integer(static_cast<std::int64_t>(files.size()));
  for (const StreamFileManifest& f : files) {
    w.text(f.FileID);
    w.text(f.FileName);
    w.integer(f.OriginalSize);
    w.integer(f.ChunkSize);
    w.integer(f.ChunkCount);
    w.text(f.SHA256);
  }
  return w.take();
}

template <class Record>
bool hasTreeOf(const Record& r) {
  if (!r.Directories.empty()) return true;
  for (const StreamFileManifest& f : r.Files) {
    if (!f.Path.empty() || f.Executable) return true;
  }
  return false;
}

template <class Record>
std::string treeManifestOf(const Record& r) {
  ManifestWriter w(kStreamTreeManifestLabel);
  // Nesting the whole stream manifest ties the paths to the file IDs and hashes inside it; the
  // loop below then needs just path and flag, matched to those files by position.
  w.text(streamManifest(r));
  w.integer(static_cast<std::int64_t>(r.Files.size()));
  for (const StreamFileManifest& f : r.Files) {
    w.text(f.Path);
    w.flag(f.Executable);
  }
  w.integer(static_cast<std::int64_t>(r.Directories.size()));
  for (const std::string& d : r.Directories) w.text(d);
  return w.take();
}

}  // namespace

std::string envelopeManifest(const TransferEnvelope& envelope) {
  ManifestWriter w(kEnvelopeManifestLabel);
  w.text(envelope.Version);
  w.text(envelope.TransferID);
  w.text(envelope.Type);
  w.text(envelope.Sender);
  w.text(envelope.Recipient);
  w.text(envelope.SenderKeyID);
  w.text(envelope.RecipientKeyID);
  // Written even without a message, so an absent message differs from one whose fields are all
  // empty.
  w.flag(envelope.Message.has_value());
  if (envelope.Message) w.payload(*envelope.Message);
  w.integer(static_cast<std::int64_t>(envelope.Files.size()));
  for (const TransferFile& f : envelope.Files) {
    w.text(f.FileName);
    w.payload(f.Payload);
  }
  return w.take();
}

std::string streamManifest(const StreamStartRequest& start) {
  return streamManifestOf(start.TransferID, start.Sender, start.Recipient, start.SenderKeyID,
                          start.RecipientKeyID, start.Files);
}

std::string streamManifest(const StreamTransferGetResponse& metadata) {
  return streamManifestOf(metadata.TransferID, metadata.Sender, metadata.Recipient,
                          metadata.SenderKeyID, metadata.RecipientKeyID, metadata.Files);
}

bool hasTree(const StreamStartRequest& start) { return hasTreeOf(start); }
bool hasTree(const StreamTransferGetResponse& metadata) { return hasTreeOf(metadata); }
std::string streamTreeManifest(const StreamStartRequest& start) { return treeManifestOf(start); }
std::string streamTreeManifest(const StreamTransferGetResponse& metadata) {
  return treeManifestOf(metadata);
}

Result<Bytes> signManifest(std::string_view manifest, const Bytes& transfer_key) {
  // The HMAC runs under a derived key, not the transfer key itself, which also encrypts payloads.
  auto key = hkdfSHA256(transfer_key, kManifestKeyLabel, kHMACSHA256Size);
  if (!key) return wrapf(key.error(), "sign manifest");
  auto tag = hmacSHA256(*key, manifest);
  if (!tag) return wrapf(tag.error(), "sign manifest");
  return std::move(*tag);
}

Result<ManifestCheck> checkManifest(std::string_view manifest, const Bytes& signature,
                                    const Bytes& transfer_key) {
  if (signature.empty()) return ManifestCheck::kUnsigned;
  auto expected = signManifest(manifest, transfer_key);
  if (!expected) return fail(expected.error());
  // A mismatch is a value, not an error: callers must look at the result, not just at whether
  // there is one.
  return equalConstantTime(*expected, signature) ? ManifestCheck::kMatches
                                                 : ManifestCheck::kMismatch;
}

}  // namespace vrel
