#include "server/state/world_thread.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace kestu::server {
namespace {

namespace asio = boost::asio;

// What the world thread handed to the runner, run by run: each message by its ping time, and
// the jobs in their places ("job").
std::vector<std::vector<std::string>> runs;
std::vector<std::string> handled;  // everything, in the order it was handled
std::atomic<std::size_t> messages_handled{0};  // counted after `runs` and `handled` are written

void record_run(std::optional<LiveWorld>&, std::span<TableMessage* const> messages) {
  std::vector<std::string>& run = runs.emplace_back();
  for (TableMessage* message : messages) {
    run.push_back(std::to_string(static_cast<int>(std::get<PingMsg>(std::get<ClientMsg>(message->payload)).time)));
    handled.push_back(run.back());
    ++messages_handled;
  }
}

TablePayload ping(std::size_t id) { return ClientMsg{PingMsg{static_cast<double>(id)}}; }

// Waits (bounded) until `condition` holds.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Holds the world thread until `release` is set, so that work queues behind it.
void hold_world_thread(AppState& state, std::shared_future<void> release) {
  std::atomic<bool> busy{false};
  asio::post(state.world_thread.executor(), [&busy, release] {
    busy = true;
    release.wait();
  });
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
}

std::size_t queued(AppState& state) {
  std::lock_guard lock(state.world_queue.mutex);
  return state.world_queue.waiting.size();
}

struct Fixture {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  asio::io_context runtime;
  std::promise<void> release;
  Fixture() {
    runs.clear();
    handled.clear();
    messages_handled = 0;
  }
  std::shared_ptr<TableConnection> connection() {
    return make_table_connection(runtime.get_executor(), SessionUser{}, nullptr, &record_run);
  }
};

// Messages that arrive while the world thread is busy wait for its next turn, which takes them
// all in arrival order, up to the bounds of one turn; the rest go in the turn after it. Their
// readers never wait for them.
TEST(WorldTurns, MessagesQueuedWhileTheWorldThreadWorksShareATurn) {
  struct Case {
    const char* name;
    std::size_t messages;
    std::size_t frame_bytes;
    std::vector<std::size_t> turn_sizes;
  };
  const std::size_t large = world_turn_byte_limit / 2 - 1000;
  const Case cases[] = {
      {"a few", 5, 100, {5}},
      {"past the count", world_turn_work_limit + 6, 100, {world_turn_work_limit, 6}},
      {"past the bytes", 5, large, {2, 2, 1}},
      {"one frame over the bytes alone", 2, world_turn_byte_limit + 1000, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    hold_world_thread(*f.state, f.release.get_future().share());
    auto connection = f.connection();
    std::size_t queued_by_reader = 0;
    asio::co_spawn(
        f.runtime,
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < c.messages; ++i) {
            EXPECT_TRUE(co_await queue_table_message(*f.state, connection, ping(i), c.frame_bytes));
            ++queued_by_reader;
          }
        },
        asio::detached);
    f.runtime.run();
    // The reader went through them all while the world thread was still held.
    EXPECT_EQ(queued_by_reader, c.messages);
    EXPECT_EQ(queued(*f.state), c.messages);
    f.release.set_value();
    ASSERT_TRUE(eventually([&] { return messages_handled.load() == c.messages; }));

    std::vector<std::size_t> sizes;
    for (const auto& run : runs) sizes.push_back(run.size());
    EXPECT_EQ(sizes, c.turn_sizes);
    std::vector<std::string> arrival;
    for (std::size_t i = 0; i < c.messages; ++i) arrival.push_back(std::to_string(i));
    EXPECT_EQ(handled, arrival);
  }
}

