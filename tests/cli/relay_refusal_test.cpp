/*
 * Checks how explainRefusal turns an error code from the relay into the text a user reads,
 * depending on which request was refused. The errors are built in place with Error::fromServer, so
 * no relay runs. One test covers the pairs of request and code that have their own wording, the
 * other the errors that must come back with their text unchanged. Both also check that the relay's
 * code can still be found in the result, so callers can go on testing for it.
 */
#include <gtest/gtest.h>

#include <string>

#include "context/relay_refusals.h"

namespace vrel {
namespace {

// Every refusal the commands tell in their own words: the text a user sees
// is exactly this, and the relay's code is still found in the error.
TEST(ExplainRefusal, TellsKnownCodesAndKeepsThemFindable) {
  using enum RelayRequest;
  // These two texts are the same for creating, sending and receiving, whereas "unauthorized" is
  // worded differently for each of the three.
  const std::string expired = "your Vrel subscription has expired; run 'vrel account renew'";
  const std::string disabled = "this Vrel account is disabled";
  const struct {
    RelayRequest request;
    const char* code;
    std::string want;
  } cases[] = {
      {kFindName, "vrel_name_not_found", "Vrel name \"Birch\" was not found"},

      {kCreateName, "vrel_name_taken", "Vrel name \"Birch\" is already in use"},
      {kCreateName, "vrel_name_limit",
       "your Vrel-name limit has been reached; run 'vrel -buy-more' to see upgrade options"},
      {kCreateName, "account_expired", expired},
      {kCreateName, "account_disabled", disabled},
      {kCreateName, "unauthorized",
       "this Vrel account is not authorized to create or register that Vrel name"},

      {kSend, "vrel_name_not_found", "recipient Vrel name was not found"},
      {kSend, "file_too_large", "transfer exceeds your plan's maximum file size"},
      {kSend, "annual_transfer_limit",
       "annual transfer allowance has been reached; run 'vrel -buy-more' to see upgrade options"},
      {kSend, "account_expired", expired},
      {kSend, "account_disabled", disabled},
      {kSend, "unauthorized", "the local Vrel account credential is not authorized"},

      {kReceive, "transfer_not_found", "transfer was not found or has expired"},
      {kReceive, "unauthorized", "the local Vrel account is not authorized for this transfer"},
      {kReceive, "account_expired", expired},
      {kReceive, "account_disabled", disabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Message and status are the same in every row, so the expected text can only come from the
    // code and the request.
    const Error relay = Error::fromServer({c.code, "relay words", 403});
    // Also when some context wrapped the refusal on its way up.
    for (const Error& err : {relay, relay.wrap("send transfer")}) {
      Error got = explainRefusal(err, c.request, "Birch");
      // The same text is expected for the wrapped error: "send transfer" is dropped once the
      // refusal is explained.
      EXPECT_EQ(got.text(), c.want);
      EXPECT_TRUE(IsServerError(got, c.code));
      EXPECT_EQ(got.findServerError()->Message, "relay words");
      // Context added later still reads "context: <the user's text>".
      EXPECT_EQ(got.wrap("vrel").text(), "vrel: " + c.want);
    }
  }
}

// Here a wrapped error keeps its context, as in "register: relay message". "file_too_large" has
// its own wording for kSend but not for kReceive, and an error with an empty message shows its
// code instead.
TEST(ExplainRefusal, LeavesOtherErrorsAlone) {
  const struct {
    RelayRequest request;
    Error err;
    std::string want;
  } cases[] = {
      // Codes compare exactly, and only within their request.
      {RelayRequest::kCreateName, Error::fromServer({"VREL_NAME_TAKEN", "relay message", 409}),
       "relay message"},
      {RelayRequest::kCreateName, Error::fromServer({"something_new", "relay message", 409}),
       "relay message"},
      {RelayRequest::kCreateName,
       Error::fromServer({"something_new", "relay message", 409}).wrap("register"),
       "register: relay message"},
      {RelayRequest::kReceive, Error::fromServer({"file_too_large", "too big", 413}), "too big"},
      {RelayRequest::kSend, Error::fromServer({"rate_limited", "slow down", 429}), "slow down"},
      {RelayRequest::kFindName, Error::fromServer({"transfer_not_found", "", 404}),
       "transfer_not_found"},
      {RelayRequest::kSend, Error("connection refused"), "connection refused"},
      {RelayRequest::kReceive, Error("connect to Vrel server http://x: refused"),
       "connect to Vrel server http://x: refused"},
  };
  for (const auto& c : cases) {
    Error got = explainRefusal(c.err, c.request, "Birch");
    EXPECT_EQ(got.text(), c.want);
    const ServerError* server = c.err.findServerError();
    // Plain errors such as "connection refused" carry no server error, so only their text is
    // checked.
    if (server != nullptr) {
      EXPECT_TRUE(IsServerError(got, server->Code)) << c.want;
    }
  }
}

}  // namespace
}  // namespace vrel
