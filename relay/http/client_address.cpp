/*
 * Reduces address text to one canonical form through parse(), so that different spellings of an
 * address yield the same key. forwardedClient() answers nullopt for text that is no address, while
 * the other functions fall back to the text itself.
 */
#include "relay/http/client_address.h"

#include <boost/asio/ip/address.hpp>

namespace vrel::relay {

namespace {

namespace ip = boost::asio::ip;

// X-Forwarded-For holds addresses; anything longer is no address.
constexpr std::size_t kMaxAddressText = 64;

std::optional<ip::address> parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressText) return std::nullopt;
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  }
  return a;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string prefix64(const ip::address_v6& a) {
  auto bytes = a.to_bytes();
  // Clears the last 8 of 16 bytes: 2001:db8:1:2:3:4:5:6 gives "2001:db8:1:2::/64".
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

std::optional<std::string> forwardedClient(std::string_view header) {
  std::string_view first = trim(header.substr(0, header.find(',')));
  if (auto a = parse(first)) return a->to_string();
  // "[v6]:port" and "v4:port", as some proxies write them.
  if (first.size() > 2 && first.front() == '[') {
    auto close = first.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (auto a = parse(first.substr(1, close - 1))) return a->to_string();
    return std::nullopt;
  }
  auto colon = first.find(':');
  if (colon != std::string_view::npos && first.find(':', colon + 1) == std::string_view::npos) {
    if (auto a = parse(first.substr(0, colon)); a && a->is_v4()) return a->to_string();
  }
  return std::nullopt;
}

std::string canonicalAddress(std::string_view address) {
  if (auto a = parse(address)) return a->to_string();
  return std::string(address);
}

std::vector<std::string> limitKeys(std::string_view address) {
  auto a = parse(address);
  if (!a) return {std::string(address)};
  if (a->is_v4()) return {a->to_string()};
  // Both keys are returned, so moving to another address within the /64 still meets the second
  // one.
  return {a->to_string(), prefix64(a->to_v6())};
}

std::string shareKey(std::string_view address) {
  auto a = parse(address);
  if (!a) return std::string(address);
  if (a->is_v4()) return a->to_string();
  return prefix64(a->to_v6());
}

}  // namespace vrel::relay
