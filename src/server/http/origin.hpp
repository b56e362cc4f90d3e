#pragma once
// Which page a browser's request comes from. A browser names the page's origin in `Origin`
// on every WebSocket opening and every write it sends; clients that are no browser send none.

#include "server/http/handler.hpp"

namespace kestu::server::http {

// Whether the request carries an Origin whose host and port are not the request's own Host
// (the scheme's default port left out on both sides): a page of another host, or of another
// port of this one, which browsers count as the same site for cookies.
bool from_another_origin(const Request& request);

}  // namespace kestu::server::http
