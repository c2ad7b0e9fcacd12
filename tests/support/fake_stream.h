// A streaming transfer built the way a sender builds one, for the receive
// suite: sent to the in-process relay as alice would send it (publish), or
// served through a ScriptedTransport's per-operation handlers (install) so
// a test can answer what the real relay never would (wrong pieces, hostile
// IDs, absurd sizes). Either way a test can look at what the client sent. Header-only: the
// crypto and transfer code it uses is linked by the suites that include it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "crypto/identity_keys.h"
#include "crypto/key_wrap.h"
#include "crypto/payload_cipher.h"
#include "identity/identity.h"
#include "transfer/stream_piece.h"
#include "transfer/envelope.h"
#include "transfer/manifest_signature.h"
#include "transfer/sealing.h"
#include "wire/records.h"
#include "relay_client/relay_api.h"
#include "support/in_process_relay.h"
#include "support/scripted_transport.h"
#include "wire/transfers.h"

namespace vrel::testing {

// A streaming transfer from alice to bob, built the way a sender builds one,
// served by a ScriptedTransport, which keeps serving it after it was
// acknowledged, as a relay replaying it would. Tests change `meta` or `pieces` to make it
// hostile as a sender holding the key would (the manifest is signed as it is
// served), or set `rewrite` to change it as a relay would, after signing.
struct FakeStream {
  IdentityKeyPair alice = *generateIdentityKeyPair();
  IdentityKeyPair bob = *generateIdentityKeyPair();
  Bytes key = *generateSymmetricKey();
  StreamTransferGetResponse meta;
  // file ID -> pieces in order
  std::map<std::string, std::vector<StreamChunkGetResponse>> pieces;
  // Called for every piece request before it is answered.
  std::function<void(const StreamChunkGetRequest&)> on_piece;
  // Whether the sender signs the manifest.
  bool sign = true;
  // The relay's changes to the metadata, made after the sender signed it.
  std::function<void(StreamTransferGetResponse&)> rewrite;

  explicit FakeStream(std::string transfer_id = "stream_AAAAAAAAAAAAAAAAAAAAAA") {
    meta.TransferID = std::move(transfer_id);
    meta.Version = "1";
    meta.Sender = "alice";
    meta.Recipient = "bob";
    meta.SenderKeyID = alice.key_id;
    meta.RecipientKeyID = bob.key_id;
    meta.WrappedTransferKey = *wrapTransferKey(key, alice.private_key, bob.public_key, aad());
  }

  std::string aad() const {
    return transferAAD(meta.Version, meta.TransferID, meta.Sender, meta.Recipient);
  }

  Identity recipient() const {
    Identity id;
    id.Name = "bob";
    id.PublicKey = bob.public_key;
    id.PrivateKey = bob.private_key;
    id.KeyID = bob.key_id;
    id.Active = true;
    return id;
  }

  static StreamChunkGetResponse seal(const Bytes& key, std::string_view aad,
                                     const std::string& transfer_id, const std::string& file_id,
                                     std::int64_t n, const std::uint8_t* data, std::size_t size) {
    PayloadSealer sealer;
    auto sealed = sealer.seal({data, size}, key, streamChunkAAD(aad, file_id, n));
    StreamChunkGetResponse p;
    p.TransferID = transfer_id;
    p.FileID = file_id;
    p.ChunkNumber = n;
    p.Payload = ownedPayload(sealed.value());
    return p;
  }

  // Appends a file cut into pieces of chunk_size; returns its index.
  std::size_t addFile(const std::string& name, const std::string& content, std::int64_t chunk_size,
                      const std::string& sha256) {
    StreamTransferGetFile f;
    f.FileID = fmt::format("{}-file-{:03d}", meta.TransferID, meta.Files.size() + 1);
    f.FileName = name;
    f.OriginalSize = static_cast<std::int64_t>(content.size());
    f.ChunkSize = chunk_size;
    f.ChunkCount = wire::pieceCount(f.OriginalSize, chunk_size);
    f.SHA256 = sha256;
    auto& list = pieces[f.FileID];
    for (std::int64_t n = 0; n < f.ChunkCount; ++n) {
      std::size_t off = static_cast<std::size_t>(n * chunk_size);
      std::size_t len =
          std::min<std::size_t>(static_cast<std::size_t>(chunk_size), content.size() - off);
      list.push_back(seal(key, aad(), meta.TransferID, f.FileID, n,
                          reinterpret_cast<const std::uint8_t*>(content.data()) + off, len));
    }
    meta.Files.push_back(f);
    return meta.Files.size() - 1;
  }

