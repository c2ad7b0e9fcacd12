#include "relay_client/http_client.h"

#include <curl/curl.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <mutex>
#include <new>

#include "base/text.h"
#include "relay_client/http_status.h"
#include "wire/routes.h"

namespace vrel {
namespace {

// Up-front reservation for a 2xx body of announced length; larger bodies
// grow as they arrive, so a lying Content-Length cannot force a huge
// allocation.
constexpr curl_off_t kMaxReserve = 64 << 20;
// The largest read and write buffers libcurl accepts (CURL_MAX_READ_SIZE).
constexpr long kSocketBufferBytes = 512 * 1024;

using Clock = std::chrono::steady_clock;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// Failures that happen before a request leaves: nothing reached the relay.
// A name that does not resolve is left out: it is nearly always a wrong
// URL, which no wait cures.
bool failedBeforeSending(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// Failures of a connection that carried (part of) the request.
bool brokeMidway(CURLcode rc) {
  switch (rc) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// A Retry-After value: delta-seconds or an HTTP date.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value) {
  value = trimSpace(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 9) return std::chrono::seconds(999999999);
    long n = 0;
    for (char c : value) n = n * 10 + (c - '0');
    return std::chrono::seconds(n);
  }
  std::string text(value);
  std::time_t when = curl_getdate(text.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  std::time_t now = std::time(nullptr);
  return std::chrono::seconds(when > now ? when - now : 0);
}

std::string describeLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

}  // namespace

// One easy handle for the client's lifetime, so its connection cache keeps
// the connection to the relay open between calls. The other members are
// the state of the request in flight, reset by each exchange.
struct HTTPServerClient::Connection {
  CURL* curl = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::chrono::milliseconds limit{30000};
  Clock::time_point last_activity;
  curl_off_t last_down = -1, last_up = -1;
  bool connected = false;
  bool stalled = false;

  // The latest status line and header block seen.
  long status = 0;
  std::string reason;
  bool has_location = false;
  std::optional<std::chrono::seconds> retry_after;
  ExchangeObserver* observer = nullptr;
  // The final answer's headers are complete (not a 1xx, not a redirect
  // that will be followed): from here on a failure is a failure to read
  // the body, not a failure to get an answer.
  bool answered = false;

  std::string* success_body = nullptr;  // where a 2xx body goes; null discards it
  std::string error_body;
  std::size_t discarded = 0;
  bool stopped_reading = false;  // we ended the transfer on purpose
  bool out_of_memory = false;
  // The most a 2xx answer may hold; reading stops past it.
  std::size_t answer_limit = SIZE_MAX;
  bool too_large = false;

  void beginRequest(std::string* body) {
    error_buffer[0] = '\0';
    last_activity = Clock::now();
    last_down = last_up = -1;
    connected = stalled = false;
    status = 0;
    reason.clear();
    retry_after.reset();
    has_location = answered = false;
    success_body = body;
    if (body != nullptr) body->clear();
    error_body.clear();
    discarded = 0;
    stopped_reading = out_of_memory = too_large = false;
  }

  void touch() { last_activity = Clock::now(); }

  static int onPrereq(void* self, char*, char*, int, int) {
    auto* t = static_cast<Connection*>(self);
    t->connected = true;
    t->touch();
    return CURL_PREREQFUNC_OK;
  }

