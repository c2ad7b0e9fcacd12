// The default stand-in relay: the relay's own service (RelayService) and
// request router (dispatch) over in-memory stores, behind the client's
// Transport in this process. No socket, no other process: a request body
// goes to the router as it would arrive over HTTP and the reply comes back
// through the same decoding as an HTTP answer (takeAnswer).
//
// It keeps state like a real relay (accounts, names, transfers, pieces), so
// what one command sends the next can receive. Every exchange is recorded;
// a test may answer an operation itself (intercept) to inject a fault the
// real relay would give only rarely, or to act while a request is in
// flight.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay_client/transport.h"
#include "support/scripted_transport.h"
#include "wire/records.h"
#include "wire/routes.h"

namespace vrel::relay {
class RecordStore;
class BlobStore;
class RelayService;
}  // namespace vrel::relay

namespace vrel::testing {

class InProcessRelay : public Transport, public RequestLog {
 public:
  InProcessRelay();  // aborts the test program when the stores cannot open
  ~InProcessRelay() override;
  InProcessRelay(const InProcessRelay&) = delete;
  InProcessRelay& operator=(const InProcessRelay&) = delete;

  Status exchange(const wire::Route& route, std::string_view name_segment, const std::string* body,
                  std::string* answer) override;

  // A free account whose first name is `name` with this public key, as
  // `vrel init` creates it; gives the account's credential.
  std::string signUp(const std::string& name, const Bytes& public_key, const std::string& key_id);
  // Moves the account owning `name` to another plan ("personal", "pro", ...).
  void setPlan(const std::string& name, const std::string& plan_key);

  // Answers `op` with what `handler` gives instead of the relay; a handler
  // that gives nothing lets the relay answer. Runs before the relay does.
  using Interceptor = std::function<std::optional<ScriptedReply>(const ScriptedRequest&)>;
  void intercept(wire::Operation op, Interceptor handler);

  relay::RelayService& service() { return *service_; }
  // What the stream answers offer as piece_window, between commands
  // (vrel-relay's default until set; 1 offers nothing).
  void offerPieceWindow(std::int64_t window);
  // Whether the stream answers offer binary_pieces, between commands (off
  // until set, so that tests which watch piece requests see the form every
  // relay takes; vrel-relay offers it by default).
  void offerBinaryPieces(bool offer);

 private:
  std::unique_ptr<relay::RecordStore> records_;
  std::unique_ptr<relay::BlobStore> blobs_;
  std::unique_ptr<relay::RelayService> service_;
  std::int64_t piece_window_ = 0;
  bool binary_pieces_ = false;
  void restartService();
  mutable std::mutex mu_;
  std::map<wire::Operation, Interceptor> interceptors_;
};

}  // namespace vrel::testing