// Messages queued without being handed over wait, even while the world thread is idle, for the
// one that is, and then share its turn; hand_over_table_messages sends what is left waiting.
TEST(WorldTurns, MessagesThatArrivedTogetherAreHandedOverTogether) {
  Fixture f;
  auto connection = f.connection();
  auto queue = [&](std::size_t first, std::size_t last, bool hand_over_last) {
    asio::co_spawn(
        f.runtime,
        [&, first, last, hand_over_last]() -> asio::awaitable<void> {
          for (std::size_t i = first; i <= last; ++i)
            EXPECT_TRUE(co_await queue_table_message(*f.state, connection, ping(i), 10, hand_over_last && i == last));
        },
        asio::detached);
    f.runtime.restart();
    f.runtime.run();
  };
  queue(0, 3, false);
  // No turn was posted for them, so none can have taken them.
  EXPECT_EQ(queued(*f.state), 4u);
  queue(4, 4, true);
  ASSERT_TRUE(eventually([&] { return messages_handled.load() == 5; }));
  queue(5, 6, false);
  EXPECT_EQ(queued(*f.state), 2u);
  hand_over_table_messages(*f.state);
  ASSERT_TRUE(eventually([&] { return messages_handled.load() == 7; }));
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"0", "1", "2", "3", "4"}, {"5", "6"}}));
}

// Jobs and messages take their turns in the order they were queued: a job queued after a
// connection's messages (its leave) runs after them, and one before them runs first.
TEST(WorldTurns, JobsAndMessagesKeepTheirOrder) {
  Fixture f;
  hold_world_thread(*f.state, f.release.get_future().share());
  auto connection = f.connection();
  auto leave = [&]() -> asio::awaitable<void> {
    co_await run_on_world_thread(*f.state, [](std::optional<LiveWorld>& live) {
      EXPECT_FALSE(live.has_value());
      handled.push_back("leave");
      runs.push_back({"leave"});
    });
    handled.push_back("leave resumed");
  };
  asio::co_spawn(
      f.runtime,
      [&]() -> asio::awaitable<void> {
        co_await queue_table_message(*f.state, connection, ping(0), 10);
        co_await queue_table_message(*f.state, connection, ping(1), 10);
      },
      asio::detached);
  asio::co_spawn(f.runtime, leave, asio::detached);
  asio::co_spawn(f.runtime, [&]() -> asio::awaitable<void> { co_await queue_table_message(*f.state, connection, ping(2), 10); },
                 asio::detached);
  // Runs until the reader has queued all three and the job waits.
  while (queued(*f.state) < 4) f.runtime.run_one();
  f.release.set_value();
  f.runtime.restart();
  f.runtime.run_for(std::chrono::seconds(30));

  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"0", "1"}, {"leave"}, {"2"}}));
  EXPECT_EQ(handled, (std::vector<std::string>{"0", "1", "leave", "2", "leave resumed"}));
}

// A reader that has reached its read-ahead bound waits until the world thread has handled half
// of what it queued, then reads on; below the bound it never waits.
TEST(WorldTurns, AReaderAtItsBoundWaitsForRoom) {
  struct Case {
    const char* name;
    std::size_t frame_bytes;
    std::size_t messages_to_the_bound;
  };
  const Case cases[] = {
      {"by count", 10, table_read_ahead_message_limit},
      {"by bytes", table_read_ahead_byte_limit / 8, 8},
      {"one frame over the bytes alone", table_read_ahead_byte_limit * 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    hold_world_thread(*f.state, f.release.get_future().share());
    auto connection = f.connection();
    std::atomic<std::size_t> queued_by_reader{0};
    asio::co_spawn(
        f.runtime,
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i <= c.messages_to_the_bound; ++i) {
            EXPECT_TRUE(co_await queue_table_message(*f.state, connection, ping(i), c.frame_bytes));
            ++queued_by_reader;
          }
        },
        asio::detached);
    std::thread reader([&] { f.runtime.run_for(std::chrono::seconds(60)); });
    // The message that reaches the bound is queued, and its reader waits.
    ASSERT_TRUE(eventually([&] { return queued(*f.state) == c.messages_to_the_bound; }));
    EXPECT_EQ(queued_by_reader.load(), c.messages_to_the_bound - 1);
    f.release.set_value();
    ASSERT_TRUE(eventually([&] { return queued_by_reader.load() == c.messages_to_the_bound + 1; }));
    reader.join();
    EXPECT_TRUE(eventually([&] { return messages_handled.load() == c.messages_to_the_bound + 1; }));
  }
}

}  // namespace
}  // namespace kestu::server
