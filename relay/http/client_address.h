// Who a request comes from, as the limits count it. The peer's address, or
// with --trust-forwarded-for the first address of X-Forwarded-For when it
// parses as one (anything else is ignored, so the header can neither inject
// text into the log nor make up keys of its own). An IPv6 client controls
// at least a /64, so its limits count the /64 as well as the address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::relay {

// The first address of an X-Forwarded-For value ("203.0.113.9, 10.0.0.1",
// "[2001:db8::1]:443", "198.51.100.7:8080"), in its canonical text, or
// nullopt when it is no address.
std::optional<std::string> forwardedClient(std::string_view header);

// The canonical text of an address (an IPv4-mapped IPv6 address as IPv4),
// or the text unchanged when it is no address.
std::string canonicalAddress(std::string_view address);

// The keys a per-client limit counts: the address, and for IPv6 also its
// /64 ("2001:db8:1:2::/64").
std::vector<std::string> limitKeys(std::string_view address);

// The key of the address's share of connections and memory: an IPv4
// address, or an IPv6 address's /64.
std::string shareKey(std::string_view address);

}  // namespace vrel::relay
