// What one connection may take of the listener, on real loopback sockets with short limits: a
// connection that never sends a byte, a header that stops halfway, a body that stalls or is
// trickled below its pace, the wait between kept-alive requests and the linger after an answer
// whose body was left unread each end the connection once their own limit has passed, and not
// before; a body that keeps its pace is read however long it takes; and one client address
// holds only its share of the connection cap, so that others are still served.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "server/http/connection.hpp"
#include "server/http/router.hpp"
#include "server/http/server.hpp"

namespace kestu::server::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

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
  auto started = std::chrono::steady_clock::now();
  asio::write(socket, asio::buffer(sender.sent));
  std::string received;
  std::array<char, 4096> chunk;
  std::size_t trickled = 0;
  for (;;) {
    // Waits for the server's bytes or its close; between trickled bytes, at most their interval.
    bool trickling = trickled < sender.trickled.size();
    pollfd watched{socket.native_handle(), POLLIN, 0};
    int ready = ::poll(&watched, 1, trickling ? static_cast<int>(sender.every.count()) : -1);
    if (ready == 0) {
      std::size_t size = std::min(sender.piece, sender.trickled.size() - trickled);
      boost::system::error_code ignored;
      asio::write(socket, asio::buffer(sender.trickled.data() + trickled, size), ignored);
      trickled += size;
      continue;
    }
    boost::system::error_code ended;
    received.append(chunk.data(), socket.read_some(asio::buffer(chunk), ended));
    if (ended) break;
  }
  if (sender.keeps_sending) {
    boost::system::error_code refused;
    while (!refused) {
      asio::write(socket, asio::buffer(std::string_view("more")), refused);
      std::this_thread::sleep_for(20ms);
    }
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
  return limits;
}

Router reading_router() {
  Router router;
  add_route(router, "/upload", "POST", [](std::shared_ptr<AppState>, Request& request) -> asio::awaitable<Reply> {
    auto body = co_await request.body_source(std::nullopt);
    co_return text_response(body ? 200 : 400, body ? "read " + std::to_string(body->size()) : "unread");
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
  if (!sent.empty()) asio::write(socket, asio::buffer(sent));
  return socket;
}

// The whole answer to one request that closes its connection, sent from `source`.
std::string answer_from(asio::io_context& client, const char* source, std::uint16_t port) {
  auto socket = connect_from(client, source, port, "GET / HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n");
  std::string received;
  boost::system::error_code ended;
  asio::read(socket, asio::dynamic_buffer(received), ended);
  return received;
}

TEST(ConnectionLimits, OneAddressHoldsOnlyItsShareOfTheConnectionCap) {
  asio::io_context runtime(1);
  auto server = bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
  ConnectionLimits limits = connection_limits(*server);
  EXPECT_EQ(limits.per_address, limits.connections / 2);
  limits.connections = 6;
  limits.per_address = 3;
  set_connection_limits(*server, limits);
  asio::co_spawn(runtime, serve(server, std::make_shared<const Router>(reading_router()), nullptr),
                 [](std::exception_ptr) {});
  std::thread runtime_thread([&] { runtime.run(); });
  const std::uint16_t port = bound_port(*server);
  const std::string busy = "HTTP/1.1 503 Service Unavailable\r\n";

  // Connections are accepted in the order they arrive, and a refused one is never counted, so
  // each answer below comes after every earlier connection has been counted.
  asio::io_context client;
  std::vector<asio::ip::tcp::socket> held;
  // One address holds its share with connections that send nothing; its next one is refused.
  for (int i = 0; i < 3; ++i) held.push_back(connect_from(client, "127.0.0.1", port));
  EXPECT_TRUE(answer_from(client, "127.0.0.1", port).starts_with(busy));
  // Another address is still served, on a connection it keeps.
  held.push_back(connect_from(client, "127.0.0.2", port, "GET / HTTP/1.1\r\nhost: localhost\r\n\r\n"));
  std::string kept;
  asio::read_until(held.back(), asio::dynamic_buffer(kept), "served");
  EXPECT_TRUE(kept.starts_with("HTTP/1.1 200")) << kept;
  // One more of that address and one of a third fill the cap: past it, every address is refused.
  held.push_back(connect_from(client, "127.0.0.2", port));
  held.push_back(connect_from(client, "127.0.0.3", port));
  EXPECT_TRUE(answer_from(client, "127.0.0.4", port).starts_with(busy));

  // A connection the first address lets go gives it room again, once the server has seen it close.
  held.front().close();
  bool served = false;
  for (auto give_up = std::chrono::steady_clock::now() + 10s; !served && std::chrono::steady_clock::now() < give_up;)
    served = answer_from(client, "127.0.0.1", port).starts_with("HTTP/1.1 200");
  EXPECT_TRUE(served) << "the first address after one of its connections closed";

  request_stop(*server);
  runtime_thread.join();
}

}  // namespace
}  // namespace kestu::server::http
