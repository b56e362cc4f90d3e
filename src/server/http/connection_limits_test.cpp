// What one connection may take of the listener, on real loopback sockets with short limits: a
// connection that never sends a byte, a header that stops halfway, a body that stalls or is
// trickled below its pace, the wait between kept-alive requests and the linger after an answer
// whose body was left unread each end the connection once their own limit has passed, and not
// before; a body that keeps its pace is read however long it takes; and one client address
// holds only its share of the connection cap, so that others are still served.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "server/http/connection.hpp"
#include "server/http/listener.hpp"
#include "server/http/request_bodies.hpp"
#include "server/http/router.hpp"
#include "server/http/server.hpp"

namespace kestu::server::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long one client step waits for the server: a server that never answers fails the test
// with what it awaited, instead of hanging it.
constexpr std::chrono::milliseconds client_wait = 10s;

// Waits until `socket` is ready for `events` or `until` has passed; false then.
bool ready_by(asio::ip::tcp::socket& socket, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{socket.native_handle(), events, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Sends all of `sent` on `socket` (non-blocking), each piece within client_wait; the error that
// ended it early (timed_out when the server took nothing for that long).
boost::system::error_code send_all(asio::ip::tcp::socket& socket, std::string_view sent) {
  while (!sent.empty()) {
    boost::system::error_code error;
    sent.remove_prefix(socket.write_some(asio::buffer(sent), error));
    if (error == asio::error::would_block) {
      if (!ready_by(socket, POLLOUT, std::chrono::steady_clock::now() + client_wait)) return asio::error::timed_out;
    } else if (error) {
      return error;
    }
  }
  return {};
}

// Reads from `socket` (non-blocking) until what came holds `wanted`, or (empty) until the server
// closes; what came. Fails the test when the server sends neither within client_wait.
std::string receive(asio::ip::tcp::socket& socket, std::string_view wanted = {}) {
  std::string received;
  std::array<char, 4096> chunk;
  auto until = std::chrono::steady_clock::now() + client_wait;
  while (wanted.empty() || received.find(wanted) == std::string::npos) {
    if (!ready_by(socket, POLLIN, until)) {
      ADD_FAILURE() << "no " << (wanted.empty() ? std::string("close") : fmt::format("\"{}\"", wanted)) << " within "
                    << client_wait.count() << " ms; came: " << received;
      break;
    }
    boost::system::error_code ended;
    received.append(chunk.data(), socket.read_some(asio::buffer(chunk), ended));
    if (ended && ended != asio::error::would_block) break;
  }
  return received;
}

// A client of the limits test: what it sends at once, then what it trickles.
struct Sender {
  std::string sent;
  std::string trickled;  // sent `piece` bytes at a time, one piece every `every`, while the server reads
  std::size_t piece = 1;
  std::chrono::milliseconds every{0};
  // Once the server's side has ended, goes on sending until the server stops taking it,
  // which is when it closed the connection for good.
  bool keeps_sending = false;
};

Sender sends(std::string sent, bool keeps_sending = false) {
  Sender sender;
  sender.sent = std::move(sent);
  sender.keeps_sending = keeps_sending;
  return sender;
}

Sender trickles(std::string sent, std::string trickled, std::size_t piece, std::chrono::milliseconds every) {
  Sender sender;
  sender.sent = std::move(sent);
  sender.trickled = std::move(trickled);
  sender.piece = piece;
  sender.every = every;
  return sender;
}

// Sends as `sender` says and reads until the server closes; how long that took, and what came back.
std::pair<std::chrono::steady_clock::duration, std::string> send_until_closed(std::uint16_t port, const Sender& sender) {
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.non_blocking(true);
  auto started = std::chrono::steady_clock::now();
  // Past every limit of the cases and the wait for them, the client gives up.
  const auto given_up = started + 30s;
  send_all(socket, sender.sent);
  std::string received;
  std::array<char, 4096> chunk;
  std::size_t trickled = 0;
  while (std::chrono::steady_clock::now() < given_up) {
    // Waits for the server's bytes or its close; between trickled bytes, at most their interval.
    bool trickling = trickled < sender.trickled.size();
    auto until = trickling ? std::chrono::steady_clock::now() + sender.every : given_up;
    if (!ready_by(socket, POLLIN, until)) {
      if (!trickling) break;
      std::size_t size = std::min(sender.piece, sender.trickled.size() - trickled);
      send_all(socket, std::string_view(sender.trickled).substr(trickled, size));
      trickled += size;
      continue;
    }
    boost::system::error_code ended;
    received.append(chunk.data(), socket.read_some(asio::buffer(chunk), ended));
    if (ended && ended != asio::error::would_block) break;
  }
  if (sender.keeps_sending) {
    while (!send_all(socket, "more") && std::chrono::steady_clock::now() < given_up) std::this_thread::sleep_for(20ms);
  }
  return {std::chrono::steady_clock::now() - started, received};
}

// Limits far apart, so that a connection closed under the wrong one is told from the right one.
ConnectionLimits short_limits(const HttpServer& server) {
  ConnectionLimits limits = connection_limits(server);
  limits.first_byte = 1s;
  limits.header = 2s;
  limits.body_allowance = 3s;
  limits.idle = 6s;
  limits.body_whole_rate = 4096;
  return limits;
}

Router reading_router() {
  Router router;
  add_route(router, "/upload", "POST", [](std::shared_ptr<AppState>, Request& request) -> asio::awaitable<Reply> {
    auto body = co_await request.body_source(std::nullopt);
    co_return body ? text_response(200, "read " + std::to_string(body->size())) : body_read_refusal(body.error());
  });
  // As behind a gate that has signed the caller in: the user named by x-user, or Ann.
  add_route(router, "/signed/upload", "POST", [](std::shared_ptr<AppState>, Request& request) -> asio::awaitable<Reply> {
    request.signed_in = true;
    request.signed_in_user = request.headers.get("x-user").value_or("ann");
    auto body = co_await request.body_source(std::nullopt);
    co_return body ? text_response(200, "read " + std::to_string(body->size())) : body_read_refusal(body.error());
  });
  add_route(router, "/ignore", "POST", [](std::shared_ptr<AppState>, Request&) -> asio::awaitable<Reply> {
    co_return text_response(200, "ignored");
  });
  add_route(router, "/", "GET", [](std::shared_ptr<AppState>, Request&) -> asio::awaitable<Reply> {
    co_return text_response(200, "served");
  });
  return router;
}

TEST(ConnectionLimits, AConnectionThatStopsMakingProgressEndsAfterItsOwnLimit) {
  asio::io_context runtime(1);
  auto server = bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
  const ConnectionLimits limits = short_limits(*server);
  set_connection_limits(*server, limits);
  asio::co_spawn(runtime, serve(server, std::make_shared<const Router>(reading_router()), nullptr),
                 [](std::exception_ptr) {});
  std::thread runtime_thread([&] { runtime.run(); });

  const std::string upload = "POST /upload HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\ncontent-length: ";
  struct Case {
    std::string label;
    Sender sender;
    std::chrono::steady_clock::duration limit;  // when the server closes the connection
    std::string answer_begins;                  // empty: no answer is expected
    bool cut;  // false: the connection outlives `limit` and ends after the answer
  };
  const std::vector<Case> cases{
      {"sends nothing", sends(""), limits.first_byte, "", true},
      {"header stops halfway", sends("GET / HTTP/1.1\r\nhost: localhost\r\n"), limits.header, "", true},
      {"header trickles", trickles("G", "ET / HTTP/1.1\r\nhost: localhost\r\n\r\n", 1, 200ms), limits.header, "",
       true},
      {"body stalls", sends(upload + "100\r\n\r\nten bytes!"), limits.body_allowance, "", true},
      // A byte every 200 ms is progress to each read, but far below the body's pace.
      {"body trickles", trickles(upload + "1000\r\n\r\n", std::string(1000, 'x'), 1, 200ms), limits.body_allowance,
       "", true},
      // 40 bytes every 10 ms, four times the pace, for longer than the allowance: read whole.
      {"body keeps its pace", trickles(upload + "16000\r\n\r\n", std::string(16000, 'x'), 40, 10ms),
       limits.body_allowance, "HTTP/1.1 200", false},
      // 200 bytes every 100 ms, twice the floor, but half the rate its size needs: it ends once
      // the allowance and its size at that rate have passed.
      {"small body too slow for its size", trickles(upload + "32000\r\n\r\n", std::string(32000, 'x'), 200, 100ms),
       limits.body_allowance + std::chrono::steady_clock::duration(1s) * 32000 / static_cast<std::int64_t>(limits.body_whole_rate), "", true},
      {"kept alive between requests", sends("GET / HTTP/1.1\r\nhost: localhost\r\n\r\n"), limits.idle,
       "HTTP/1.1 200", true},
      {"unread body lingers",
       sends("POST /ignore HTTP/1.1\r\nhost: localhost\r\ncontent-length: 1000000000\r\n\r\nsome", true),
       linger_time, "HTTP/1.1 200", true},
  };
  std::vector<std::future<std::pair<std::chrono::steady_clock::duration, std::string>>> clients;
  for (const auto& c : cases)
    clients.push_back(std::async(std::launch::async, send_until_closed, bound_port(*server), c.sender));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A connection left open is reported and then ended by the server's stop below, so the
    // runtime's thread is always joined.
    if (clients[i].wait_for(c.limit + 15s) != std::future_status::ready) {
      ADD_FAILURE() << c.label << ": never closed";
      continue;
    }
    auto [waited, received] = clients[i].get();
    EXPECT_GE(waited, c.limit - 200ms) << c.label;
    if (c.cut) EXPECT_LT(waited, c.limit + 3s) << c.label;
    else EXPECT_TRUE(received.ends_with("read 16000")) << c.label << ": " << received;
    if (c.answer_begins.empty()) EXPECT_EQ(received, "") << c.label;
    else EXPECT_TRUE(received.starts_with(c.answer_begins)) << c.label << ": " << received;
  }

  request_stop(*server);
  runtime_thread.join();
}

// Connects from `source` (any address of 127/8 is loopback) and sends `sent`, when not empty.
asio::ip::tcp::socket connect_from(asio::io_context& client, const char* source, std::uint16_t port,
                                   std::string_view sent = {}) {
  asio::ip::tcp::socket socket(client);
  socket.open(asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address(source), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.non_blocking(true);  // every wait of the client is bounded (see receive, send_all)
  if (!sent.empty()) {
    EXPECT_FALSE(send_all(socket, sent)) << source;
  }
  return socket;
}

// The whole answer to one request that closes its connection, sent from `source`.
std::string answer_from(asio::io_context& client, const char* source, std::uint16_t port) {
  auto socket = connect_from(client, source, port, "GET / HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n");
  return receive(socket);
}

// What the program's bodies hold now: signed-in callers' in all, and strangers' from `address`.
std::uint64_t signed_in_bodies_held() {
  std::lock_guard lock(request_bodies().mutex);
  return request_bodies().signed_in;
}
std::uint64_t stranger_bodies_held(const char* address) {
  std::lock_guard lock(request_bodies().mutex);
  auto held = request_bodies().strangers_by_address.find(client_address_key(asio::ip::make_address(address)));
  return held == request_bodies().strangers_by_address.end() ? 0 : held->second;
}

// What the bodies of signed-in user `user` hold now.
std::uint64_t user_bodies_held(const std::string& user) {
  std::lock_guard lock(request_bodies().mutex);
  auto held = request_bodies().users.find(user);
  return held == request_bodies().users.end() ? 0 : held->second.held;
}

// Waits until `holds()` or the server's answer begins on `socket`; the answer so far.
template <class Holds>
std::string answer_or(asio::ip::tcp::socket& socket, Holds holds) {
  std::string answer;
  for (auto until = std::chrono::steady_clock::now() + 10s; !holds() && std::chrono::steady_clock::now() < until;) {
    pollfd watched{socket.native_handle(), POLLIN, 0};
    if (::poll(&watched, 1, 5) != 1) continue;
    std::array<char, 4096> chunk;
    boost::system::error_code ended;
    answer.append(chunk.data(), socket.read_some(asio::buffer(chunk), ended));
    if (answer.find("\r\n\r\n") != std::string::npos || ended) break;
  }
  return answer;
}

// A POST of `length` body bytes to `path` (all of them unless `sent` says fewer), from `source`.
asio::ip::tcp::socket post_body(asio::io_context& client, const char* source, std::uint16_t port, std::string_view path,
                                std::size_t length, std::size_t sent, std::string_view extra_fields = {}) {
  auto socket = connect_from(client, source, port,
                             fmt::format("POST {} HTTP/1.1\r\nhost: localhost\r\ncontent-length: {}\r\n{}\r\n", path,
                                         length, extra_fields));
  boost::system::error_code ignored;  // a refused sender's answer may come before its body is sent
  if (sent > 0) ignored = send_all(socket, std::string(sent, 'x'));
  return socket;
}

// The answer to a whole body of `length` bytes posted to `path` from `source`.
std::string whole_body_answer(asio::io_context& client, const char* source, std::uint16_t port, std::string_view path,
                              std::size_t length) {
  auto socket = post_body(client, source, port, path, length, length, "connection: close\r\n");
  return receive(socket);
}

TEST(ConnectionLimits, BodiesCountWhatTheyHoldAndStrangersDrawOnlyOnTheirOwnShare) {
  asio::io_context runtime(1);
  auto server = bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
  ConnectionLimits limits = connection_limits(*server);
  EXPECT_EQ(limits.body_budget, request_body_budget);
  EXPECT_EQ(limits.stranger_body_share, stranger_body_share);
  limits.body_budget = 4 * 1024 * 1024;
  limits.stranger_body_share = 1024 * 1024;
  limits.stranger_body_budget = 1536 * 1024;
  set_connection_limits(*server, limits);
  asio::co_spawn(runtime, serve(server, std::make_shared<const Router>(reading_router()), nullptr),
                 [](std::exception_ptr) {});
  std::thread runtime_thread([&] { runtime.run(); });
  const std::uint16_t port = bound_port(*server);
  asio::io_context client;
  const std::string read_whole = fmt::format("read {}", default_body_limit);

  // Strangers declaring bodies of the default limit and sending none of them hold nothing: each
  // is told to go on, however many there are, and a signed-in caller's body is read meanwhile.
  std::vector<asio::ip::tcp::socket> declaring;
  for (int i = 0; i < 32; ++i) {
    declaring.push_back(post_body(client, "127.0.0.2", port, "/upload", default_body_limit, 0, "expect: 100-continue\r\n"));
    std::string answer = receive(declaring.back(), "\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 100 Continue")) << i << ": " << answer;
  }
  EXPECT_EQ(stranger_bodies_held("127.0.0.2"), 0u);
  EXPECT_TRUE(whole_body_answer(client, "127.0.0.3", port, "/signed/upload", default_body_limit).ends_with(read_whole));

  // Sent and held, strangers' bodies draw on their address's share, beyond the bytes each holds
  // of its own: two of 512 KiB fit, a third is refused as it grows past it.
  constexpr std::size_t half = 512 * 1024;
  const std::uint64_t each = half - limits.body_own_bytes;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(post_body(client, "127.0.0.4", port, "/upload", half, half - 1));
    EXPECT_EQ(answer_or(held.back(), [&] { return stranger_bodies_held("127.0.0.4") == (i + 1) * each; }), "");
  }
  auto past_share = post_body(client, "127.0.0.4", port, "/upload", half, half - 1);
  std::string refused = answer_or(past_share, [] { return false; });
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_EQ(stranger_bodies_held("127.0.0.4"), 2 * each);
  // The address's share is full: a small body (a sign-in) is still read, and so is a signed-in
  // caller's from the same address.
  EXPECT_TRUE(whole_body_answer(client, "127.0.0.4", port, "/upload", 1000).ends_with("read 1000"));
  EXPECT_TRUE(whole_body_answer(client, "127.0.0.4", port, "/signed/upload", default_body_limit).ends_with(read_whole));
  // Another address has a share of its own, up to what strangers hold in all.
  auto other = post_body(client, "127.0.0.5", port, "/upload", half, half - 1);
  EXPECT_EQ(answer_or(other, [&] { return stranger_bodies_held("127.0.0.5") == each; }), "");
  auto past_all = post_body(client, "127.0.0.5", port, "/upload", half, half - 1);
  refused = answer_or(past_all, [] { return false; });
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_TRUE(refused.find("too many request bodies are being received at once; try again shortly") !=
              std::string::npos)
      << refused;

  // The held bodies end with their last byte, and give back what they held.
  held.push_back(std::move(other));
  for (auto& socket : held) {
    EXPECT_FALSE(send_all(socket, "x"));
    std::string answer = receive(socket, fmt::format("read {}", half));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  }
  for (auto& socket : declaring) socket.close();
  EXPECT_EQ(stranger_bodies_held("127.0.0.4"), 0u);
  EXPECT_EQ(stranger_bodies_held("127.0.0.5"), 0u);

  // A small body the handler leaves unread is dropped as it comes, and the connection goes on.
  auto kept = connect_from(client, "127.0.0.6", port,
                           fmt::format("POST /ignore HTTP/1.1\r\nhost: localhost\r\ncontent-length: {}\r\n\r\n{}",
                                       default_body_limit, std::string(default_body_limit, 'y')));
  EXPECT_FALSE(send_all(kept, "GET / HTTP/1.1\r\nhost: localhost\r\n\r\n"));
  std::string both = receive(kept, "served");
  EXPECT_TRUE(both.starts_with("HTTP/1.1 200") && both.find("ignored") != std::string::npos) << both;

  request_stop(*server);
  runtime_thread.join();
}

