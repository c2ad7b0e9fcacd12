// How the relay says no. An operation answers with its record or a
// RelayError carrying the HTTP status, the machine code the client acts on
// and a message for people; the request checks and the operations build
// their refusals with the same two helpers.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include "wire/error_codes.h"

namespace vrel::relay {

struct RelayError {
  int HTTPStatus = 500;
  std::string Code;
  std::string Message;
};

template <class T>
using Answer = std::expected<T, RelayError>;

inline std::unexpected<RelayError> refuse(int status, std::string_view code, std::string message) {
  return std::unexpected<RelayError>(RelayError{status, std::string(code), std::move(message)});
}

inline std::unexpected<RelayError> badRequest(std::string message) {
  return refuse(400, wire::code::kBadRequest, std::move(message));
}

}  // namespace vrel::relay
