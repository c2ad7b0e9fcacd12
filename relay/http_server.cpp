/*
 * Serves the relay's operations over HTTP or HTTPS with httplib, turning each JSON request into a
 * RelayService call and its result into a JSON reply. The calls go in order: create checks the TLS
 * options and installs the routes, bind opens the socket and returns the server's URL, and serve
 * then blocks while httplib's pool threads run the handlers. Refusals from the service, errors
 * raised by httplib and exceptions all end in writeError, so clients see one error format.
 */
#include "relay/http_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <type_traits>

#include <fmt/format.h>

#include "base/json.h"
#include "wire/error_codes.h"
#include "wire/routes.h"

namespace vrel::relay {

namespace {

constexpr char kJSON[] = "application/json";
constexpr int kListenBacklog = 1024;

void writeBody(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.body = std::move(body);
  res.set_header("Content-Type", kJSON);
}

void writeError(httplib::Response& res, const RelayError& e) {
  writeBody(res, e.HTTPStatus, encodeJSON(ErrorBody{e.Code, e.Message}));
}

// Registers a POST operation: decode Req, call the service, encode its answer.
template <class Req, class F>
void post(httplib::Server& server, wire::Operation op, F handle) {
  // The lambda keeps its own copy of handle, since httplib calls it long after post has returned.
  // A body that does not decode is answered with 400 and never reaches the service.
  server.Post(std::string(wire::routeOf(op).Path), [handle](const httplib::Request& hreq, httplib::Response& hres) {
    Req req;
    if (auto st = decodeJSON(hreq.body, req); !st) {
      writeError(hres, RelayError{400, std::string(wire::code::kBadRequest), "request body is not a valid request: " + st.error().text()});
      return;
    }
    auto answer = handle(req);
    if (!answer) {
      writeError(hres, answer.error());
      return;
    }
    if constexpr (std::is_same_v<std::decay_t<decltype(*answer)>, std::string>) {
      writeBody(hres, 200, std::move(*answer));  // already JSON
    } else {
      writeBody(hres, 200, encodeJSON(*answer));
    }
  });
}

}  // namespace

HTTPRelayServer::HTTPRelayServer(RelayService& service, HTTPOptions options)
    : service_(service), options_(std::move(options)) {}

HTTPRelayServer::~HTTPRelayServer() = default;

Result<std::unique_ptr<HTTPRelayServer>> HTTPRelayServer::create(RelayService& service, const HTTPOptions& options) {
  std::unique_ptr<HTTPRelayServer> s(new HTTPRelayServer(service, options));
  // Passes when both are empty (plain HTTP) or both are set (HTTPS); one without the other is
  // refused here rather than falling back to plain HTTP unnoticed.
  if (options.TLSCert.empty() != options.TLSKey.empty()) {
    return failf("--tls-cert and --tls-key must be given together");
  }
  if (!options.TLSCert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options.TLSCert.c_str(), options.TLSKey.c_str());
    // httplib's constructor does not report a bad certificate or key itself, so the pair has to be
    // checked before the server is used.
    if (!tls->is_valid()) {
      return failf("load TLS certificate {} and key {}: not a valid pair", options.TLSCert, options.TLSKey);
    }
    s->server_ = std::move(tls);
  } else {
    s->server_ = std::make_unique<httplib::Server>();
  }
  // Needs server_ to be set, as the routes and limits are installed on that object.
  s->installRoutes();
  return s;
}

