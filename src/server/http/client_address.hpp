#pragma once
// The caller's address as the per-address shares count it, for handlers that charge a stranger.

#include "server/core/principal.hpp"
#include "server/http/handler.hpp"

namespace kestu::server::http {

// client_address_key of the request's peer address; all zeros when the address is not known.
ClientAddressKey client_address(const Request& request);

// Whom the request's work is charged to: its signed-in user once a gate has checked the session,
// else the stranger at its address.
inline Principal caller(const Request& request) {
  const ClientAddressKey address = client_address(request);
  return request.signed_in_user.empty() ? stranger_at(address) : signed_in_user(request.signed_in_user, address);
}

}  // namespace kestu::server::http
