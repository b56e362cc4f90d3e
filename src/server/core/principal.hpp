#pragma once
// Who a shared resource is charged to. Every connection slot, body byte, blocking-pool job,
// world-thread job and HTTP/2 stream is counted against one principal: a signed-in user, or a
// stranger by the address it comes from. Each principal has a share of each resource; a share
// bounds its principal only while others wait for the resource, and signed-in users never wait
// behind strangers. The README's table of limits lists each resource, its share and its answer.

#include <array>
#include <compare>
#include <string>
#include <utility>

namespace kestu::server {

// A client address as the per-address shares count it: IPv4 (also mapped into IPv6) whole,
// IPv6 by its first 64 bits (what one host is usually given).
using ClientAddressKey = std::array<unsigned char, 16>;

struct Principal {
  std::string user_id;         // a signed-in user's id; empty for a stranger
  ClientAddressKey address{};  // where the request came from (a stranger is charged by it)

  bool signed_in() const { return !user_id.empty(); }
  friend auto operator<=>(const Principal&, const Principal&) = default;
};

inline Principal stranger_at(const ClientAddressKey& address) { return Principal{{}, address}; }
inline Principal signed_in_user(std::string user_id, const ClientAddressKey& address = {}) {
  return Principal{std::move(user_id), address};
}

// The key a principal's share is kept under: the user for a signed-in user (wherever they
// connect from), the address for a stranger.
struct ShareKey {
  std::string user_id;
  ClientAddressKey address{};
  friend auto operator<=>(const ShareKey&, const ShareKey&) = default;
};
inline ShareKey share_key(const Principal& principal) {
  if (principal.signed_in()) return ShareKey{principal.user_id, {}};
  return ShareKey{{}, principal.address};
}

}  // namespace kestu::server
