#pragma once
// The HTTP/1.1 listener: binds, accepts, reads requests, routes them through the router and
// writes the answers (bodies from memory or streamed from files in 64 KiB chunks), and hands
// WebSocket upgrades to their sessions. A request body is read only when the handler asks
// for it, so gates run before a large body is received.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/http/router.hpp"
#include "server/http/tls_credentials.hpp"

namespace kestu::server::http {

struct HttpServer;  // the bound listener and its open connections

struct ListenError {
  bool address_in_use = false;
  std::string message;  // the system's error text
  bool permission_denied = false;
};

// Binds a TCP listener on `address` (IPv4 or IPv6 text) and `port` (0: any free port).
std::expected<std::shared_ptr<HttpServer>, ListenError> bind_http_server(boost::asio::any_io_executor executor,
                                                                         const std::string& address, std::uint16_t port);

// The same listener serving HTTP/1.1 over TLS with `tls`; a handshake that takes longer
// than tls_handshake_limit drops its connection.
inline constexpr std::chrono::seconds tls_handshake_limit{10};
std::expected<std::shared_ptr<HttpServer>, ListenError> bind_https_server(boost::asio::any_io_executor executor,
                                                                          const std::string& address, std::uint16_t port,
                                                                          TlsSettingsPtr tls);

// Accepted connections run on `executors` in turn instead of on strands of the listener's
// executor; each executor must be run by exactly one thread. Called before serve().
void spread_connections(HttpServer& server, std::vector<boost::asio::any_io_executor> executors);

// The port actually bound, and the socket address as text ("0.0.0.0:30080", "[::1]:8080").
std::uint16_t bound_port(const HttpServer& server);
std::string bound_address_text(const HttpServer& server);

// How long a stop waits for requests under way before their connections are closed.
inline constexpr std::chrono::seconds stop_grace{5};

// Serves until request_stop: then accepts nothing more, closes idle connections, lets
// requests under way finish (at most stop_grace), and returns.
boost::asio::awaitable<void> serve(std::shared_ptr<HttpServer> server, std::shared_ptr<const Router> router,
                                   std::shared_ptr<AppState> state);

// Starts the stop of serve(); callable from any thread, any number of times.
void request_stop(HttpServer& server);

}  // namespace kestu::server::http
