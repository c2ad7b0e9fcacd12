/*
 * Checks names against the shared rules and folds them to the key they are unique under, comparing
 * ASCII ranges directly so that the locale plays no part.
 */
#include "wire/vrel_name.h"

namespace vrel::wire {

bool isVrelNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

NameCheck checkVrelName(std::string_view name) {
  // Turning away short names here also means front() and back() below never meet an empty one.
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return {NameProblem::Length};
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!isVrelNameByte(name[i])) return {NameProblem::Character, i};
  }
  auto edge = [](char c) { return c == '-' || c == '_'; };
  if (edge(name.front())) return {NameProblem::Begins};
  if (edge(name.back())) return {NameProblem::Ends};
  return {};
}

std::string nameKey(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vrel::wire
