// An in-process stand-in relay for the streaming tests. Each endpoint is a
// handler the test sets, so a test can answer what the real relay never
// would (wrong pieces, hostile IDs, absurd sizes) and look at what the
// client sent. Header-only so the send and receive suites share it.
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

#include <httplib.h>

#include "base/json.h"
#include "crypto/compression.h"
#include "crypto/identity_keys.h"
#include "crypto/key_wrap.h"
#include "crypto/payload_cipher.h"
#include "identity/identity.h"
#include "transfer/stream_piece.h"
#include "transfer/envelope.h"
#include "wire/records.h"
#include "wire/transfers.h"

namespace vrel::testing {

// What a handler returns; the dispatcher copies it into the HTTP response. A default-constructed
// reply is a 200 with an empty body.
struct FakeReply {
  int status = 200;
  std::string body;
};

// Encodes the record as it stands with status 200, so a test can serve a record whose fields
// contradict each other.
template <class T>
FakeReply jsonReply(const T& record) {
  return {200, encodeJSON(record)};
}
inline FakeReply errorReply(int status, const std::string& code, const std::string& message) {
  return {status, encodeJSON(ErrorBody{code, message})};
}

// Handlers are looked up by exact path and run on the HTTP server's threads, while tests call on()
// and requests() from their own. mu_ guards the two containers both sides touch.
class StreamRelayServer {
 public:
  using Handler = std::function<FakeReply(const std::string& body)>;

  StreamRelayServer() {
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      // The handler is copied out under the lock and run after it is released. mu_ is not
      // recursive, so a handler that calls on() or requests() would otherwise deadlock.
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the lookup, so a request that ends in the 404 below is listed too.
        requests_.emplace_back(req.path, req.body);
        auto it = handlers_.find(req.path);
        if (it != handlers_.end()) handler = it->second;
      }
      FakeReply reply = handler ? handler(req.body)
                                : errorReply(404, "not_found", "no handler for " + req.path);
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    };
    // GET and POST share one dispatcher and the method is not recorded: a handler answers both for
    // its path.
    server_.Post(".*", dispatch);
    server_.Get(".*", dispatch);
    // The system picks a free port, so tests can run side by side. Binding before the thread
    // starts means url() has its port as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server that is running: wait for the loop, or
    // a quick test's destructor would leave it blocked in accept.
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) {
      // At 1 ms a try, the wait gives up after roughly ten seconds instead of hanging the
      // constructor.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The join must finish before the members go, because the listening thread uses server_ and,
  // through the dispatcher, the handlers and the request list.
  ~StreamRelayServer() {
    server_.stop();
    thread_.join();
  }
  // The dispatcher and the thread both hold `this`, so the object must stay where it was built.
  StreamRelayServer(const StreamRelayServer&) = delete;
  StreamRelayServer& operator=(const StreamRelayServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replaces an earlier handler for the same path; requests already dispatched keep the copy they
  // took.
  void on(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[path] = std::move(handler);
  }

  // (path, body) of every request so far, in order.
  std::vector<std::pair<std::string, std::string>> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.first);
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::pair<std::string, std::string>> requests_;
};

inline constexpr char kGetPath[] = "/v1/transfers/stream/get";
inline constexpr char kChunkGetPath[] = "/v1/transfers/stream/chunk/get";
inline constexpr char kAckPath[] = "/v1/transfers/stream/ack";

// A streaming transfer from alice to bob, built the way a sender builds one,
// served by a StreamRelayServer. Tests change `meta` or `pieces` to make it hostile.
struct FakeStream {
  // The keys are initialized before the constructor body runs, which needs them to wrap the
  // transfer key.
  IdentityKeyPair alice = *generateIdentityKeyPair();
  IdentityKeyPair bob = *generateIdentityKeyPair();
  Bytes key = *generateSymmetricKey();
  StreamTransferGetResponse meta;
  // file ID -> pieces in order
  std::map<std::string, std::vector<StreamChunkGetResponse>> pieces;
  // Called for every piece request before it is answered.
  std::function<void(const StreamChunkGetRequest&)> on_piece;

