// The relay client: one HTTPS/JSON road to the relay, its error model, and
// every operation of the relay API.
//
// Each call blocks until the relay answers or fails. The client reuses one
// connection for all calls of a run. Time limits: 30 seconds to connect and
// 30 seconds of inactivity (no byte sent or received), not a cap on the
// whole exchange, so a large piece on a slow uplink still gets through.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wire/records.h"
#include "wire/routes.h"

namespace vrel {

// Every operation of the relay API, so a fake can stand in for the relay.
// Requests that carry the account credential get it from the client
// (setCredential): callers leave AccountCredential empty.
class ServerClient {
 public:
  virtual ~ServerClient() = default;

  void setCredential(std::string credential) { credential_ = std::move(credential); }
  const std::string& credential() const { return credential_; }

  virtual Result<CreateFreeAccountResponse> CreateFreeAccount(
      const CreateFreeAccountRequest& req) = 0;
  virtual Status DeleteTransfer(const DeleteTransferRequest& req) = 0;
  virtual Result<PublicIdentity> FindVrelName(const std::string& name) = 0;
  virtual Result<AccountEntitlement> GetAccountStatus(const std::string& account_credential) = 0;
  virtual Result<TransferEnvelope> GetTransfer(const GetTransferRequest& req) = 0;
  virtual Result<std::vector<TransferSummary>> ListTransfers(const ListTransfersRequest& req) = 0;
  virtual Result<RegisterVrelNameResponse> RegisterVrelName(const RegisterVrelNameRequest& req) = 0;
  virtual Result<SendTransferResponse> SendTransfer(const SendTransferRequest& req) = 0;

  virtual Result<StreamStartResponse> StartStreamTransfer(const StreamStartRequest& req) = 0;
  virtual Result<StreamChunkResponse> StoreStreamChunk(const StreamChunkRequest& req) = 0;
  // StoreStreamChunk of a request already in its JSON form, credential
  // included (encodeStreamChunk), so a piece can be encoded ahead of its
  // turn on the wire. A stand-in relay gets the request decoded again.
  virtual Result<StreamChunkResponse> StoreEncodedStreamChunk(const std::string& body);
  // The JSON form StoreEncodedStreamChunk takes, with this client's
  // credential, into `out`, replacing its content and keeping its capacity.
  // Safe to call from another thread while a request runs.
  void encodeStreamChunk(const StreamChunkUpload& piece, std::string& out) const;
  virtual Result<StreamStatusResponse> GetStreamStatus(const StreamStatusRequest& req) = 0;
  virtual Result<StreamCompleteResponse> CompleteStreamTransfer(
      const StreamCompleteRequest& req) = 0;
  virtual Result<StreamChunkGetResponse> GetStreamChunk(const StreamChunkGetRequest& req) = 0;
  // GetStreamChunk into `out`, keeping the memory of its cipher text, with
  // `answer` as the room for the raw answer: a caller that keeps both
  // across pieces allocates neither per piece. Every field of `out` is
  // replaced.
  virtual Status GetStreamChunkInto(const StreamChunkGetRequest& req, std::string& answer,
                                    StreamChunkGetResponse& out);
  virtual Result<StreamTransferGetResponse> GetStreamTransfer(
      const StreamTransferGetRequest& req) = 0;
  virtual Result<StreamAckResponse> AcknowledgeStreamTransfer(const StreamAckRequest& req) = 0;
  virtual Result<std::vector<StreamListItem>> ListStreamTransfers(const StreamListRequest& req) = 0;

 protected:
  std::string credential_;
};

// The response record of an operation whose answer body is not read.
struct NoRecord {
  template <class V>
  void Describe(V&) {}
};

class HTTPServerClient : public ServerClient {
 public:
  // Trailing "/" characters are removed from base_url.
  explicit HTTPServerClient(std::string base_url);
  ~HTTPServerClient() override;
  HTTPServerClient(const HTTPServerClient&) = delete;
  HTTPServerClient& operator=(const HTTPServerClient&) = delete;

  const std::string& baseURL() const { return base_url_; }
  // Connect and inactivity limit (30 seconds unless a test shortens it).
  void setTimeout(std::chrono::milliseconds limit) { timeout_ = limit; }

