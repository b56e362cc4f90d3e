// An HTTP/1.1 connection that stops making progress is closed once its wait's limit has passed,
// and not before: a header that stops halfway, a request body that stalls, and the linger after
// an answer whose body was left unread. The clients run side by side, so the test lasts as long
// as the longest limit.
#include <gtest/gtest.h>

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
#include <boost/asio/write.hpp>

#include "server/http/connection.hpp"
#include "server/http/router.hpp"
#include "server/http/server.hpp"

namespace kestu::server::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sends `sent` and reads until the server closes; how long that took, and what came back.
// `keeps_sending`: once the server's side has ended, goes on sending until the server stops
// taking it, which is when it closed the connection for good.
std::pair<std::chrono::steady_clock::duration, std::string> wait_for_close(std::uint16_t port, std::string sent,
                                                                          bool keeps_sending) {
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  auto started = std::chrono::steady_clock::now();
  asio::write(socket, asio::buffer(sent));
  std::string received;
  std::array<char, 4096> chunk;
  boost::system::error_code ended;
  while (!ended) received.append(chunk.data(), socket.read_some(asio::buffer(chunk), ended));
  if (keeps_sending) {
    boost::system::error_code refused;
    while (!refused) {
      asio::write(socket, asio::buffer(std::string_view("more")), refused);
      std::this_thread::sleep_for(20ms);
    }
  }
  return {std::chrono::steady_clock::now() - started, received};
}

TEST(ConnectionDeadline, AStalledWaitEndsTheConnectionAfterItsOwnLimit) {
  asio::io_context runtime(1);
  Router router;
  add_route(router, "/upload", "POST", [](std::shared_ptr<AppState>, Request& request) -> asio::awaitable<Reply> {
    auto body = co_await request.body_source(std::nullopt);
    co_return text_response(body ? 200 : 400, body ? "read" : "unread");
  });
  add_route(router, "/ignore", "POST", [](std::shared_ptr<AppState>, Request&) -> asio::awaitable<Reply> {
    co_return text_response(200, "ignored");
  });
  auto server = bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
  asio::co_spawn(runtime, serve(server, std::make_shared<const Router>(std::move(router)), nullptr),
                 [](std::exception_ptr) {});
  std::thread runtime_thread([&] { runtime.run(); });

  struct Case {
    std::string label, sent;
    std::chrono::steady_clock::duration limit;
    std::string answer_begins;  // empty: no answer is expected
    bool keeps_sending = false;
  };
  const std::vector<Case> cases{
      {"header stops halfway", "GET /upload HTTP/1.1\r\nhost: localhost\r\n", header_timeout, ""},
      {"body stalls", "POST /upload HTTP/1.1\r\nhost: localhost\r\ncontent-length: 100\r\n\r\nten bytes!",
       transfer_timeout, ""},
      {"unread body lingers", "POST /ignore HTTP/1.1\r\nhost: localhost\r\ncontent-length: 1000000000\r\n\r\nsome",
       linger_time, "HTTP/1.1 200", true},
  };
  std::vector<std::future<std::pair<std::chrono::steady_clock::duration, std::string>>> clients;
  for (const auto& c : cases) clients.push_back(std::async(std::launch::async, wait_for_close, bound_port(*server), c.sent,
                                        c.keeps_sending));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A connection left open is reported and then ended by the server's stop below, so the
    // runtime's thread is always joined.
    if (clients[i].wait_for(c.limit + 10s) != std::future_status::ready) {
      ADD_FAILURE() << c.label << ": never closed";
      continue;
    }
    auto [waited, received] = clients[i].get();
    EXPECT_GE(waited, c.limit - 200ms) << c.label;
    EXPECT_LT(waited, c.limit + 3s) << c.label;
    if (c.answer_begins.empty()) EXPECT_EQ(received, "") << c.label;
    else EXPECT_TRUE(received.starts_with(c.answer_begins)) << c.label << ": " << received;
  }

  request_stop(*server);
  runtime_thread.join();
}

}  // namespace
}  // namespace kestu::server::http
