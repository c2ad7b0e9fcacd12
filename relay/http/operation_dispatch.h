// From a matched route and its request body to the operation's answer: the
// body decoded into the operation's request record (in place, when the
// body was read with room for the parser's padding), the RelayService
// call, and the answer or refusal encoded as JSON with its status.
#pragma once

#include <string>
#include <string_view>

#include "relay/http/buffer_pool.h"
#include "relay/service/refusal.h"
#include "relay/service/relay_service.h"
#include "wire/routes.h"

namespace vrel::relay {

struct Reply {
  int Status = 200;
  std::string Body;
  int RetryAfter = 0;  // seconds; sent as Retry-After when positive
  std::string_view Type = wire::kJSONType;  // what Body holds
};

Reply errorReply(const RelayError& e, int retry_after = 0);
Reply errorReply(int status, std::string_view code, std::string message, int retry_after = 0);

// Runs `op`. `name_segment` is the still-escaped name of FindVrelName;
// `body` is used up (its text may be gone), its memory left to the caller.
// A piece answer is built in memory from `kept`, when given.
Reply dispatch(RelayService& service, wire::Operation op, std::string_view name_segment,
               std::string& body, BufferPool* kept = nullptr);

// GET /v1/health: 200 {"status":"ok"} or 503.
Reply healthReply(RelayService& service);

}  // namespace vrel::relay
