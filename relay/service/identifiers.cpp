/*
 * Turns the result of the shared Vrel name check into a sentence for people, leaves key ID
 * computation to the crypto code, and tests digests by length and characters.
 */
#include "relay/service/identifiers.h"

#include "crypto/identity_keys.h"

namespace vrel::relay {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string vrelNameProblem(std::string_view name) {
  switch (wire::checkVrelName(name).Problem) {
    case wire::NameProblem::None:
      return {};
    case wire::NameProblem::Length:
      return "Vrel name must be 3 to 32 characters";
    case wire::NameProblem::Character:
      return "Vrel name may contain only letters, digits, '-' and '_'";
    case wire::NameProblem::Begins:
      return "Vrel name must not start with '-' or '_'";
    case wire::NameProblem::Ends:
      return "Vrel name must not end with '-' or '_'";
  }
  return {};
}

std::string keyIDOf(const Bytes& public_key) { return identityKeyID(public_key); }

bool isHexDigest(std::string_view s) {
  // The length goes first: the loop below would accept an empty string, having no character to
  // refuse.
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

}  // namespace vrel::relay