  explicit FakeStream(std::string transfer_id = "stream_AAAAAAAAAAAAAAAAAAAAAA") {
    meta.TransferID = std::move(transfer_id);
    meta.Version = "1";
    meta.Sender = "alice";
    meta.Recipient = "bob";
    meta.SenderKeyID = alice.key_id;
    meta.RecipientKeyID = bob.key_id;
    // Must come after the four fields aad() reads. A test that later changes one of them has to
    // wrap the key again if the transfer is still meant to open.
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

  // Compresses first, then encrypts with the file ID and piece number in the associated data,
  // which ties the ciphertext to its place. transfer_id only labels the record, so it can be made
  // to disagree with aad.
  static StreamChunkGetResponse seal(const Bytes& key, std::string_view aad,
                                     const std::string& transfer_id, const std::string& file_id,
                                     std::int64_t n, const std::uint8_t* data, std::size_t size) {
    auto compressed = *compressData(data, size);
    auto sealed = *encryptData(key, compressed.data, streamChunkAAD(aad, file_id, n));
    StreamChunkGetResponse p;
    p.TransferID = transfer_id;
    p.FileID = file_id;
    p.ChunkNumber = n;
    p.Payload.Compression = compressed.method;
    p.Payload.Encryption = sealed.method;
    p.Payload.OriginalSize = static_cast<std::int64_t>(size);
    p.Payload.StoredSize = static_cast<std::int64_t>(sealed.ciphertext.size());
    p.Payload.Nonce = sealed.nonce;
    p.Payload.CipherText = sealed.ciphertext;
    return p;
  }

  // Appends a file cut into pieces of chunk_size; returns its index.
  std::size_t addFile(const std::string& name, const std::string& content,
                      std::int64_t chunk_size, const std::string& sha256) {
    StreamTransferGetFile f;
    // Numbered from the files already listed: the first ID ends in "-file-001", the second in
    // "-file-002".
    f.FileID = fmt::format("{}-file-{:03d}", meta.TransferID, meta.Files.size() + 1);
    f.FileName = name;
    f.OriginalSize = static_cast<std::int64_t>(content.size());
    f.ChunkSize = chunk_size;
    f.ChunkCount = wire::pieceCount(f.OriginalSize, chunk_size);
    // Stored as given, not computed from content, so a test can announce a wrong digest.
    f.SHA256 = sha256;
    auto& list = pieces[f.FileID];
    for (std::int64_t n = 0; n < f.ChunkCount; ++n) {
      // With 10 bytes in pieces of 4, n = 2 gives off = 8 and len = min(4, 10 - 8) = 2: the last
      // piece is short.
      std::size_t off = static_cast<std::size_t>(n * chunk_size);
      std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(chunk_size),
                                              content.size() - off);
      list.push_back(seal(key, aad(), meta.TransferID, f.FileID, n,
                          reinterpret_cast<const std::uint8_t*>(content.data()) + off, len));
    }
    meta.Files.push_back(f);
    return meta.Files.size() - 1;
  }

  // The handlers capture `this` and read meta and pieces at request time. Changes made after
  // install() are therefore served, and this object must neither move nor die while the relay can
  // still get requests.
  void install(StreamRelayServer& relay) {
    relay.on(kGetPath, [this](const std::string&) { return jsonReply(meta); });
    relay.on("/v1/vrel-names/alice", [this](const std::string&) {
      PublicIdentity p;
      p.VrelName = "alice";
      p.PublicKey = alice.public_key;
      p.KeyID = alice.key_id;
      p.CreatedAt = "2025-01-01T00:00:00Z";
      p.Active = true;
      return jsonReply(p);
    });
    relay.on(kChunkGetPath, [this](const std::string& body) {
      StreamChunkGetRequest req;
      if (!decodeJSON(body, req)) return errorReply(400, "bad_request", "bad body");
      // Runs before the lookup, so it also sees requests for pieces that do not exist and can
      // change what is served.
      if (on_piece) on_piece(req);
      auto it = pieces.find(req.FileID);
      // The bound is the list held here, not the announced ChunkCount, so dropping a piece from
      // the list makes it a 404.
      if (it == pieces.end() || req.ChunkNumber < 0 ||
          req.ChunkNumber >= static_cast<std::int64_t>(it->second.size())) {
        return errorReply(404, "chunk_not_found", "no such piece");
      }
      // Chosen by position alone; the number inside the record is not compared, which lets a test
      // serve the wrong piece.
      return jsonReply(it->second[static_cast<std::size_t>(req.ChunkNumber)]);
    });
    // Any body is acknowledged and the pieces stay; whether the client acknowledged shows in the
    // relay's request list.
    relay.on(kAckPath, [this](const std::string&) {
      return jsonReply(StreamAckResponse{meta.TransferID, "acknowledged"});
    });
  }
};

}  // namespace vrel::testing
