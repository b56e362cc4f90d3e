// A large world launches while the server keeps answering: the launch waits for its locks and
// does its SQLite and loading work on the blocking pool, so the one runtime thread stays free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/http/server.hpp"
#include "server/startup/routes.hpp"
#include "server/state/lifecycle.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int large_world_documents = 40000;

// GET / over a fresh loopback connection; gives the status line.
std::string get_root(std::uint16_t port) {
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "GET / HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ended;
  asio::read(socket, asio::dynamic_buffer(answer), ended);
  return answer.substr(0, answer.find("\r\n"));
}

struct LaunchResponsiveness : testing::AccountsFixture {};

TEST_F(LaunchResponsiveness, TheRuntimeAnswersWhileALargeWorldLaunches) {
  std::string gm = add_user("Gemma");
  std::string world_id = add_world(gm, "Large", false);
  {
    auto world_db = init_world_db(open_world_db(folder / "worlds" / world_id / "world.sqlite").value()).value();
    Transaction writing = begin_transaction(world_db, TransactionKind::immediate).value();
    const std::string text(400, 'x');
    for (int i = 0; i < large_world_documents; ++i) {
      Document entry = testing::doc("E" + std::to_string(i), DocKind::journal);
      entry.data = json::Value{{"name", "Entry " + std::to_string(i)}, {"text", text}};
      ASSERT_TRUE(upsert_document(world_db, entry));
    }
    ASSERT_TRUE(commit(writing));
  }
  std::filesystem::create_directories(folder / "web");
  std::ofstream(folder / "web" / "index.html") << "<p>index</p>";

  // One runtime thread: a launch that blocked it would leave every GET waiting.
  asio::io_context runtime(1);
  auto server = http::bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
  auto router = std::make_shared<const http::Router>(build_router(state, folder / "web", std::nullopt));
  asio::co_spawn(runtime, http::serve(server, router, state), asio::detached);
  std::thread serving([&runtime] { runtime.run(); });
  const std::uint16_t port = http::bound_port(*server);
  ASSERT_EQ(get_root(port), "HTTP/1.1 200 OK");

  std::atomic<bool> launched = false;
  bool launch_ok = false;
  const auto launch_start = Clock::now();
  asio::co_spawn(runtime, launch_world(*state, world_id), [&](std::exception_ptr, ApiResult<WorldRow> result) {
    launch_ok = result.has_value();
    launched = true;
  });
  int answered_during_launch = 0;
  auto slowest = Clock::duration::zero();
  while (!launched) {
    const auto asked = Clock::now();
    EXPECT_EQ(get_root(port), "HTTP/1.1 200 OK");
    slowest = std::max(slowest, Clock::now() - asked);
    if (!launched) ++answered_during_launch;
  }
  const auto launch_time = Clock::now() - launch_start;

  http::request_stop(*server);
  serving.join();
  ASSERT_TRUE(launch_ok);
  {
    auto live = state->live_mutex.lock_blocking();
    ASSERT_TRUE(state->live);
    EXPECT_EQ(state->live->world.id, world_id);
  }
  EXPECT_GE(answered_during_launch, 3) << "launch took "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(launch_time).count()
                                       << " ms";
  // A request waits for nothing the launch holds: far less than the launch itself.
  EXPECT_LT(slowest * 4, launch_time) << "slowest GET "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
}

}  // namespace
}  // namespace kestu::server
