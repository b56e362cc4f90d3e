/*
 * Walks the list from getifaddrs and copies out each IPv4 or IPv6 address, so the result stays
 * valid after the list is freed.
 */
#include "platform/interfaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace kestu::platform {

std::vector<InterfaceAddress> own_interface_addresses() {
  std::vector<InterfaceAddress> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An entry may carry no address at all, and its family could not be read then.
    if (!entry->ifa_addr) continue;
    InterfaceAddress address;
    if (entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, entry->ifa_addr, sizeof in);
      // Bytes 4 to 15 stay zero from the initializer.
      std::memcpy(address.bytes.data(), &in.sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, entry->ifa_addr, sizeof in6);
      address.is_v6 = true;
      std::memcpy(address.bytes.data(), &in6.sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace kestu::platform