  Result<CreateFreeAccountResponse> CreateFreeAccount(const CreateFreeAccountRequest& req) override;
  Status DeleteTransfer(const DeleteTransferRequest& req) override;
  Result<PublicIdentity> FindVrelName(const std::string& name) override;
  Result<AccountEntitlement> GetAccountStatus(const std::string& account_credential) override;
  Result<TransferEnvelope> GetTransfer(const GetTransferRequest& req) override;
  Result<std::vector<TransferSummary>> ListTransfers(const ListTransfersRequest& req) override;
  Result<RegisterVrelNameResponse> RegisterVrelName(const RegisterVrelNameRequest& req) override;
  Result<SendTransferResponse> SendTransfer(const SendTransferRequest& req) override;

  Result<StreamStartResponse> StartStreamTransfer(const StreamStartRequest& req) override;
  Result<StreamChunkResponse> StoreStreamChunk(const StreamChunkRequest& req) override;
  Result<StreamChunkResponse> StoreEncodedStreamChunk(const std::string& body) override;
  Result<StreamStatusResponse> GetStreamStatus(const StreamStatusRequest& req) override;
  Result<StreamCompleteResponse> CompleteStreamTransfer(const StreamCompleteRequest& req) override;
  Result<StreamChunkGetResponse> GetStreamChunk(const StreamChunkGetRequest& req) override;
  Status GetStreamChunkInto(const StreamChunkGetRequest& req, std::string& answer,
                            StreamChunkGetResponse& out) override;
  Result<StreamTransferGetResponse> GetStreamTransfer(const StreamTransferGetRequest& req) override;
  Result<StreamAckResponse> AcknowledgeStreamTransfer(const StreamAckRequest& req) override;
  Result<std::vector<StreamListItem>> ListStreamTransfers(const StreamListRequest& req) override;

  // One request: body (if any) sent as JSON, a 2xx answer decoded into the
  // response record (if any); other statuses become ServerError or
  // "Vrel server returned HTTP %d: %s".
  template <class Req, class Resp>
  Status doJSON(std::string_view method, std::string_view path, const Req* request, Resp* response);
  template <class Req, class Resp>
  Status doJSON(const wire::Route& route, const Req* request, Resp* response) {
    answer_limit_ = answerLimit(route.Op);
    return doJSON(route.Method, route.Path, request, response);
  }

  // The most an answer to `op` may hold: a relay cannot make the client
  // read without end. A piece answer holds at most the largest piece a
  // receiver accepts, an envelope at most what may travel with a message,
  // both sealed and in base64; everything else is small.
  static std::size_t answerLimit(wire::Operation op);

 private:
  // Sends one request. On a 2xx answer fills `body` with the whole answer
  // when `body` is given (otherwise the answer body is not kept); any other
  // status becomes the error.
  Status exchange(std::string_view method, std::string_view path, const std::string* request_body,
                  std::string* body);

  std::string base_url_;
  std::chrono::milliseconds timeout_{30000};
  std::size_t answer_limit_ = 16u << 20;
  struct Transport;
  std::unique_ptr<Transport> transport_;
};

// The first JSON value in `text` when something follows it, otherwise all
// of `text`.
std::string_view firstJSONValue(std::string_view text);

// Escapes one URL path segment (RFC 3986).
std::string escapePathSegment(std::string_view segment);

// A 2xx answer's body decoded into `response`.
template <class Resp>
Status decodeAnswer(const std::string& body, Resp& response);

template <class Req, class Resp>
Status HTTPServerClient::doJSON(std::string_view method, std::string_view path, const Req* request,
                                Resp* response) {
  std::string request_body;
  if (request != nullptr) {
    if constexpr (requires { request->AccountCredential; }) {
      request_body = credential_.empty()
                         ? encodeJSON(*request)
                         : encodeJSONOverriding(*request, "account_credential", credential_);
    } else {
      request_body = encodeJSON(*request);
    }
  }
  std::string body;
  auto st = exchange(method, path, request != nullptr ? &request_body : nullptr,
                     response != nullptr ? &body : nullptr);
  if (!st) return st;
  if (response != nullptr) return decodeAnswer(body, *response);
  return {};
}

template <class Resp>
Status decodeAnswer(const std::string& body, Resp& response) {
  if (auto dec = decodeJSON(body, response); !dec) {
    // Only the first JSON value of the answer counts; whatever follows it
    // is not read.
    std::string_view first = firstJSONValue(body);
    response = Resp{};
    if (first.size() == body.size() || !decodeJSON(first, response)) {
      return wrapf(dec.error(), "decode Vrel server response");
    }
  }
  return {};
}

}  // namespace vrel