TEST(ConnectionLimits, EveryListenerDrawsOnTheOneBudget) {
  asio::io_context runtime(1);
  std::vector<std::shared_ptr<HttpServer>> listeners;
  for (int i = 0; i < 2; ++i) {
    listeners.push_back(bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value());
    ConnectionLimits limits = connection_limits(*listeners.back());
    limits.body_budget = 1024 * 1024;
    set_connection_limits(*listeners.back(), limits);
    asio::co_spawn(runtime, serve(listeners.back(), std::make_shared<const Router>(reading_router()), nullptr),
                   [](std::exception_ptr) {});
  }
  std::thread runtime_thread([&] { runtime.run(); });
  const std::uint16_t first = bound_port(*listeners[0]), second = bound_port(*listeners[1]);
  const std::uint64_t own = connection_limits(*listeners[0]).body_own_bytes;
  asio::io_context client;

  // A signed-in body on the first listener holds the whole budget...
  const std::size_t whole = 1024 * 1024 + own;
  auto holding = post_body(client, "127.0.0.2", first, "/signed/upload", whole, whole - 1);
  EXPECT_EQ(answer_or(holding, [] { return signed_in_bodies_held() == 1024 * 1024; }), "");
  // ...so the second listener refuses one that would need some of it, and reads one that fits
  // in a connection's own bytes.
  std::string refused = whole_body_answer(client, "127.0.0.3", second, "/signed/upload", 64 * 1024);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_TRUE(whole_body_answer(client, "127.0.0.3", second, "/signed/upload", 1000).ends_with("read 1000"));

  EXPECT_FALSE(send_all(holding, "x"));
  std::string answer = receive(holding, fmt::format("read {}", whole));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_EQ(signed_in_bodies_held(), 0u);
  EXPECT_TRUE(whole_body_answer(client, "127.0.0.3", second, "/signed/upload", 64 * 1024).ends_with("read 65536"));

  for (auto& listener : listeners) request_stop(*listener);
  runtime_thread.join();
}

