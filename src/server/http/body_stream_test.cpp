// Streamed request bodies over a real loopback socket: the handler gets pieces while the
// client is still sending, the route's limit stops the body as bytes arrive, and a broken
// connection reaches the handler as a failure with its reason.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "server/http/router.hpp"
#include "server/http/server.hpp"

namespace kestu::server::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint64_t small_limit = 1000;

struct StreamedBodies : ::testing::Test {
  asio::io_context runtime;
  std::shared_ptr<HttpServer> server;
  std::thread serving;
  std::uint16_t port = 0;

  // What the handler saw.
  std::atomic<std::uint64_t> pieces{0};
  std::atomic<std::uint64_t> received{0};
  std::mutex failure_mutex;
  std::optional<BodyReadError> failure;
  std::atomic<bool> finished{false};

  void SetUp() override {
    Handler count_body = [this](std::shared_ptr<AppState>, Request& request) -> asio::awaitable<Reply> {
      for (;;) {
        auto piece = co_await read_body_chunk(request);
        if (!piece) {
          {
            std::lock_guard lock(failure_mutex);
            failure = piece.error();
          }
          finished = true;
          co_return std::unexpected(body_read_refusal(piece.error()));
        }
        if (!*piece) break;
        ++pieces;
        received += (*piece)->size();
      }
      finished = true;
      co_return text_response(200, std::to_string(received.load()));
    };
    Router router;
    add_route(router, "/open", "POST", count_body);
    set_body_delivery(router, "/open", BodyDelivery::streamed);
    set_body_limit(router, "/open", BodyLimit::none());
    add_route(router, "/limited", "POST", count_body);
    set_body_delivery(router, "/limited", BodyDelivery::streamed);
    set_body_limit(router, "/limited", BodyLimit::of(small_limit));
    add_route(router, "/whole", "POST", count_body);

    server = bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
    port = bound_port(*server);
    asio::co_spawn(runtime, serve(server, std::make_shared<const Router>(std::move(router)), nullptr), asio::detached);
    serving = std::thread([this] { runtime.run(); });
  }

  void TearDown() override {
    request_stop(*server);
    serving.join();
  }

  asio::ip::tcp::socket connect(asio::io_context& client) {
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    return socket;
  }

  static std::string answer_of(asio::ip::tcp::socket& socket) {
    std::string raw;
    boost::system::error_code ended;
    asio::read(socket, asio::dynamic_buffer(raw), ended);
    return raw;
  }

  template <class Check>
  static bool within(Check holds, std::chrono::milliseconds limit = 5s) {
    for (auto until = std::chrono::steady_clock::now() + limit; !holds(); std::this_thread::sleep_for(2ms))
      if (std::chrono::steady_clock::now() > until) return false;
    return true;
  }
};

TEST_F(StreamedBodies, PiecesReachTheHandlerWhileTheClientIsStillSending) {
  asio::io_context client;
  auto socket = connect(client);
  const std::string half(300'000, 'x');
  asio::write(socket, asio::buffer(fmt::format(
                          "POST /open HTTP/1.1\r\nhost: a\r\nconnection: close\r\ncontent-length: {}\r\n\r\n",
                          half.size() * 2)));
  asio::write(socket, asio::buffer(half));
  // The first half is in the handler's hands before the second is sent.
  ASSERT_TRUE(within([&] { return received.load() == half.size(); }));
  EXPECT_FALSE(finished.load());
  asio::write(socket, asio::buffer(half));
  const std::string raw = answer_of(socket);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n600000")) << raw;
  // Pieces are a read's worth each, never the whole body at once.
  EXPECT_GT(pieces.load(), 2u);
}

TEST_F(StreamedBodies, TheLimitHoldsAsBytesArrive) {
  struct Case {
    std::string name;
    std::string head;  // after the request line and host
    std::string body;
  };
  const std::string chunk(600, 'y');
  const Case cases[] = {
      // Chunked: no length to refuse by, so the limit ends the body once it is passed.
      {"chunked", "transfer-encoding: chunked\r\n",
       fmt::format("258\r\n{}\r\n258\r\n{}\r\n0\r\n\r\n", chunk, chunk)},
      // A declared length over the limit is refused before a byte is read.
      {"declared", "content-length: 1200\r\n", chunk + chunk},
  };
  for (const Case& c : cases) {
    received = 0;
    asio::io_context client;
    auto socket = connect(client);
    asio::write(socket, asio::buffer("POST /limited HTTP/1.1\r\nhost: a\r\n" + c.head + "\r\n" + c.body));
    const std::string raw = answer_of(socket);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 413")) << c.name << raw;
    EXPECT_TRUE(raw.ends_with("Failed to buffer the request body: length limit exceeded")) << c.name << raw;
    EXPECT_LE(received.load(), small_limit) << c.name;
  }
  // Within the limit the body comes through.
  asio::io_context client;
  auto socket = connect(client);
  asio::write(socket, asio::buffer("POST /limited HTTP/1.1\r\nhost: a\r\nconnection: close\r\ncontent-length: 1000\r\n\r\n" +
                                   std::string(1000, 'z')));
  EXPECT_TRUE(answer_of(socket).ends_with("\r\n\r\n1000"));
}

TEST_F(StreamedBodies, ABrokenConnectionReachesTheHandlerAsAFailure) {
  {
    asio::io_context client;
    auto socket = connect(client);
    asio::write(socket, asio::buffer("POST /open HTTP/1.1\r\nhost: a\r\ncontent-length: 100000\r\n\r\n" +
                                     std::string(5000, 'x')));
    ASSERT_TRUE(within([&] { return received.load() == 5000; }));
  }  // the client leaves with most of the body unsent
  ASSERT_TRUE(within([&] { return finished.load(); }));
  std::lock_guard lock(failure_mutex);
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->too_large);
  EXPECT_FALSE(failure->reason.empty());
}

TEST_F(StreamedBodies, OnlyARouteThatDeclaresItGetsPieces) {
  asio::io_context client;
  auto socket = connect(client);
  asio::write(socket, asio::buffer("POST /whole HTTP/1.1\r\nhost: a\r\nconnection: close\r\ncontent-length: 3\r\n\r\nabc"));
  const std::string raw = answer_of(socket);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw;
  EXPECT_TRUE(raw.ends_with("this route takes its body whole")) << raw;
}

}  // namespace
}  // namespace kestu::server::http
