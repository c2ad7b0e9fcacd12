// An in-memory stand-in for the relay client: every operation of the relay
// API fails with "unexpected call to <operation>" unless a test overrides
// it, and every call is recorded with the credential the client held. Tests
// that need no socket derive from it and answer what they expect to be
// asked.
#pragma once

#include <string>
#include <vector>

#include "relay_client/server_client.h"

namespace vrel::testing {

// A refusal as the HTTP client reports one: the relay's code and message
// (its reason phrase when the message is empty) and the HTTP status.
Error refusal(int status, const std::string& code, const std::string& message = "");

class FakeRelay : public ServerClient {
 public:
  struct Call {
    std::string operation;
    std::string credential;
  };
  // Every call so far, in order.
  std::vector<Call> calls;

  Result<CreateFreeAccountResponse> CreateFreeAccount(const CreateFreeAccountRequest&) override;
  Status DeleteTransfer(const DeleteTransferRequest&) override;
  Result<PublicIdentity> FindVrelName(const std::string&) override;
  Result<AccountEntitlement> GetAccountStatus(const std::string&) override;
  Result<TransferEnvelope> GetTransfer(const GetTransferRequest&) override;
  Result<std::vector<TransferSummary>> ListTransfers(const ListTransfersRequest&) override;
  Result<RegisterVrelNameResponse> RegisterVrelName(const RegisterVrelNameRequest&) override;
  Result<SendTransferResponse> SendTransfer(const SendTransferRequest&) override;
  Result<StreamStartResponse> StartStreamTransfer(const StreamStartRequest&) override;
  Result<StreamChunkResponse> StoreStreamChunk(const StreamChunkRequest&) override;
  Result<StreamStatusResponse> GetStreamStatus(const StreamStatusRequest&) override;
  Result<StreamCompleteResponse> CompleteStreamTransfer(const StreamCompleteRequest&) override;
  Result<StreamChunkGetResponse> GetStreamChunk(const StreamChunkGetRequest&) override;
  Result<StreamTransferGetResponse> GetStreamTransfer(const StreamTransferGetRequest&) override;
  Result<StreamAckResponse> AcknowledgeStreamTransfer(const StreamAckRequest&) override;
  Result<std::vector<StreamListItem>> ListStreamTransfers(const StreamListRequest&) override;

 protected:
  // Records the call; derived operations call it too.
  void record(std::string_view operation);
  Error unexpected(std::string_view operation);
};

}  // namespace vrel::testing
