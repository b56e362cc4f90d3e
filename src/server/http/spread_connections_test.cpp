// Connections dealt out to io_contexts of one thread each: keep-alive connections are served
// on every context, each connection stays on its own, and a stop with connections still open
// ends every context's work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "server/http/router.hpp"
#include "server/http/server.hpp"

namespace kestu::server::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

TEST(SpreadConnections, KeepAliveConnectionsAreServedOnEveryContextAndStopEndsThemAll) {
  asio::io_context first(1), second(1);
  Router router;
  // Answers which context ran the handler.
  add_route(router, "/where", "GET", [&](std::shared_ptr<AppState>, Request&) -> asio::awaitable<Reply> {
    co_return text_response(200, first.get_executor().running_in_this_thread() ? "first" : "second");
  });
  auto server = bind_http_server(first.get_executor(), "127.0.0.1", 0).value();
  spread_connections(*server, {first.get_executor(), second.get_executor()});
  auto second_waits = asio::make_work_guard(second);
  std::atomic<bool> serve_ended{false};
  asio::co_spawn(first, serve(server, std::make_shared<const Router>(std::move(router)), nullptr),
                 [&](std::exception_ptr) {
                   serve_ended = true;
                   second_waits.reset();
                 });
  std::atomic<int> contexts_running{2};
  std::thread first_thread([&] { first.run(), --contexts_running; });
  std::thread second_thread([&] { second.run(), --contexts_running; });

  asio::io_context client;
  std::vector<asio::ip::tcp::socket> sockets;
  std::set<std::string> contexts_seen;
  for (int i = 0; i < 4; ++i) {
    auto& socket = sockets.emplace_back(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), bound_port(*server)});
    beast::flat_buffer buffer;
    std::string where;
    // Two requests over the one connection: both answered, by the same context.
    for (int request = 0; request < 2; ++request) {
      beast::http::request<beast::http::empty_body> ask(beast::http::verb::get, "/where", 11);
      ask.set(beast::http::field::host, "localhost");
      beast::http::write(socket, ask);
      beast::http::response<beast::http::string_body> answer;
      beast::http::read(socket, buffer, answer);
      EXPECT_EQ(answer.result_int(), 200);
      EXPECT_TRUE(answer.keep_alive());
      if (request == 0) where = answer.body();
      EXPECT_EQ(answer.body(), where) << "connection " << i;
    }
    contexts_seen.insert(where);
  }
  EXPECT_EQ(contexts_seen, (std::set<std::string>{"first", "second"}));

  // The connections stay open and idle: the stop closes them on their own contexts.
  request_stop(*server);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (contexts_running > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(serve_ended.load());
  EXPECT_EQ(contexts_running.load(), 0) << "a context still has work after the stop";
  first.stop();
  second.stop();
  first_thread.join();
  second_thread.join();
}

}  // namespace
}  // namespace kestu::server::http
