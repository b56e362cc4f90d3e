// The live table's writes on a real loopback connection, with Beast's client on the other end:
// messages sent as one group arrive as messages of their own, whole and in order, whatever
// their sizes; and the pongs and the close reply that Beast writes while groups wait for a
// client that reads slowly reach it intact between them, however the socket cuts the writes.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>

#include "server/http/websocket.hpp"
#include "server/http/websocket_stream.hpp"

namespace kestu::server::http {
namespace group_writes_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The upgrade request, read as the server's connections do: below the frame watch, which is to
// see WebSocket frames only.
asio::awaitable<beast::http::request<beast::http::string_body>> read_upgrade(tcp::socket& accepted) {
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  co_await beast::http::async_read(accepted, buffer, request, asio::use_awaitable);
  co_return request;
}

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
    auto request = co_await read_upgrade(accepted);
    WebSocket socket{beast::tcp_stream(std::move(accepted))};
    if (co_await accept_upgrade(socket, std::move(request))) co_return;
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

// A client of the server at `address`, its receive buffer small when `receive_buffer` is set.
beast::websocket::stream<tcp::socket> connect(tcp::endpoint address, asio::io_context& context, int receive_buffer = 0) {
  beast::websocket::stream<tcp::socket> client(context);
  client.next_layer().open(tcp::v4());
  if (receive_buffer) client.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  client.next_layer().connect(address);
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
  auto client = connect(server.acceptor.local_endpoint(), context);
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
  auto client = connect(server.acceptor.local_endpoint(), context, 8 * 1024);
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

// A loopback socket that takes at most `most_per_write` bytes a write, as a congested one may.
// Once `hold_split` is set, the next write it takes only part of waits to complete until
// `release` is cancelled, so that the test can act between the two parts.
struct CappedWriteStream {
  using executor_type = tcp::socket::executor_type;
  tcp::socket socket;
  std::size_t most_per_write;
  bool hold_split = false;
  bool split_waits = false;  // and `split_waiting` is cancelled when it begins to
  asio::steady_timer split_waiting{socket.get_executor(), asio::steady_timer::time_point::max()};
  asio::steady_timer release{socket.get_executor(), asio::steady_timer::time_point::max()};

  CappedWriteStream(tcp::socket&& accepted, std::size_t most) : socket(std::move(accepted)), most_per_write(most) {}

  executor_type get_executor() { return socket.get_executor(); }
  tcp::socket& next_layer() { return socket; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(CappedWrite<ConstBuffers>{*this, buffers},
                                                                            token, socket);
  }

  template <class ConstBuffers>
  struct CappedWrite {
    CappedWriteStream& stream;
    ConstBuffers buffers;
    enum class Step { start, written, released } step = Step::start;
    std::size_t taken = 0;

    template <class Self>
    void operator()(Self& self, beast::error_code error = {}, std::size_t count = 0) {
      switch (step) {
        case Step::start:
          step = Step::written;
          stream.socket.async_write_some(beast::buffers_prefix(stream.most_per_write, buffers), std::move(self));
          return;
        case Step::written:
          if (!error && count < beast::buffer_bytes(buffers) && stream.hold_split) {
            stream.hold_split = false;
            stream.split_waits = true;
            stream.split_waiting.cancel();
            taken = count;
            step = Step::released;
            stream.release.async_wait(std::move(self));
            return;
          }
          self.complete(error, count);
          return;
        case Step::released:
          self.complete({}, taken);
          return;
      }
    }
  };
};

template <class Handler>
void async_teardown(beast::role_type role, CappedWriteStream& stream, Handler&& handler) {
  beast::websocket::async_teardown(role, stream.socket, std::forward<Handler>(handler));
}

enum class Control { ping, close };

// Accepts one WebSocket over a CappedWriteStream and receives until the client closes. When the
// control frame that the client's `control` asks of Beast (the pong, the close reply) has been
// written in part, it sends `group` with the live table's group write, and only then lets the
// control frame's write go on.
asio::awaitable<void> serve_capped(tcp::acceptor& acceptor, std::size_t most_per_write, std::vector<std::string> group) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
  auto request = co_await read_upgrade(accepted);
  LimitedWebSocket<CappedWriteStream> socket(CappedWriteStream(std::move(accepted), most_per_write));
  auto [error] = co_await socket.async_accept(request, use_tuple);
  if (error) co_return;
  CappedWriteStream& capped = socket.next_layer().next;
  capped.hold_split = true;
  auto writer = [&]() -> asio::awaitable<void> {
    if (!capped.split_waits) co_await capped.split_waiting.async_wait(asio::as_tuple(asio::use_awaitable));
    // Runs once the group's last message waits for Beast's write.
    asio::post(socket.get_executor(), [&] { capped.release.cancel(); });
    std::vector<std::string_view> texts(group.begin(), group.end());
    co_await write_texts(socket, texts);
  };
  auto reader = [&]() -> asio::awaitable<void> {
    beast::flat_buffer received;
    while (!std::get<0>(co_await socket.async_read(received, use_tuple))) received.clear();
  };
  co_await (writer() || reader());
  beast::error_code ignored;
  capped.socket.shutdown(tcp::socket::shutdown_both, ignored);
  capped.socket.close(ignored);
}

TEST(WebSocketGroups, FramesHeldForAGroupNeverLandInsideAPongOrTheCloseReply) {
  struct Case {
    std::string name;
    std::size_t most_per_write;
    Control control;
  };
  const std::vector<Case> cases{
      {"pong taken 50 bytes a write", 50, Control::ping},
      {"pong taken 1 byte a write", 1, Control::ping},
      {"close reply taken 1 byte a write", 1, Control::close},
      {"close reply taken 3 bytes a write", 3, Control::close},
  };
  const std::vector<std::string> group{"first held", "second held", "third held", "the last one"};
  // Letters only: a pong cut short leaves bytes that read as no frame header.
  const std::string ping_payload(100, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context runtime{1};
    tcp::acceptor acceptor{runtime, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    asio::co_spawn(runtime, serve_capped(acceptor, c.most_per_write, group), asio::detached);
    // Declared before the client: joined once the client's end is gone, whatever failed.
    std::jthread server([&] { runtime.run(); });
    asio::io_context context;
    auto client = connect(acceptor.local_endpoint(), context);
    if (c.control == Control::ping) {
      std::vector<std::string> pongs;
      client.control_callback([&](beast::websocket::frame_type kind, beast::string_view payload) {
        if (kind == beast::websocket::frame_type::pong) pongs.emplace_back(payload);
      });
      client.ping(beast::websocket::ping_data(ping_payload.c_str()));
      // Every message, then the server's end.
      std::vector<std::string> texts;
      beast::error_code error;
      for (beast::flat_buffer buffer; !error; buffer.clear()) {
        client.read(buffer, error);
        if (!error) texts.push_back(beast::buffers_to_string(buffer.data()));
      }
      EXPECT_EQ(texts, group) << error.message();
      EXPECT_EQ(pongs, std::vector<std::string>{ping_payload});
    } else {
      // The messages that come before the close reply are passed over; the reply itself must come
      // whole, with the code the client sent.
      beast::error_code error;
      client.close(beast::websocket::close_code::normal, error);
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(client.reason().code, beast::websocket::close_code::normal);
    }
  }
}

}  // namespace group_writes_test
}  // namespace kestu::server::http
