#include "server/http/server.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "json/json.hpp"
#include "server/core/test_limits.hpp"
#include "server/http/listener.hpp"

namespace kestu::server::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Connections open at once, at most; further ones are refused at accept. Kept well below the
// process's descriptor limit so that files and databases can still be opened.
constexpr std::size_t max_connections = 10'000;
constexpr std::size_t descriptors_kept_free = 1'000;

std::size_t connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return max_connections;
  auto usable = limit.rlim_cur > descriptors_kept_free * 2 ? limit.rlim_cur - descriptors_kept_free : limit.rlim_cur / 2;
  return std::clamp<std::size_t>(usable, 16, max_connections);
}

}  // namespace

void log_connection_failure(std::string_view what) {
  auto logger = spdlog::get("kestu_server");
  if (!logger) logger = spdlog::default_logger();
  logger->error("a request failed: {}", json::log_text(what));
}

std::expected<std::shared_ptr<HttpServer>, ListenError> bind_http_server(asio::any_io_executor executor,
                                                                         const std::string& address, std::uint16_t port) {
  // sendfile has no MSG_NOSIGNAL: a client that drops a download would otherwise end the
  // whole process with SIGPIPE instead of failing that one write with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  auto server = std::make_shared<HttpServer>(executor);
  // Peer tests lower the cap, the budgets and the allowance so that they are reached cheaply.
  server->limits.connections = connection_cap();
  if (auto cap = test_limit_from_environment("KESTU_TEST_CONNECTION_CAP"))
    server->limits.connections = static_cast<std::size_t>(*cap);
  server->limits.per_address = std::min(connections_per_address, server->limits.connections);
  if (auto budget = test_mib_from_environment("KESTU_TEST_BODY_BUDGET_MIB")) server->limits.body_budget = *budget;
  if (auto budget = test_mib_from_environment("KESTU_TEST_HTTP2_BODY_BUDGET_MIB"))
    server->limits.connection_body_budget = *budget;
  if (auto budget = test_mib_from_environment("KESTU_TEST_STRANGER_BODY_BUDGET_MIB"))
    server->limits.stranger_body_budget = *budget;
  if (auto share = test_mib_from_environment("KESTU_TEST_STRANGER_BODY_SHARE_MIB"))
    server->limits.stranger_body_share = *share;
  if (auto allowance = test_seconds_from_environment("KESTU_TEST_BODY_ALLOWANCE_SECONDS"))
    server->limits.body_allowance = *allowance;
  boost::system::error_code error;
  auto ip = asio::ip::make_address(address, error);
  if (error) return std::unexpected(ListenError{false, error.message()});
  tcp::endpoint endpoint(ip, port);
  auto fail = [&](const boost::system::error_code& failure) {
    return std::unexpected(ListenError{failure == asio::error::address_in_use, failure.message(),
                                       failure == asio::error::access_denied || failure == asio::error::no_permission});
  };
  if (server->acceptor.open(endpoint.protocol(), error)) return fail(error);
  if (server->acceptor.set_option(asio::socket_base::reuse_address(true), error)) return fail(error);
  if (server->acceptor.bind(endpoint, error)) return fail(error);
  if (server->acceptor.listen(asio::socket_base::max_listen_connections, error)) return fail(error);
  server->endpoint = server->acceptor.local_endpoint(error);
  if (error) return fail(error);
  return server;
}

std::expected<std::shared_ptr<HttpServer>, ListenError> bind_https_server(asio::any_io_executor executor,
                                                                          const std::string& address, std::uint16_t port,
                                                                          TlsSettingsPtr tls) {
  auto server = bind_http_server(std::move(executor), address, port);
  if (server) (*server)->tls = std::move(tls);
  return server;
}

ConnectionLimits connection_limits(const HttpServer& server) { return server.limits; }

void set_connection_limits(HttpServer& server, const ConnectionLimits& limits) { server.limits = limits; }

ClientAddressKey client_address_key(const asio::ip::address& address) {
  ClientAddressKey key{};
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
  }
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return client_address_key(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  auto bytes = v6.to_bytes();
  std::copy_n(bytes.begin(), 8, key.begin());
  key[15] = 6;  // never the key of an IPv4 address
  return key;
}

void spread_connections(HttpServer& server, std::vector<asio::any_io_executor> executors) {
  server.connection_executors = std::move(executors);
}

std::uint16_t bound_port(const HttpServer& server) { return server.endpoint.port(); }

std::string bound_address_text(const HttpServer& server) {
  auto address = server.endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), server.endpoint.port());
  return fmt::format("{}:{}", address.to_string(), server.endpoint.port());
}

void request_stop(HttpServer& server) {
  if (server.stopping.exchange(true)) return;
  asio::post(server.accept_strand, [&server] {
    boost::system::error_code ignored;
    server.acceptor.close(ignored);
  });
  std::lock_guard lock(server.connections_mutex);
  for (const auto& connection : server.connections) {
    asio::post(connection->strand, [connection] {
      boost::system::error_code ignored;
      if (connection->idle && connection->socket) connection->socket->cancel(ignored);
    });
  }
}

