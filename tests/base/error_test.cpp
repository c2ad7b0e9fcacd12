/*
 * Checks that restating an error changes the text people read while the causes beneath stay within
 * reach: the server error, the errno and the error codes. A later wrap then prefixes the new text
 * and not the old.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vrel {
namespace {

TEST(Error, RestateReplacesTheTextAndKeepsTheChain) {
  const Error server = Error::fromServer({"account_expired", "expired at the relay", 403});
  const Error missing = Error::fromErrno(ENOENT, "open x");
  const Error unreachable("no route", ErrorCode::kUnreachable);

  Error told = server.wrap("send").restate("your subscription has expired");
  EXPECT_EQ(told.text(), "your subscription has expired");
  EXPECT_TRUE(IsServerError(told, "account_expired"));
  EXPECT_EQ(told.findServerError()->Message, "expired at the relay");
  EXPECT_EQ(told.wrap("vrel").text(), "vrel: your subscription has expired");

  Error not_found = missing.restate("no record");
  EXPECT_EQ(not_found.text(), "no record");
  EXPECT_TRUE(not_found.isNotFound());
  EXPECT_EQ(not_found.errnoValue(), ENOENT);
  // code() reports the outermost layer alone, whereas has(), used below, also finds a code further
  // down the chain.
  EXPECT_EQ(not_found.code(), ErrorCode::kGeneric);  // this layer's own

  EXPECT_TRUE(unreachable.restate("offline").has(ErrorCode::kUnreachable));
  // A plain wrap still shows the cause.
  EXPECT_EQ(missing.wrap("load").text(), "load: " + missing.text());
}

}  // namespace
}  // namespace vrel
