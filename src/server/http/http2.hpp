#pragma once
// Inside the HTTP layer only: HTTP/2 on a TLS connection whose handshake agreed on "h2". The
// session code and nghttp2 stay in http2.cpp; this header is included by tls_connection.cpp alone.

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http/connection.hpp"
#include "server/http/listener.hpp"
#include "server/http/router.hpp"

namespace kestu::server::http {

// The application protocol the handshake agreed on is HTTP/2.
bool agreed_on_http2(TlsStream& stream);

// Serves the connection's streams through `router` under `server`'s limits until the peer ends
// it, it breaks, a limit ends it, or the server stops and the streams under way are answered.
// Returns once every handler it started has finished; the caller closes the socket.
boost::asio::awaitable<void> serve_http2(TlsStream& stream, Connection& connection, std::shared_ptr<HttpServer> server,
                                         std::shared_ptr<const Router> router, std::shared_ptr<AppState> state,
                                         std::string remote_address);

}  // namespace kestu::server::http