  // Called often while bytes move and about once a second while idle.
  // Connecting is bounded by the connect timeout; after that, the clock
  // restarts on every byte sent or received, and waiting for the answer
  // counts as idle time.
  static int onProgress(void* self, curl_off_t down_total, curl_off_t down, curl_off_t up_total,
                        curl_off_t up) {
    auto* t = static_cast<Connection*>(self);
    if (!t->connected) return 0;
    if (down != t->last_down || up != t->last_up) {
      t->last_down = down;
      t->last_up = up;
      t->touch();
      if (t->observer != nullptr) t->observer->bytesMoved({up, up_total, down, down_total});
      return 0;
    }
    if (Clock::now() - t->last_activity > t->limit) {
      t->stalled = true;
      return 1;
    }
    return 0;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Connection*>(self);
    size_t n = size * count;
    t->touch();
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new answer (an interim one, or the next hop of a redirect).
      t->answered = false;
      t->has_location = false;
      t->retry_after.reset();
      t->status = 0;
      t->reason.clear();
      t->error_body.clear();
      if (t->success_body != nullptr) t->success_body->clear();
      t->discarded = 0;
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        std::size_t digits = 0;
        long code = 0;
        while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
          code = code * 10 + (rest[digits] - '0');
          ++digits;
        }
        if (digits == 3) {
          t->status = code;
          t->reason = trimSpace(rest.substr(digits));
        }
      }
      return n;
    }
    std::string_view trimmed = trimSpace(line);
    if (trimmed.empty()) {
      bool redirect = t->status >= 300 && t->status <= 399 && t->has_location;
      if (t->status >= 200 && !redirect) t->answered = true;
      return n;
    }
    constexpr std::string_view kRetryAfter = "retry-after:";
    if (trimmed.size() > kRetryAfter.size() &&
        equalFold(trimmed.substr(0, kRetryAfter.size()), kRetryAfter)) {
      t->retry_after = parseRetryAfter(trimmed.substr(kRetryAfter.size()));
    }
    constexpr std::string_view kLocation = "location:";
    if (trimmed.size() > kLocation.size() &&
        equalFold(trimmed.substr(0, kLocation.size()), kLocation) &&
        !trimSpace(trimmed.substr(kLocation.size())).empty()) {
      t->has_location = true;
    }
    return n;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Connection*>(self);
    size_t n = size * count;
    t->touch();
    bool followed_redirect = t->status >= 300 && t->status <= 399 && t->has_location;
    if (followed_redirect) return n;
    if (isSuccess(t->status)) {
      if (t->success_body == nullptr) {
        // Not needed: drain a little so the connection stays reusable,
        // then stop.
        t->discarded += n;
        if (t->discarded > kMaxErrorBodyBytes) {
          t->stopped_reading = true;
          return 0;
        }
        return n;
      }
      if (n > t->answer_limit - t->success_body->size()) {
        t->too_large = true;
        t->stopped_reading = true;
        return 0;
      }
      try {
        if (t->success_body->empty()) {
          curl_off_t announced = -1;
          if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                  CURLE_OK &&
              announced > 0) {
            // Room for the JSON parser's padding too, so the body is parsed
            // in place rather than copied.
            t->success_body->reserve(static_cast<std::size_t>(std::min(announced, kMaxReserve)) +
                                     simdjson::SIMDJSON_PADDING);
          }
        }
        t->success_body->append(data, n);
      } catch (const std::bad_alloc&) {
        t->out_of_memory = true;
        return 0;
      } catch (const std::length_error&) {
        t->out_of_memory = true;
        return 0;
      }
      return n;
    }
    std::size_t room = kMaxErrorBodyBytes - t->error_body.size();
    if (n > room) {
      t->error_body.append(data, room);
      t->stopped_reading = true;
      return 0;
    }
    t->error_body.append(data, n);
    return n;
  }
};

HTTPServerClient::HTTPServerClient(std::string base_url)
    : base_url_(std::move(base_url)), connection_(std::make_unique<Connection>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  globalInit();
  connection_->curl = curl_easy_init();
}

HTTPServerClient::~HTTPServerClient() {
  if (connection_ && connection_->curl != nullptr) curl_easy_cleanup(connection_->curl);
}