// The answer to a request sent on `socket`, read up to its body, leaving the connection kept alive.
std::string request_on_answer(asio::ip::tcp::socket& socket) {
  return receive(socket, "served");
}

// Sends one request on `socket` and reads its answer.
std::string request_on(asio::ip::tcp::socket& socket) {
  EXPECT_FALSE(send_all(socket, "GET / HTTP/1.1\r\nhost: localhost\r\n\r\n"));
  return request_on_answer(socket);
}

// Whether the server closes `socket` (without a further answer) within `limit`.
bool closed_by_server(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit = 10s) {
  pollfd watched{socket.native_handle(), POLLIN, 0};
  if (::poll(&watched, 1, static_cast<int>(limit.count())) != 1) return false;
  std::array<char, 256> chunk;
  boost::system::error_code ended;
  return socket.read_some(asio::buffer(chunk), ended) == 0 && ended;
}

// Whether `holds()` comes true within `limit`, looked at every few milliseconds.
template <class Holds>
bool eventually(Holds holds, std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; !holds();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The stages of the connections that count for `source`, as the listener sees them.
std::vector<Stage> stages_of(HttpServer& server, const char* source) {
  const ClientAddressKey key = client_address_key(asio::ip::make_address(source));
  std::vector<Stage> stages;
  std::lock_guard lock(server.connections_mutex);
  for (const auto& connection : server.connections)
    if (connection->counted && connection->client == key) stages.push_back(stage_of(connection->stage.load()));
  return stages;
}

std::size_t count_of(const std::vector<Stage>& stages, Stage stage) {
  return static_cast<std::size_t>(std::count(stages.begin(), stages.end(), stage));
}

// Whether the client has closed a connection that counts for `source`, as its server's side sees it.
bool client_close_arrived(HttpServer& server, const char* source) {
  const ClientAddressKey key = client_address_key(asio::ip::make_address(source));
  std::lock_guard lock(server.connections_mutex);
  for (const auto& connection : server.connections) {
    pollfd watched{connection->descriptor, POLLRDHUP, 0};
    if (connection->counted && connection->client == key && ::poll(&watched, 1, 0) == 1) return true;
  }
  return false;
}

// Whether the server has closed `socket` by now (it may have sent an answer before).
bool closed_now(asio::ip::tcp::socket& socket) {
  pollfd watched{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP));
}

