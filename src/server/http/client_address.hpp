#pragma once
// The caller's address as the per-address shares count it, for handlers that charge a stranger.

#include "server/core/principal.hpp"
#include "server/http/handler.hpp"

namespace kestu::server::http {

// client_address_key of the request's peer address; all zeros when the address is not known.
ClientAddressKey client_address(const Request& request);

}  // namespace kestu::server::http