namespace {

// Past the connection cap: a short 503 and the connection is closed, without reading.
template <class Socket>
void refuse_connection(Socket& socket) {
  static constexpr std::string_view busy =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(busy), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The connection's place is no longer charged to its principal (or to the extra places).
// Called under the connections mutex, while it counts.
void uncharge(HttpServer& server, Connection& connection) {
  if (connection.extra) {
    connection.extra = false;
    --server.extra_connections;
    return;
  }
  auto held = server.connections_by_share.find(connection.charged);
  if (held != server.connections_by_share.end() && --held->second == 0) server.connections_by_share.erase(held);
}

// A connection no longer counts against the cap or its principal's share. Called under the
// connections mutex.
void uncount(HttpServer& server, Connection& connection) {
  if (!connection.counted) return;
  connection.counted = false;
  --server.counted_connections;
  uncharge(server, connection);
}

// The connection no longer counts, and its socket is shut on its own strand, so that whatever
// it waits for ends. Called under the connections mutex, once its stage is closed_for_room.
void take_place(HttpServer& server, const std::shared_ptr<Connection>& taken) {
  uncount(server, *taken);
  asio::post(taken->strand, [taken] {
    boost::system::error_code ignored;
    if (!taken->socket) return;
    taken->socket->shutdown(tcp::socket::shutdown_both, ignored);
    taken->socket->cancel(ignored);
  });
}

// Of `candidates`, the first whose client has closed it (or that is closed already): it only
// ends, though it may not have seen so yet. Looked at in one poll, without waiting. A client
// that has only shut its sending side is still owed the answer to what it sent: a connection
// that has begun a request (or whose header may be on its way in) counts as closed only once
// reset, and one between requests only with nothing left unread.
std::shared_ptr<Connection> closed_by_client(const std::vector<std::shared_ptr<Connection>>& candidates) {
  std::vector<pollfd> watched;
  watched.reserve(candidates.size());
  for (const auto& connection : candidates) watched.push_back({connection->descriptor, POLLRDHUP, 0});
  if (watched.empty() || ::poll(watched.data(), watched.size(), 0) <= 0) return nullptr;
  for (std::size_t i = 0; i < watched.size(); ++i) {
    auto seen = watched[i].revents;
    if (seen & (POLLHUP | POLLERR | POLLNVAL)) return candidates[i];
    if (!(seen & POLLRDHUP) || stage_of(candidates[i]->stage.load()) != Stage::waiting) continue;
    int unread = 0;
    if (::ioctl(watched[i].fd, FIONREAD, &unread) == 0 && unread == 0) return candidates[i];
  }
  return nullptr;
}

// Which connections making room may take the place of: any (past the cap), those charged to
// one principal, or those holding extra places.
struct Among {
  const ShareKey* share = nullptr;
  bool extras = false;

  bool has(const Connection& connection) const {
    if (extras) return connection.extra;
    return !share || (!connection.extra && connection.charged == *share);
  }
  bool whole_listener() const { return !share && !extras; }
};

// Makes room for a new connection among `among` by taking the place of one of them; false when
// none may be taken. In this order: one that only ends (its last answer written; within a share
// or the extra places, also one whose client has closed it), the kept-alive one that has waited
// longest for its next request, and the one that has gone longest without showing a whole
// request (or draining a body nobody reads). Past the cap the clients' closes are not looked at:
// that would poll every connection of the listener. Called under the connections mutex.
bool make_room(HttpServer& server, Among among) {
  auto rank = [](Stage stage) {
    switch (stage) {
      case Stage::closing: return 0;
      case Stage::waiting: return 1;
      case Stage::unfinished: return 2;
      default: return -1;  // busy, or taken already
    }
  };
  for (;;) {
    std::shared_ptr<Connection> chosen;
    std::uint64_t chosen_word = 0;
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& connection : server.connections) {
      if (!connection->counted || !among.has(*connection)) continue;
      std::uint64_t word = connection->stage.load();
      int its_rank = rank(stage_of(word));
      if (!among.whole_listener() && stage_of(word) != Stage::closing) open.push_back(connection);
      if (its_rank < 0) continue;
      int chosen_rank = chosen ? rank(stage_of(chosen_word)) : 3;
      if (its_rank < chosen_rank || (its_rank == chosen_rank && since_of(word) < since_of(chosen_word))) {
        chosen = connection;
        chosen_word = word;
      }
    }
    if (!chosen || stage_of(chosen_word) != Stage::closing) {
      if (auto closed = closed_by_client(open)) {
        chosen = closed;
        chosen_word = closed->stage.load();
      }
    }
    if (!chosen) return false;
    // It may have moved on since: then look again.
    if (stage_of(chosen_word) == Stage::closed_for_room ||
        !chosen->stage.compare_exchange_strong(chosen_word, stage_word(Stage::closed_for_room, 0)))
      continue;
    take_place(server, chosen);
    return true;
  }
}

// Whether `share` holds `most` connections or more.
bool at_share(const HttpServer& server, const ShareKey& share, std::size_t most) {
  auto held = server.connections_by_share.find(share);
  return held != server.connections_by_share.end() && held->second >= most;
}

// Counts a new connection from `client` against the cap and the address's share, making room
// where it can; past the share, with no room in it, it takes an extra place. False when it gets
// none. Called under the connections mutex.
bool admit(HttpServer& server, const std::shared_ptr<Connection>& connection, const ClientAddressKey& client) {
  const ShareKey stranger = share_key(stranger_at(client));
  bool extra = false;
  if (at_share(server, stranger, server.limits.per_address) && !make_room(server, Among{&stranger})) {
    if (server.extra_connections >= server.limits.past_share && !make_room(server, Among{nullptr, true}))
      return false;
    extra = true;
  }
  if (server.counted_connections >= server.limits.connections && !make_room(server, Among{})) return false;
  connection->client = client;
  connection->charged = stranger;
  connection->extra = extra;
  if (extra)
    ++server.extra_connections;
  else
    ++server.connections_by_share[stranger];
  ++server.counted_connections;
  server.connections.push_back(connection);
  return true;
}

}  // namespace