// A request to /hold stays under way until the test lets it go.
struct HeldRequests {
  std::atomic<int> held{0};
  std::atomic<bool> let_go{false};
};

void add_hold_route(Router& router, HeldRequests& holds) {
  add_route(router, "/hold", "GET", [&holds](std::shared_ptr<AppState>, Request&) -> asio::awaitable<Reply> {
    ++holds.held;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!holds.let_go) {
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return text_response(200, "served");
  });
}

// A listener serving `router` under `limited` limits, its connections dealt out in turn to
// `threads` contexts of one thread each (none: strands of the listener's own), so that one
// connection's thread can be held while others are served. Its end runs `before_stop` (which
// lets go whatever the test holds), then stops the listener and joins every thread, also when
// an assertion ended the test early.
struct SpreadListener {
  asio::io_context runtime{1};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::shared_ptr<HttpServer> server;
  std::function<void()> before_stop;
  std::vector<std::thread> threads;

  SpreadListener(std::size_t threads_wanted, const std::function<void(ConnectionLimits&)>& limited, Router router,
                 std::function<void()> at_end = [] {})
      : before_stop(std::move(at_end)) {
    server = bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
    ConnectionLimits limits = connection_limits(*server);
    limited(limits);
    set_connection_limits(*server, limits);
    std::vector<asio::any_io_executor> executors;
    for (std::size_t i = 0; i < threads_wanted; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      executors.push_back(contexts.back()->get_executor());
      keep_running.push_back(asio::make_work_guard(*contexts.back()));
    }
    if (!executors.empty()) spread_connections(*server, executors);
    asio::co_spawn(runtime, serve(server, std::make_shared<const Router>(std::move(router)), nullptr),
                   [this](std::exception_ptr) { keep_running.clear(); });
    threads.emplace_back([this] { runtime.run(); });
    for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
  }
  SpreadListener(const SpreadListener&) = delete;
  SpreadListener& operator=(const SpreadListener&) = delete;
  ~SpreadListener() {
    before_stop();
    request_stop(*server);
    for (auto& thread : threads) thread.join();
  }
  std::uint16_t port() const { return bound_port(*server); }
};

