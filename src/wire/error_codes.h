// The machine codes of the relay's refusals. The relay sends them in its
// error body; the client finds them with IsServerError and turns the ones it
// knows into its own messages.
#pragma once

#include <string_view>

namespace vrel::wire::code {

inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kAccountDisabled = "account_disabled";
inline constexpr std::string_view kAccountExpired = "account_expired";
inline constexpr std::string_view kVrelNameTaken = "vrel_name_taken";
inline constexpr std::string_view kVrelNameLimit = "vrel_name_limit";
inline constexpr std::string_view kVrelNameNotFound = "vrel_name_not_found";
inline constexpr std::string_view kFileTooLarge = "file_too_large";
inline constexpr std::string_view kAnnualTransferLimit = "annual_transfer_limit";
inline constexpr std::string_view kTransferNotFound = "transfer_not_found";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kNotComplete = "not_complete";
inline constexpr std::string_view kStreamIncomplete = "stream_incomplete";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kInternal = "internal";
// Refusals of the relay's HTTP layer, before an operation runs.
inline constexpr std::string_view kHeadersTooLarge = "headers_too_large";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kInsufficientStorage = "insufficient_storage";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kRequestTimeout = "request_timeout";

}  // namespace vrel::wire::code
