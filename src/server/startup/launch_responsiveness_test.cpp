// A large world launches while the server keeps answering: the launch waits for its locks and
// does its SQLite and loading work on the blocking pool, so the one runtime thread stays free.
// The routes that work on the running world do that work on the world thread: while it is held
// (by the world lock, then by SQLite's write lock on world.sqlite) the runtime thread answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/http/server.hpp"
#include "server/startup/loopback_test_fixture.hpp"
#include "server/startup/routes.hpp"
#include "server/state/lifecycle.hpp"
#include "server/world/apply.hpp"
#include "server/world/test_world.hpp"
#include "server/world/world_db.hpp"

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

struct WorldRouteCase {
  const char* name;
  const char* method;
  std::string target;
  std::optional<std::string> body;
  int status;
};

struct WorldRoutesOffTheRuntime : testing::LoopbackFixture {};

TEST_F(WorldRoutesOffTheRuntime, ANeighbourIsAnsweredWhileARoutesWorldWorkIsHeld) {
  std::filesystem::create_directories(folder / "web");
  std::ofstream(folder / "web" / "index.html") << "<p>index</p>";
  start_serving(folder / "web");  // one runtime thread: a route that blocked it would hold up its neighbour
  const std::string gm = add_user("Gemma");
  const std::string world_id = add_world(gm);
  const std::string cookie = session_cookie(gm);
  const std::string sourced = testing::id16("sourced");
  {
    auto live = state->live_mutex.lock_blocking();
    std::vector<Op> ops;
    ops.emplace_back(CreateOp{testing::doc(
        "sourced", DocKind::item, R"({"name":"Bolt","_stats":{"compendiumSource":"Compendium.none.none.Item.abcdefghijklmnop"}})")});
    ASSERT_TRUE(apply_import_batch(*state->live, SessionUser{gm, "Gemma", Role::gm}, std::nullopt, std::move(ops)));
  }
  auto neighbour = [&] { return testing::http_request(port, "GET", "/", "").status; };
  auto comes_true = [](auto condition) { return testing::turns_false([&] { return !condition(); }, std::chrono::seconds(60)); };

  const WorldRouteCase cases[] = {
      {"baselines written", "PUT", "/api/sources/baselines", R"([{"id":")" + sourced + R"(","data":{"name":"Bolt"}}])", 204},
      {"source compared", "GET", "/api/sources/" + sourced, std::nullopt, 200},
      {"key activity read", "GET", "/api/keys/activity", std::nullopt, 200},
      {"adventure previewed", "POST", "/api/adventures/preview", R"({"roots":[")" + sourced + R"("]})", 200},
  };
  for (const WorldRouteCase& each : cases) {
    SCOPED_TRACE(each.name);
    // SQLite's write lock on world.sqlite, held by a connection of the test's own.
    Database blocker = open_world_db(folder / "worlds" / world_id / "world.sqlite").value();
    Transaction writing = begin_transaction(blocker, TransactionKind::immediate).value();
    std::optional<AsyncMutex::Guard> first(state->live_mutex.lock_blocking());
    std::future<testing::Answer> route = std::async(std::launch::async, [&] {
      return testing::http_request(port, each.method, each.target, cookie, each.body);
    });
    // The gate waits for the world lock to read which world runs; a second holder queues behind
    // it, so the lock goes from the gate to that holder, and the route's world work waits.
    EXPECT_TRUE(comes_true([&] { return state->live_mutex.waiting() == 1; }));
    std::promise<void> let_go;
    std::atomic<bool> holding = false;
    std::thread holder([&, released = let_go.get_future()] {
      AsyncMutex::Guard held = state->live_mutex.lock_blocking();
      holding = true;
      released.wait();
    });
    // Expectations from here: a failure still lets everything go, so the case ends.
    EXPECT_TRUE(comes_true([&] { return state->live_mutex.waiting() == 2; }));
    first.reset();
    EXPECT_TRUE(comes_true([&] { return holding && state->live_mutex.waiting() == 1; }));
    EXPECT_EQ(neighbour(), 200);

    // The route's world work runs on into SQLite's write lock (a reader passes it).
    let_go.set_value();
    holder.join();
    EXPECT_EQ(neighbour(), 200);
    EXPECT_TRUE(rollback(writing));
    const testing::Answer answered = route.get();
    EXPECT_EQ(answered.status, each.status) << answered.body;
  }
}

}  // namespace
}  // namespace kestu::server