TEST(ConnectionLimits, OneAddressHoldsOnlyItsShareAndConnectionsThatHoldNoRequestMakeRoom) {
  HeldRequests holds;
  Router router = reading_router();
  add_hold_route(router, holds);
  SpreadListener listener(
      0,
      [](ConnectionLimits& limits) {
        EXPECT_EQ(limits.per_address, std::min(connections_per_address, limits.connections));
        limits.connections = 5;
        limits.per_address = 3;
      },
      std::move(router), [&] { holds.let_go = true; });
  HttpServer* server = listener.server.get();
  const std::uint16_t port = listener.port();
  const std::string busy = "HTTP/1.1 503 Service Unavailable\r\n";
  const std::string_view hold = "GET /hold HTTP/1.1\r\nhost: localhost\r\n\r\n";

  // An address fills its share with connections that show no whole request: one sends nothing,
  // one stops halfway through its header, one sends a small body its handler leaves unread, a
  // little at a time.
  asio::io_context client;
  std::vector<asio::ip::tcp::socket> unfinished;
  unfinished.push_back(connect_from(client, "127.0.0.2", port));
  unfinished.push_back(connect_from(client, "127.0.0.2", port, "GET / HTTP/1.1\r\nhost: localhost\r\n"));
  unfinished.push_back(
      connect_from(client, "127.0.0.2", port, "POST /ignore HTTP/1.1\r\nhost: localhost\r\ncontent-length: 1000\r\n\r\nsome"));
  ASSERT_TRUE(eventually([&] { return count_of(stages_of(*server, "127.0.0.2"), Stage::unfinished) == 3; }));
  // Each new request from the address takes the place of the one that has gone longest without
  // showing a whole request, and a request under way keeps its place.
  std::vector<asio::ip::tcp::socket> held;
  for (std::size_t i = 0; i < unfinished.size(); ++i) {
    held.push_back(connect_from(client, "127.0.0.2", port, hold));
    ASSERT_TRUE(eventually([&] { return holds.held == static_cast<int>(i) + 1; })) << i;
    EXPECT_TRUE(closed_by_server(unfinished[i])) << i;
    if (i + 1 < unfinished.size()) {
      EXPECT_FALSE(closed_now(unfinished[i + 1])) << i;
    }
  }
  // Its share all serving requests, the address is refused a further one.
  EXPECT_TRUE(answer_from(client, "127.0.0.2", port).starts_with(busy));

  // Past the cap, a new connection from any address takes the place of the kept-alive one that
  // has waited longest, whoever holds it.
  auto first = connect_from(client, "127.0.0.3", port);
  auto second = connect_from(client, "127.0.0.3", port);
  EXPECT_TRUE(request_on(first).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(request_on(second).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(answer_from(client, "127.0.0.4", port).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(closed_by_server(first));
  EXPECT_TRUE(request_on(second).starts_with("HTTP/1.1 200")) << "the newer one is kept";

  // With every connection serving a request, past the cap every address is refused.
  EXPECT_FALSE(send_all(second, hold));
  auto fifth = connect_from(client, "127.0.0.5", port, hold);
  ASSERT_TRUE(eventually([&] { return holds.held == 5; }));
  EXPECT_TRUE(answer_from(client, "127.0.0.6", port).starts_with(busy));
  holds.let_go = true;
  for (auto* open : {&held[0], &held[1], &held[2], &second, &fifth})
    EXPECT_TRUE(request_on_answer(*open).starts_with("HTTP/1.1 200"));
}

// GET /held answers a file; once the answer has been written, the connection's thread is held
// where it lets the answer go, until the test lets it go on.
struct HeldAfterAnswer {
  std::string path;
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool let_go = false;

  // A file of its own: a test run alongside (another process) rewrites or removes its own file,
  // never this one while it is being sent.
  HeldAfterAnswer() : path(fmt::format("{}held_answer_{}_{}.txt", ::testing::TempDir(), ::getpid(), next_file++)) {
    std::ofstream(path) << "held answer";
  }
  static inline std::atomic<int> next_file{0};
  ~HeldAfterAnswer() { std::remove(path.c_str()); }
  bool holds_one() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return holding > 0; });
  }
  void go_on() {
    std::lock_guard lock(mutex);
    let_go = true;
    changed.notify_all();
  }
  void add_route_to(Router& router) {
    add_route(router, "/held", "GET", [this](std::shared_ptr<AppState>, Request&) -> asio::awaitable<Reply> {
      static const int token = 0;
      std::shared_ptr<const void> hold(&token, [this](const void*) {
        std::unique_lock lock(mutex);
        ++holding;
        changed.notify_all();
        changed.wait(lock, [&] { return let_go; });
      });
      Response answer;
      answer.file = whole_file_body(path, std::move(hold)).value();
      co_return answer;
    });
  }
};

