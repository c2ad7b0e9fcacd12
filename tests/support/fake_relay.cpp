/*
 * Supplies the default body of each relay operation: note the call, then fail with an error naming
 * it. An operation a test overrides no longer runs that body, so the override has to call record()
 * itself if the test is to find it in calls. The list is a plain vector with no lock, so one
 * FakeRelay must not be called from several threads at once.
 */
#include "support/fake_relay.h"

#include <fmt/format.h>

#include "relay_client/http_status.h"

namespace vrel::testing {

// Keeps the code and status in the error, so callers can branch on them as they would for a real
// answer. With no message, refusal(404, code) carries the text httpReasonPhrase gives for 404.
Error refusal(int status, const std::string& code, const std::string& message) {
  return Error::fromServer(
      ServerError{code, message.empty() ? std::string(httpReasonPhrase(status)) : message, status});
}

// Copies the credential as it is at this moment, so changing it later leaves earlier entries as
// they were.
void FakeRelay::record(std::string_view operation) {
  calls.push_back({std::string(operation), credential()});
}

// Only builds the error and records nothing, which is why each default calls record() first.
Error FakeRelay::unexpected(std::string_view operation) {
  return Error(fmt::format("unexpected call to {}", operation));
}

Result<CreateFreeAccountResponse> FakeRelay::CreateFreeAccount(const CreateFreeAccountRequest&) {
  record("CreateFreeAccount");
  return fail(unexpected("CreateFreeAccount"));
}

Status FakeRelay::DeleteTransfer(const DeleteTransferRequest&) {
  record("DeleteTransfer");
  // fail() converts to a plain Status here and to a Result in the operations that return a value.
  return fail(unexpected("DeleteTransfer"));
}

Result<PublicIdentity> FakeRelay::FindVrelName(const std::string&) {
  record("FindVrelName");
  return fail(unexpected("FindVrelName"));
}

Result<AccountEntitlement> FakeRelay::GetAccountStatus(const std::string&) {
  record("GetAccountStatus");
  return fail(unexpected("GetAccountStatus"));
}

Result<TransferEnvelope> FakeRelay::GetTransfer(const GetTransferRequest&) {
  record("GetTransfer");
  return fail(unexpected("GetTransfer"));
}

Result<std::vector<TransferSummary>> FakeRelay::ListTransfers(const ListTransfersRequest&) {
  record("ListTransfers");
  // Failing matters here: an empty list would pass for a relay with nothing waiting and hide the
  // unplanned call.
  return fail(unexpected("ListTransfers"));
}

Result<RegisterVrelNameResponse> FakeRelay::RegisterVrelName(const RegisterVrelNameRequest&) {
  record("RegisterVrelName");
  return fail(unexpected("RegisterVrelName"));
}

Result<SendTransferResponse> FakeRelay::SendTransfer(const SendTransferRequest&) {
  record("SendTransfer");
  return fail(unexpected("SendTransfer"));
}

Result<StreamStartResponse> FakeRelay::StartStreamTransfer(const StreamStartRequest&) {
  record("StartStreamTransfer");
  return fail(unexpected("StartStreamTransfer"));
}

Result<StreamChunkResponse> FakeRelay::StoreStreamChunk(const StreamChunkRequest&) {
  record("StoreStreamChunk");
  return fail(unexpected("StoreStreamChunk"));
}

Result<StreamStatusResponse> FakeRelay::GetStreamStatus(const StreamStatusRequest&) {
  record("GetStreamStatus");
  return fail(unexpected("GetStreamStatus"));
}

Result<StreamCompleteResponse> FakeRelay::CompleteStreamTransfer(const StreamCompleteRequest&) {
  record("CompleteStreamTransfer");
  return fail(unexpected("CompleteStreamTransfer"));
}

Result<StreamChunkGetResponse> FakeRelay::GetStreamChunk(const StreamChunkGetRequest&) {
  record("GetStreamChunk");
  return fail(unexpected("GetStreamChunk"));
}

Result<StreamTransferGetResponse> FakeRelay::GetStreamTransfer(const StreamTransferGetRequest&) {
  record("GetStreamTransfer");
  return fail(unexpected("GetStreamTransfer"));
}

Result<StreamAckResponse> FakeRelay::AcknowledgeStreamTransfer(const StreamAckRequest&) {
  record("AcknowledgeStreamTransfer");
  return fail(unexpected("AcknowledgeStreamTransfer"));
}

Result<std::vector<StreamListItem>> FakeRelay::ListStreamTransfers(const StreamListRequest&) {
  record("ListStreamTransfers");
  return fail(unexpected("ListStreamTransfers"));
}

}  // namespace vrel::testing