bool charge_to_user(HttpServer& server, Connection& connection, const std::string& user_id) {
  std::lock_guard lock(server.connections_mutex);
  const ShareKey user = share_key(signed_in_user(user_id));
  // Taken for room meanwhile, it ends after this request.
  if (!connection.counted || (!connection.extra && connection.charged == user)) return true;
  if (at_share(server, user, server.limits.per_user) && !make_room(server, Among{&user})) return !connection.extra;
  uncharge(server, connection);
  connection.charged = user;
  ++server.connections_by_share[user];
  return true;
}

namespace {

// Each spread executor has one thread of its own, so a connection there needs no strand: its
// reader, writer and timers never run at once, and no wake-up crosses threads.
asio::any_io_executor connection_executor(HttpServer& server) {
  if (server.connection_executors.empty()) return asio::make_strand(server.executor);
  auto& chosen = server.connection_executors[server.next_connection_executor];
  server.next_connection_executor = (server.next_connection_executor + 1) % server.connection_executors.size();
  return chosen;
}

asio::awaitable<void> accept_and_drain(std::shared_ptr<HttpServer> server, std::shared_ptr<const Router> router,
                                       std::shared_ptr<AppState> state) {
  while (!server->stopping) {
    auto connection_strand = connection_executor(*server);
    auto [error, socket] = co_await server->acceptor.async_accept(connection_strand, use_tuple);
    if (server->stopping) break;
    if (error) {
      if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) break;
      // Out of descriptors and the like: wait a moment instead of spinning.
      asio::steady_timer pause(server->accept_strand, 50ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto connection = std::make_shared<Connection>();
    connection->strand = connection_strand;
    connection->stage = stage_word(Stage::unfinished, steady_ticks());
    connection->descriptor = socket.native_handle();
    boost::system::error_code no_peer;
    const ClientAddressKey client = client_address_key(socket.remote_endpoint(no_peer).address());
    {
      std::lock_guard lock(server->connections_mutex);
      if (!admit(*server, connection, client)) {
        refuse_connection(socket);
        continue;
      }
    }
    // Small answers and WebSocket frames leave at once instead of waiting for the peer's
    // delayed acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection_task = server->tls ? run_tls_connection(server, connection, router, state, std::move(socket))
                                       : run_plain_connection(server, connection, router, state, std::move(socket));
    asio::co_spawn(connection_strand, std::move(connection_task),
                   [server, connection](std::exception_ptr failure) {
                     // A handler that threw loses its connection; say why.
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& error) {
                         log_connection_failure(error.what());
                       } catch (...) {
                         log_connection_failure("unknown failure");
                       }
                     }
                     std::lock_guard lock(server->connections_mutex);
                     server->connections.remove(connection);
                     uncount(*server, *connection);
                   });
  }
  // Requests under way may finish; idle connections were closed by request_stop.
  asio::steady_timer wait(server->accept_strand);
  auto deadline = std::chrono::steady_clock::now() + stop_grace;
  for (;;) {
    {
      std::lock_guard lock(server->connections_mutex);
      if (server->connections.empty()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        for (const auto& connection : server->connections) {
          asio::post(connection->strand, [connection] {
            boost::system::error_code ignored;
            if (connection->socket) connection->socket->close(ignored);
          });
        }
        break;
      }
    }
    wait.expires_after(20ms);
    co_await wait.async_wait(use_tuple);
  }
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<HttpServer> server, std::shared_ptr<const Router> router,
                            std::shared_ptr<AppState> state) {
  // The acceptor and the connection list's stop work run on the accept strand.
  co_await asio::co_spawn(server->accept_strand, accept_and_drain(server, std::move(router), std::move(state)),
                          asio::use_awaitable);
}

}  // namespace kestu::server::http