TEST(ConnectionLimits, AConnectionItsClientHasClosedOrThatOnlyEndsKeepsNoNewOneOut) {
  HeldAfterAnswer after_answer;
  Router router = reading_router();
  after_answer.add_route_to(router);
  SpreadListener listener(
      3, [](ConnectionLimits& limits) { limits.per_address = 1; }, std::move(router), [&] { after_answer.go_on(); });
  const std::uint16_t port = listener.port();
  asio::io_context client;

  // Its answer read whole, the client closes its connection and opens another before the
  // server's side of the first has ended.
  {
    auto answered = connect_from(client, "127.0.0.2", port, "GET /held HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n");
    ASSERT_TRUE(receive(answered, "held answer").ends_with("held answer"));
    ASSERT_TRUE(after_answer.holds_one());
    answered.close();
    // Its close is seen once it reaches the server's side, which may be after the next connect.
    ASSERT_TRUE(eventually([&] { return client_close_arrived(*listener.server, "127.0.0.2"); }));
    EXPECT_TRUE(answer_from(client, "127.0.0.2", port).starts_with("HTTP/1.1 200"));
    after_answer.go_on();
  }

  // A connection that lingers after an answer to a body left unread only ends.
  auto lingering = connect_from(client, "127.0.0.3", port,
                                "POST /ignore HTTP/1.1\r\nhost: localhost\r\ncontent-length: 1000000000\r\n\r\nsome");
  ASSERT_TRUE(receive(lingering, "ignored").ends_with("ignored"));
  // The answer may reach the client before its connection's thread goes on to linger.
  ASSERT_TRUE(eventually([&] { return count_of(stages_of(*listener.server, "127.0.0.3"), Stage::closing) == 1; }));
  EXPECT_TRUE(answer_from(client, "127.0.0.3", port).starts_with("HTTP/1.1 200"));
}

