#pragma once
// Inside the HTTP layer only: the bound listener as its connections see it, and the two kinds
// of connection it runs, plain TCP and TLS, each compiled in its own file.

#include <array>
#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "server/http/connection.hpp"
#include "server/http/server.hpp"
#include "server/http/tls_settings.hpp"

namespace kestu::server::http {

// The key of a client address (see ClientAddressKey).
ClientAddressKey client_address_key(const boost::asio::ip::address& address);

struct HttpServer {
  boost::asio::any_io_executor executor;
  boost::asio::strand<boost::asio::any_io_executor> accept_strand;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ip::tcp::endpoint endpoint;
  std::atomic<bool> stopping{false};
  std::mutex connections_mutex;
  // Every connection until it has ended, also those closed to make room.
  std::list<std::shared_ptr<Connection>> connections;
  // Of those, how many count against the cap, how many each principal is charged with (a
  // stranger's client address, client_address_key, or a signed-in user), none at zero, and how
  // many hold extra places past their address's share (charged to none yet).
  std::size_t counted_connections = 0;
  std::map<ShareKey, std::size_t> connections_by_share;
  std::size_t extra_connections = 0;
  ConnectionLimits limits;
  TlsSettingsPtr tls;               // set for an HTTPS listener
  // Where accepted connections run, in turn; empty: a strand of `executor` each.
  std::vector<boost::asio::any_io_executor> connection_executors;
  std::size_t next_connection_executor = 0;

  explicit HttpServer(boost::asio::any_io_executor ex)
      : executor(ex), accept_strand(boost::asio::make_strand(ex)), acceptor(accept_strand) {}
};

// A request on `connection` is signed in as `user_id`: the connection is charged to the user
// from now on. False when it holds an extra place and the user's share has no room: its request
// is then refused.
bool charge_to_user(HttpServer& server, Connection& connection, const std::string& user_id);

// HTTP/1.1 on an accepted plain TCP connection until it ends.
boost::asio::awaitable<void> run_plain_connection(std::shared_ptr<HttpServer> server, std::shared_ptr<Connection> connection,
                                                  std::shared_ptr<const Router> router, std::shared_ptr<AppState> state,
                                                  boost::asio::ip::tcp::socket socket);

// A TLS connection: the handshake within tls_handshake_limit, then HTTP/2 when the handshake
// agreed on it, else HTTP/1.1.
boost::asio::awaitable<void> run_tls_connection(std::shared_ptr<HttpServer> server, std::shared_ptr<Connection> connection,
                                                std::shared_ptr<const Router> router, std::shared_ptr<AppState> state,
                                                boost::asio::ip::tcp::socket socket);

}  // namespace kestu::server::http