  // The metadata as the relay answers it.
  StreamTransferGetResponse served() const {
    StreamTransferGetResponse out = meta;
    out.ManifestSignature.clear();
    out.TreeSignature.clear();
    if (sign) {
      out.ManifestSignature = *signManifest(streamManifest(out), key);
      if (hasTree(out)) out.TreeSignature = *signManifest(streamTreeManifest(out), key);
    }
    if (rewrite) rewrite(out);
    return out;
  }

  // Signs alice and bob up with their keys and sends the transfer as
  // alice: started with its signed manifest, every piece stored, completed.
  // Gives bob's credential.
  Result<std::string> publish(InProcessRelay& relay) const {
    const Relay as_alice{relay, relay.signUp("alice", alice.public_key, alice.key_id)};
    std::string bob_credential = relay.signUp("bob", bob.public_key, bob.key_id);
    const StreamTransferGetResponse m = served();
    StreamStartRequest start;
    start.Version = m.Version;
    start.TransferID = m.TransferID;
    start.Sender = m.Sender;
    start.Recipient = m.Recipient;
    auto now = std::time(nullptr);
    start.CreatedAt = formatRFC3339UTC(now);
    start.ExpiresAt = formatRFC3339UTC(now + 86400);
    start.SenderKeyID = m.SenderKeyID;
    start.RecipientKeyID = m.RecipientKeyID;
    start.WrappedTransferKey = m.WrappedTransferKey;
    start.Files = m.Files;
    start.ManifestSignature = m.ManifestSignature;
    start.Directories = m.Directories;
    start.TreeSignature = m.TreeSignature;
    if (auto st = StartStreamTransfer(as_alice, start); !st) return fail(st.error());
    for (const auto& [file_id, list] : pieces) {
      for (const auto& p : list) {
        StreamChunkRequest req{
            as_alice.credential, m.TransferID, {p.FileID, p.ChunkNumber, p.Payload}};
        if (auto st = StoreStreamChunk(as_alice, encodeJSON(req)); !st) {
          return fail(st.error());
        }
      }
    }
    if (auto st = CompleteStreamTransfer(as_alice, {"", m.TransferID}); !st)
      return fail(st.error());
    return bob_credential;
  }

  void install(ScriptedTransport& relay) {
    using wire::Operation;
    relay.on(Operation::GetStreamTransfer,
             [this](const ScriptedRequest&) { return jsonReply(served()); });
    relay.on(Operation::FindVrelName, [this](const ScriptedRequest& req) {
      if (req.name != "alice") return errorReply(404, "vrel_name_not_found", "no such name");
      PublicIdentity p;
      p.VrelName = "alice";
      p.PublicKey = alice.public_key;
      p.KeyID = alice.key_id;
      p.CreatedAt = "2025-01-01T00:00:00Z";
      p.Active = true;
      return jsonReply(p);
    });
    relay.on(Operation::GetStreamChunk, [this](const ScriptedRequest& r) {
      StreamChunkGetRequest req;
      if (!decodeJSON(r.body, req)) return errorReply(400, "bad_request", "bad body");
      if (on_piece) on_piece(req);
      auto it = pieces.find(req.FileID);
      if (it == pieces.end() || req.ChunkNumber < 0 ||
          req.ChunkNumber >= static_cast<std::int64_t>(it->second.size())) {
        return errorReply(404, "chunk_not_found", "no such piece");
      }
      return jsonReply(it->second[static_cast<std::size_t>(req.ChunkNumber)]);
    });
    relay.on(Operation::AcknowledgeStreamTransfer, [this](const ScriptedRequest&) {
      return jsonReply(StreamAckResponse{meta.TransferID, "acknowledged"});
    });
  }
};

}  // namespace vrel::testing