TEST(ConnectionLimits, OfAnAddressTheConnectionAnsweredFirstHasWaitedLongestHoweverItsThreadRuns) {
  HeldAfterAnswer after_answer;
  Router router = reading_router();
  after_answer.add_route_to(router);
  SpreadListener listener(
      3, [](ConnectionLimits& limits) { limits.per_address = 2; }, std::move(router), [&] { after_answer.go_on(); });
  const std::uint16_t port = listener.port();
  asio::io_context client;

  // The first connection's answer has left, but its thread is held before it goes on to wait
  // for a next request; meanwhile the second is answered and waits.
  auto first = connect_from(client, "127.0.0.2", port, "GET /held HTTP/1.1\r\nhost: localhost\r\n\r\n");
  ASSERT_TRUE(receive(first, "held answer").ends_with("held answer"));
  ASSERT_TRUE(after_answer.holds_one());
  auto second = connect_from(client, "127.0.0.2", port);
  EXPECT_TRUE(request_on(second).starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(eventually([&] { return count_of(stages_of(*listener.server, "127.0.0.2"), Stage::waiting) == 1; }));
  after_answer.go_on();
  ASSERT_TRUE(eventually([&] { return count_of(stages_of(*listener.server, "127.0.0.2"), Stage::waiting) == 2; }));

  // Past the share, the first gives its place.
  EXPECT_TRUE(answer_from(client, "127.0.0.2", port).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(closed_by_server(first));
  EXPECT_TRUE(request_on(second).starts_with("HTTP/1.1 200"));
}


TEST(ConnectionLimits, AUserHoldingTheWholeSignedInBudgetYieldsRoomToAnotherUser) {
  asio::io_context runtime(1);
  auto server = bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
  ConnectionLimits limits = connection_limits(*server);
  limits.body_budget = 4 * 1024 * 1024;
  set_connection_limits(*server, limits);
  asio::co_spawn(runtime, serve(server, std::make_shared<const Router>(reading_router()), nullptr),
                 [](std::exception_ptr) {});
  std::thread runtime_thread([&] { runtime.run(); });
  const std::uint16_t port = bound_port(*server);
  const std::uint64_t own = limits.body_own_bytes;
  asio::io_context client;

  // Ann alone may take the whole budget: four bodies of 1 MiB past their own bytes, each held
  // short of its last byte.
  const std::size_t body = 1024 * 1024 + own;
  std::vector<asio::ip::tcp::socket> anns;
  for (int i = 0; i < 4; ++i) {
    anns.push_back(post_body(client, "127.0.0.2", port, "/signed/upload", body, body - 1));
    EXPECT_EQ(answer_or(anns.back(), [&] { return user_bodies_held("ann") == (i + 1) * 1024 * 1024u; }), "") << i;
  }
  // Ann is refused more while she holds it all...
  std::string more = whole_body_answer(client, "127.0.0.2", port, "/signed/upload", 64 * 1024);
  EXPECT_TRUE(more.starts_with("HTTP/1.1 503")) << more;
  // ...but Bo, within his even share (half), is served: room comes from Ann's bodies, one of
  // which is cut as it next grows (here, its last byte) and refused as over budget.
  const std::size_t bos = 1536 * 1024;
  auto bo = post_body(client, "127.0.0.3", port, "/signed/upload", bos, bos, "x-user: bo\r\nconnection: close\r\n");
  std::string served = receive(bo);
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200") && served.ends_with(fmt::format("read {}", bos))) << served;
  std::size_t cut = 0, read = 0;
  for (auto& ann : anns) {
    EXPECT_FALSE(send_all(ann, "x"));
    std::string answer = receive(ann, "\r\n\r\n");
    if (answer.starts_with("HTTP/1.1 503")) {
      EXPECT_NE(answer.find("too many request bodies are being received at once"), std::string::npos) << answer;
      ++cut;
    } else {
      const std::string whole = fmt::format("read {}", body);
      if (answer.find(whole) == std::string::npos) answer += receive(ann, whole);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
      ++read;
    }
  }
  // Bo needed 1.5 MiB past his own bytes: two of Ann's bodies gave it.
  EXPECT_EQ(cut, 2u);
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(user_bodies_held("ann"), 0u);
  EXPECT_EQ(user_bodies_held("bo"), 0u);
  EXPECT_EQ(signed_in_bodies_held(), 0u);

  request_stop(*server);
  runtime_thread.join();
}

TEST(ConnectionLimits, AHalfClosedRequestIsAnsweredAndAnIdleConnectionGivesWay) {
  HeldRequests holds;
  Router router = reading_router();
  add_hold_route(router, holds);
  SpreadListener listener(
      0, [](ConnectionLimits& limits) { limits.per_address = 2; }, std::move(router), [&] { holds.let_go = true; });
  const std::uint16_t port = listener.port();
  asio::io_context client;

  auto idle = connect_from(client, "127.0.0.2", port);
  ASSERT_TRUE(request_on(idle).starts_with("HTTP/1.1 200"));
  // Its request sent, the client shuts its sending side: it still waits for the answer.
  auto half_closed = connect_from(client, "127.0.0.2", port, "GET /hold HTTP/1.1\r\nhost: localhost\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return holds.held == 1; }));
  half_closed.shutdown(asio::ip::tcp::socket::shutdown_send);
  ASSERT_TRUE(eventually([&] { return client_close_arrived(*listener.server, "127.0.0.2"); }));

  // Past the share, the idle one gives its place, and the half-closed one gets its answer.
  EXPECT_TRUE(answer_from(client, "127.0.0.2", port).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(closed_by_server(idle));
  holds.let_go = true;
  EXPECT_TRUE(request_on_answer(half_closed).starts_with("HTTP/1.1 200"));
}

// How many connections are charged to the user `user_id`, and how many hold extra places.
std::size_t charged_to_user(HttpServer& server, const std::string& user_id) {
  std::lock_guard lock(server.connections_mutex);
  auto held = server.connections_by_share.find(share_key(signed_in_user(user_id)));
  return held == server.connections_by_share.end() ? 0 : held->second;
}
std::size_t on_extra_places(HttpServer& server) {
  std::lock_guard lock(server.connections_mutex);
  return server.extra_connections;
}

TEST(ConnectionLimits, PastItsAddressShareOnlyASignedInRequestIsServedAndItsConnectionIsChargedToItsUser) {
  HeldRequests holds;
  Router router = reading_router();
  add_hold_route(router, holds);
  // As behind a gate that has checked the GM's session.
  add_route(router, "/gm", "GET", [](std::shared_ptr<AppState>, Request& request) -> asio::awaitable<Reply> {
    if (!sign_in(request, "gm")) co_return std::unexpected(Refusal(signed_in_over_share()));
    co_return text_response(200, "served");
  });
  SpreadListener listener(
      0,
      [](ConnectionLimits& limits) {
        limits.per_address = 1;
        limits.past_share = 1;
        limits.per_user = 2;
      },
      std::move(router), [&] { holds.let_go = true; });
  HttpServer& server = *listener.server;
  const std::uint16_t port = listener.port();
  asio::io_context client;
  const std::string busy = "HTTP/1.1 503 Service Unavailable\r\n";
  const std::string gm = "GET /gm HTTP/1.1\r\nhost: localhost\r\n\r\n";

  // A stranger holds the address's share with a request under way.
  auto stranger = connect_from(client, "127.0.0.2", port, "GET /hold HTTP/1.1\r\nhost: localhost\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return holds.held == 1; }));

  // Past it, a stranger's request is refused on the extra place, its body unread, and the extra
  // place is free again once it has ended.
  struct Refused {
    const char* label;
    std::string request;
  };
  for (const auto& c : std::vector<Refused>{
           {"bodiless", "GET / HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n"},
           {"body", "POST /upload HTTP/1.1\r\nhost: localhost\r\ncontent-length: 1000\r\n\r\n"}}) {
    auto refused = connect_from(client, "127.0.0.2", port, c.request);
    std::string answer = receive(refused, address_over_share_text);
    EXPECT_TRUE(answer.starts_with(busy)) << c.label << ": " << answer;
    EXPECT_TRUE(answer.ends_with(address_over_share_text)) << c.label << ": " << answer;
    EXPECT_TRUE(closed_by_server(refused)) << c.label;
    ASSERT_TRUE(eventually([&] { return on_extra_places(server) == 0; })) << c.label;
  }

  // The GM behind the same address is served, and her connection is hers from then on: it leaves
  // the extra place to her next one, and kept alive it serves her again.
  auto first = connect_from(client, "127.0.0.2", port, gm);
  EXPECT_TRUE(request_on_answer(first).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(charged_to_user(server, "gm"), 1u);
  EXPECT_EQ(on_extra_places(server), 0u);
  auto second = connect_from(client, "127.0.0.2", port, gm);
  EXPECT_TRUE(request_on_answer(second).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(charged_to_user(server, "gm"), 2u);
  EXPECT_FALSE(send_all(first, gm));
  EXPECT_TRUE(request_on_answer(first).starts_with("HTTP/1.1 200"));

  // At her own share, her new connection takes the place of the one of hers that has waited longest.
  auto third = connect_from(client, "127.0.0.2", port, gm);
  EXPECT_TRUE(request_on_answer(third).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(closed_by_server(second));
  EXPECT_EQ(charged_to_user(server, "gm"), 2u);

  // The stranger's request was never disturbed.
  holds.let_go = true;
  EXPECT_TRUE(request_on_answer(stranger).starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace kestu::server::http
