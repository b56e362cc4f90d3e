#pragma once
// This computer's own network addresses, as its interfaces hold them now.

#include <array>
#include <cstdint>
#include <vector>

namespace kestu::platform {

// One address of an interface: IPv4 in the first four bytes, or IPv6 in all sixteen, in
// network byte order.
struct InterfaceAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> bytes{};
};

// Every IPv4 and IPv6 address on this computer's interfaces, whether they are up or not
// (addresses change: ask again rather than keep the answer). Empty when the system cannot
// list them.
std::vector<InterfaceAddress> own_interface_addresses();

}  // namespace kestu::platform