Status HTTPServerClient::exchange(const wire::Route& route, std::string_view name_segment,
                                  const std::string* request_body, std::string* body) {
  Connection& t = *connection_;
  if (t.curl == nullptr) return failf("create Vrel server request: cannot initialise libcurl");

  std::string url = base_url_;
  url += route.Path;
  url += name_segment;
  {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return failf("create Vrel server request: out of memory");
    CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(parsed);
    if (uc != CURLUE_OK) {
      return failf("create Vrel server request: parse {}: {}", url, curl_url_strerror(uc));
    }
  }

  // Every option is set afresh; resetting keeps the open connection.
  CURL* c = t.curl;
  curl_easy_reset(c);
  t.limit = timeout_;
  t.beginRequest(body);
  t.observer = observer_;
  t.answer_limit = wire::answerLimit(route);

  curl_slist* headers = nullptr;
  auto add_header = [&](const char* h) {
    curl_slist* next = curl_slist_append(headers, h);
    if (next != nullptr) headers = next;
    return next != nullptr;
  };
  // A refusal is JSON whatever the answer's type.
  const std::string accept = route.AnswerType == wire::kJSONType
                                 ? fmt::format("Accept: {}", wire::kJSONType)
                                 : fmt::format("Accept: {}, {}", route.AnswerType, wire::kJSONType);
  bool headers_ok = add_header(accept.c_str());
  // A Content-Type only with a body; "Expect:" keeps large bodies from
  // waiting for a 100 Continue that a plain relay never sends.
  const std::string content_type = fmt::format("Content-Type: {}", route.RequestType);
  headers_ok =
      headers_ok && add_header(request_body != nullptr ? content_type.c_str() : "Content-Type:");
  headers_ok = headers_ok && add_header("Expect:");
  if (!headers_ok) {
    curl_slist_free_all(headers);
    return failf("create Vrel server request: out of memory");
  }

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A relay reached over TLS may not redirect the credential into the clear.
  bool tls = url.size() >= 8 && equalFold(std::string_view(url).substr(0, 8), "https://");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error_buffer);
  // Pieces are megabytes: libcurl's default 16 KiB reads and 64 KiB writes
  // would cost hundreds of system calls (and wake-ups) per piece.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kSocketBufferBytes);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kSocketBufferBytes);

  std::string method_text(route.Method);
  if (method_text == "GET" && request_body == nullptr) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (method_text != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    static const char kEmpty[] = "";
    const char* data = request_body != nullptr ? request_body->data() : kEmpty;
    curl_off_t size = request_body != nullptr ? static_cast<curl_off_t>(request_body->size()) : 0;
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
  }

  // Trust roots: the system store unless the user points elsewhere, as
  // every OpenSSL-based tool does. Proxies come from the environment
  // (https_proxy, no_proxy), which libcurl reads itself.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  }

  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Connection::onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &Connection::onPrereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Connection::onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Connection::onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

  bool deliberate_stop = rc == CURLE_WRITE_ERROR && t.stopped_reading;
  std::optional<Error> transfer_error;
  if (rc != CURLE_OK && !deliberate_stop) {
    std::string cause;
    if (t.stalled) {
      cause = fmt::format("no data sent or received for {}", describeLimit(timeout_));
    } else if (t.out_of_memory) {
      cause = "answer too large for memory";
    } else if (t.error_buffer[0] != '\0') {
      cause = t.error_buffer;
    } else {
      cause = curl_easy_strerror(rc);
    }
    if (rc == CURLE_URL_MALFORMAT) return failf("create Vrel server request: {}", cause);
    ErrorCode how = ErrorCode::kGeneric;
    if (t.stalled) {
      how = ErrorCode::kStalled;
    } else if (!t.connected) {
      // Before the request was sent (libcurl's pre-request hook not reached).
      if (failedBeforeSending(rc)) how = ErrorCode::kNotSent;
    } else if (brokeMidway(rc)) {
      how = ErrorCode::kDropped;
    }
    if (!t.answered) {
      return fail(
          Error(cause, how)
              .wrap(fmt::format("connect to Vrel server {}", base_url_), ErrorCode::kUnreachable));
    }
    transfer_error = Error(cause, how);
  }

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (transfer_error) status = t.status;  // the answer whose body broke off
  if (status == 0) {
    return fail(Error(fmt::format("connect to Vrel server {}: no HTTP answer", base_url_),
                      ErrorCode::kUnreachable));
  }

  if (isSuccess(status) && t.too_large) return failf("Vrel server response is too large");
  if (isSuccess(status)) {
    // An answer that broke off is only a problem when its body was needed.
    if (transfer_error && body != nullptr) {
      return wrapf(*transfer_error, "decode Vrel server response");
    }
    return {};
  }
  // For a failed answer, a read error just ends the reading.
  Error refused = answerError(static_cast<int>(status), t.reason, t.error_body);
  // A busy relay that says when to come back may be asked again then.
  if ((status == 429 || status == 503) && t.retry_after) {
    refused = refused.mark(ErrorCode::kBusy).withRetryAfter(*t.retry_after);
  }
  return fail(std::move(refused));
}

}  // namespace vrel
