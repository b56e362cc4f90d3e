#pragma once
// The HTTP/1.1 listener: binds, accepts, reads requests, routes them through the router and
// writes the answers (bodies from memory or streamed from files in 64 KiB chunks), and hands
// WebSocket upgrades to their sessions. A request body is read only when the handler asks
// for it, so gates run before a large body is received.

#include <chrono>
#include <cstddef>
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

// A kept-alive connection with no request under way that sends nothing for this long is closed.
inline constexpr std::chrono::seconds idle_timeout{300};
// Once a request has begun, its whole header must arrive within this time (HTTP/2: the
// connection preface and the client's first settings).
inline constexpr std::chrono::seconds header_timeout{15};
// A body read or an answer write that makes no progress for this long ends the connection;
// a long upload or download that keeps moving is never cut.
inline constexpr std::chrono::seconds transfer_timeout{30};

// How many connections one client address may hold at once. A browser opens a handful, a
// household or a small reverse proxy a few dozen; a few addresses can't take the whole cap.
inline constexpr std::size_t connections_per_address = 64;
// That share bounds strangers. Past it a new connection may still take one of this many extra
// places of the listener, to show a request that may turn out signed in (a user behind the same
// address as a stranger); then it is charged to its user, whose own share is as large.
inline constexpr std::size_t connections_past_share = 32;
inline constexpr std::size_t connections_per_user = connections_per_address;
// A request body of known size must have come whole by the body's allowance plus its size at
// this rate (64 kbit/s, below any link a user uploads over).
inline constexpr std::uint64_t body_whole_rate = 8 * 1024;

// Request bodies are held in memory while they are received whole (a route that streams its body
// holds one read's worth and counts nothing), counted by the bytes they hold, for the whole
// program. Signed-in callers' bodies together may hold this much; a pack or asset upload larger
// than that is received while no other is.
inline constexpr std::uint64_t request_body_budget = 128 * 1024 * 1024;
// Of that, what the streams of one HTTP/2 connection may hold together.
inline constexpr std::uint64_t http2_connection_body_budget = 16 * 1024 * 1024;
// Strangers (no session, no access key yet) send bodies only to sign in, join or make the first
// administrator: small ones. What all their bodies may hold together, apart from the signed-in
// budget, and what those of one client address may hold of it.
inline constexpr std::uint64_t stranger_body_budget = 16 * 1024 * 1024;
inline constexpr std::uint64_t stranger_body_share = 1024 * 1024;
// What a body holds before it draws on any budget: the connection's own, bounded by the
// connection caps as its read buffer is. A sign-in fits, so no one's bodies keep it out.
inline constexpr std::uint64_t body_own_bytes = 8 * 1024;

// What one connection may take of the listener, and how long it may keep it at each step.
// bind_http_server sets the defaults; tests shorten them before serve().
struct ConnectionLimits {
  // Connections open at once, at most (from the open file limit), and at most how many of
  // them one client address holds (connections_per_address; an IPv6 address counts by its /64,
  // what one host is usually given). A new connection past either takes the place of one that
  // holds less than a request being served (of its own address, when it is past its share):
  // first one that only ends (its last answer written, or closed by its client), then the
  // kept-alive one that has waited longest for its next request, then the one that has gone
  // longest without showing a whole request or that drains a body nobody reads. So a stranger
  // behind the same address as a user cannot keep her requests out with connections that make
  // no progress; with none of these it gets 503. Every address counts alike, loopback included.
  // An address's share bounds its strangers only: past it, with no place of its own to take, a
  // new connection takes one of `past_share` extra places (or the place of an extra one that
  // holds less than a request being served) and shows its request; signed in, it is charged to
  // its user from then on (at most `per_user` of them, made room for in the same way), and a
  // stranger's gets 503 before its body is read. A connection whose request signs in is charged
  // to the user from then on wherever it was let in.
  std::size_t connections = 0;
  std::size_t per_address = 0;
  std::size_t past_share = connections_past_share;
  std::size_t per_user = connections_per_user;
  // From the connection's start (after the TLS handshake) until its first request begins.
  std::chrono::steady_clock::duration first_byte = std::chrono::seconds(10);
  // Between requests on a kept-alive connection.
  std::chrono::steady_clock::duration idle = idle_timeout;
  // The whole header of a request, from its first byte.
  std::chrono::steady_clock::duration header = header_timeout;
  // A request body's reads share an allowance of at most this long: each wait spends from it,
  // and every body_min_rate bytes received earn back a second. A body that stalls ends after
  // this long, and so does one trickled below that pace, however often a byte arrives.
  std::chrono::steady_clock::duration body_allowance = transfer_timeout;
  std::uint64_t body_min_rate = 1024;  // bytes a second
  std::uint64_t body_whole_rate = http::body_whole_rate;  // see BodyPace
  // Bytes that request bodies being received whole hold at once, at most (see RequestBodies):
  // signed-in callers' bodies in all, those of one HTTP/2 connection, strangers' in all and of
  // one client address; past one a body that would grow past it is refused with 503. The first
  // body_own_bytes of each body count against none of them.
  std::uint64_t body_budget = request_body_budget;
  std::uint64_t connection_body_budget = http2_connection_body_budget;
  std::uint64_t stranger_body_budget = http::stranger_body_budget;
  std::uint64_t stranger_body_share = http::stranger_body_share;
  std::uint64_t body_own_bytes = http::body_own_bytes;
};

// The listener's limits; set before serve().
ConnectionLimits connection_limits(const HttpServer& server);
void set_connection_limits(HttpServer& server, const ConnectionLimits& limits);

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