void HTTPRelayServer::installRoutes() {
  httplib::Server& svr = *server_;
  int threads = options_.Threads;
  // httplib takes ownership of the returned pool. A connection occupies one pool thread for as
  // long as it is open, so with Threads at 8 a ninth connection waits until one of the eight
  // closes.
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  svr.set_payload_max_length(options_.MaxBodyBytes);
  svr.set_read_timeout(30, 0);
  svr.set_write_timeout(30, 0);
  svr.set_keep_alive_max_count(100);
  // An idle keep-alive connection holds a pool thread; free it soon.
  svr.set_keep_alive_timeout(2);
  svr.set_tcp_nodelay(true);

  // Answers httplib produced itself (no route, body too large, malformed
  // request) still get the JSON error body.
  std::size_t max_body = options_.MaxBodyBytes;
  // httplib calls this for error statuses, including those the handlers set themselves. A body
  // that is already there came from writeError and is left alone. Otherwise the general "malformed
  // request" is the starting point, and the checks below replace it for 404, 413 and 5xx; a 400
  // keeps it.
  svr.set_error_handler(httplib::Server::HandlerWithResponse([max_body](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    RelayError e{res.status, std::string(wire::code::kBadRequest), "malformed request"};
    if (res.status == 404) e = {404, std::string(wire::code::kNotFound), "no such relay operation"};
    if (res.status == 413) e = {413, std::string(wire::code::kTooLarge), fmt::format("request body is larger than {} bytes", max_body)};
    if (res.status >= 500) e = {res.status, std::string(wire::code::kInternal), "internal relay error"};
    writeError(res, e);
    return httplib::Server::HandlerResponse::Handled;
  }));
  // The exception's text goes only to stderr, and the client gets a fixed message. Rethrowing is
  // the way to reach the text behind an exception_ptr; something thrown that is not a
  // std::exception is logged as unknown.
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    fmt::print(stderr, "vrel-relay: request failed: {}\n", what);
    writeError(res, RelayError{500, std::string(wire::code::kInternal), "internal relay error"});
  });

  // Each handler copies this pointer, so the service has to outlive the serving of requests.
  RelayService* s = &service_;
  post<CreateFreeAccountRequest>(svr, wire::Operation::CreateFreeAccount, [s](const auto& r) { return s->createFreeAccount(r); });
  post<RegisterVrelNameRequest>(svr, wire::Operation::RegisterVrelName, [s](const auto& r) { return s->registerVrelName(r); });
  // The name is part of the path instead of a JSON body, so this route cannot use post. matches[0]
  // is the whole path and matches[1] the text after the prefix; that text may be empty, and the
  // service then decides what to answer.
  svr.Get(std::string(wire::routeOf(wire::Operation::FindVrelName).Path) + "(.*)", [s](const httplib::Request& req, httplib::Response& res) {
    auto answer = s->findVrelName(req.matches[1].str());
    if (!answer) {
      writeError(res, answer.error());
      return;
    }
    writeBody(res, 200, encodeJSON(*answer));
  });
  post<AccountStatusRequest>(svr, wire::Operation::GetAccountStatus, [s](const auto& r) { return s->accountStatus(r); });
  post<SendTransferRequest>(svr, wire::Operation::SendTransfer, [s](const auto& r) { return s->sendTransfer(r); });
  post<ListTransfersRequest>(svr, wire::Operation::ListTransfers, [s](const auto& r) { return s->listTransfers(r); });
  post<GetTransferRequest>(svr, wire::Operation::GetTransfer, [s](const auto& r) { return s->getTransfer(r); });
  post<DeleteTransferRequest>(svr, wire::Operation::DeleteTransfer, [s](const auto& r) { return s->deleteTransfer(r); });
  post<StreamStartRequest>(svr, wire::Operation::StartStreamTransfer, [s](const auto& r) { return s->startStream(r); });
  post<StreamChunkRequest>(svr, wire::Operation::StoreStreamChunk, [s](const auto& r) { return s->storeChunk(r); });
  post<StreamStatusRequest>(svr, wire::Operation::GetStreamStatus, [s](const auto& r) { return s->streamStatus(r); });
  post<StreamCompleteRequest>(svr, wire::Operation::CompleteStreamTransfer,
                              [s](const auto& r) { return s->completeStream(r); });
  post<StreamChunkGetRequest>(svr, wire::Operation::GetStreamChunk, [s](const auto& r) { return s->getChunk(r); });
  post<StreamTransferGetRequest>(svr, wire::Operation::GetStreamTransfer, [s](const auto& r) { return s->getStream(r); });
  post<StreamAckRequest>(svr, wire::Operation::AcknowledgeStreamTransfer, [s](const auto& r) { return s->ackStream(r); });
  post<StreamListRequest>(svr, wire::Operation::ListStreamTransfers, [s](const auto& r) { return s->listStreams(r); });
}

Result<std::string> HTTPRelayServer::bind() {
  // httplib listens with a backlog of 5, which drops connections when many
  // clients arrive at once. Note the socket it binds, and raise the backlog
  // afterwards: on Linux, listen() on a listening socket updates it.
  int last_socket = -1;
  // This replaces httplib's default socket options, so SO_REUSEADDR has to be set here; it lets a
  // restarted relay bind its port again while old connections are still in TIME_WAIT.
  server_->set_socket_options([&last_socket](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    last_socket = sock;
  });
  int port = options_.Port;
  // With port 0 the system picks a free port, and that number, not 0, goes into the returned URL.
  if (port == 0) {
    port = server_->bind_to_any_port(options_.Host);
    if (port < 0) return failf("listen on {}:0: cannot bind", options_.Host);
  } else if (!server_->bind_to_port(options_.Host, port)) {
    return failf("listen on {}:{}: cannot bind", options_.Host, port);
  }
  // The result is ignored on purpose: if the call fails, the socket still listens with httplib's
  // shorter backlog.
  if (last_socket >= 0) (void)::listen(last_socket, kListenBacklog);
  std::string host = options_.Host.find(':') != std::string::npos ? "[" + options_.Host + "]" : options_.Host;
  return fmt::format("{}://{}:{}", options_.TLSCert.empty() ? "http" : "https", host, port);
}

// Call only after bind has succeeded. It blocks until the server stops, so stop has to come from
// another thread; a normal stop returns success.
Status HTTPRelayServer::serve() {
  if (!server_->listen_after_bind()) return failf("serve: listening stopped with an error");
  return {};
}

void HTTPRelayServer::stop() { server_->stop(); }

bool HTTPRelayServer::running() const { return server_->is_running(); }

}  // namespace vrel::relay
