// The live table's writes on a real loopback connection, with Beast's client on the other end:
// messages sent as one group arrive as messages of their own, whole and in order, whatever
// their sizes; and the pongs and the close reply that Beast writes while groups wait for a
// client that reads slowly reach it intact between them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "server/http/websocket.hpp"
#include "server/http/websocket_stream.hpp"

namespace kestu::server::http {
namespace group_writes_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The server side: accepts one WebSocket, sends `groups` with send_texts while it receives
// (so that Beast answers pings and the close), until the client closes, a send fails or all
// are sent, and then drops the connection.
struct Server {
  asio::io_context runtime{1};
  tcp::acceptor acceptor{runtime, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  int send_buffer = 0;  // the socket's send buffer when set: small, so that writes wait

  void start(std::vector<std::vector<std::string>> groups) {
    asio::co_spawn(runtime, serve(std::move(groups)), asio::detached);
    thread = std::thread([this] { runtime.run(); });
  }
  ~Server() {
    if (thread.joinable()) thread.join();
  }

  asio::awaitable<void> serve(std::vector<std::vector<std::string>> groups) {
    using namespace asio::experimental::awaitable_operators;
    tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
    if (send_buffer) accepted.set_option(asio::socket_base::send_buffer_size(send_buffer));
    WebSocket socket{beast::tcp_stream(std::move(accepted))};
    auto [error] = co_await with_stream(socket, [](auto& stream) { return stream.async_accept(use_tuple); });
    if (error) co_return;
    use_session_limits(socket);
    auto strand = asio::make_strand(runtime);
    auto writer = [&]() -> asio::awaitable<void> {
      for (const std::vector<std::string>& group : groups) {
        std::vector<std::string_view> texts(group.begin(), group.end());
        if (!co_await send_texts(socket, texts)) break;
      }
    };
    auto reader = [&]() -> asio::awaitable<void> {
      while (co_await receive(socket)) {
      }
    };
    auto both = [&]() -> asio::awaitable<void> { co_await (writer() || reader()); };
    co_await asio::co_spawn(strand, both(), asio::use_awaitable);
    drop(socket);
  }
};

// A client of `server`, its receive buffer small when `receive_buffer` is set.
beast::websocket::stream<tcp::socket> connect(Server& server, asio::io_context& context, int receive_buffer = 0) {
  beast::websocket::stream<tcp::socket> client(context);
  client.next_layer().open(tcp::v4());
  if (receive_buffer) client.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  client.next_layer().connect(server.acceptor.local_endpoint());
  client.handshake("127.0.0.1", "/ws");
  return client;
}

std::string read_text(beast::websocket::stream<tcp::socket>& client) {
  beast::flat_buffer buffer;
  client.read(buffer);
  EXPECT_TRUE(client.got_text());
  return beast::buffers_to_string(buffer.data());
}

// Message `n` of a long run: its number, then filler of a length that varies.
std::string numbered(std::size_t n) {
  std::string text = std::to_string(n) + ":";
  text.append(n * 37 % 1500, static_cast<char>('a' + n % 26));
  return text;
}

TEST(WebSocketGroups, EachMessageOfAGroupArrivesWholeAndInOrder) {
  const std::string large(300 * 1024, 'L');  // past what a group holds aside: written from where it lies
  const std::string fragmented(200 * 1024, 'F');  // framed by Beast in pieces of its write buffer
  std::vector<std::vector<std::string>> groups = {
      {"one alone"},
      {"a", "", "b", "{\"t\":\"pong\"}"},
      {"before", large, "after"},
      {fragmented, "small", fragmented},
      {large, large, "last"},
  };
  std::vector<std::string> many;
  for (std::size_t n = 0; n < 500; ++n) many.push_back(numbered(n));
  groups.push_back(many);
  std::vector<std::string> expected;
  for (const auto& group : groups) expected.insert(expected.end(), group.begin(), group.end());

  Server server;
  server.start(groups);
  asio::io_context context;
  auto client = connect(server, context);
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(read_text(client), expected[i]) << "message " << i;
  // Nothing more: the server ends the connection once its writer is done.
  beast::flat_buffer rest;
  beast::error_code error;
  client.read(rest, error);
  EXPECT_TRUE(error);
  EXPECT_EQ(rest.size(), 0u);
}

TEST(WebSocketGroups, PongsAndTheCloseWrittenWhileGroupsWaitArriveIntact) {
  // Groups of a few dozen messages, far more than the small socket buffers hold: the server's
  // writes wait for the client while it pings, and its close comes amid the groups.
  constexpr std::size_t group_size = 40;
  constexpr std::size_t group_count = 150;
  std::vector<std::vector<std::string>> groups(group_count);
  for (std::size_t n = 0; n < group_size * group_count; ++n) groups[n / group_size].push_back(numbered(n));

  Server server;
  server.send_buffer = 8 * 1024;
  server.start(groups);
  asio::io_context context;
  auto client = connect(server, context, 8 * 1024);
  std::vector<std::string> pongs;
  client.control_callback([&](beast::websocket::frame_type kind, beast::string_view payload) {
    if (kind == beast::websocket::frame_type::pong) pongs.emplace_back(payload);
  });
  // The first message shows the writer has begun; then pings, one by one, while it waits.
  ASSERT_EQ(read_text(client), numbered(0));
  constexpr std::size_t ping_count = 20;
  std::size_t read = 1;
  for (std::size_t i = 0; i < ping_count; ++i) {
    client.ping(beast::websocket::ping_data(("ping " + std::to_string(i)).c_str()));
    // A few messages between pings let the server's writes move on a little.
    for (std::size_t k = 0; k < 25; ++k, ++read) ASSERT_EQ(read_text(client), numbered(read)) << "message " << read;
  }
  // Every pong arrives, in order, among the messages, which stay whole and in order.
  const std::size_t half = group_size * group_count / 2;
  for (; read < half || pongs.size() < ping_count; ++read) {
    ASSERT_LT(read, group_size * group_count) << "pongs seen: " << pongs.size();
    ASSERT_EQ(read_text(client), numbered(read)) << "message " << read;
  }
  ASSERT_EQ(pongs.size(), ping_count);
  for (std::size_t i = 0; i < ping_count; ++i) EXPECT_EQ(pongs[i], "ping " + std::to_string(i));
  // Closing in the middle: the client takes the messages still on their way until the server's
  // close reply, which must come as a whole frame with the code the client sent.
  beast::error_code error;
  client.close(beast::websocket::close_code::normal, error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(client.reason().code, beast::websocket::close_code::normal);
}

}  // namespace group_writes_test
}  // namespace kestu::server::http
