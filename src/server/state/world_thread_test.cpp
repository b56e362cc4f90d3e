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

// The batch ids of each turn the world thread ran.
std::vector<std::vector<std::string>> turns;

void record_turn(std::optional<LiveWorld>&, std::span<QueuedSubmit* const> group) {
  std::vector<std::string>& batches = turns.emplace_back();
  for (QueuedSubmit* submit : group) {
    batches.push_back(submit->message.batch);
    submit->handled = true;
  }
}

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

// Batches that arrive while the world thread is busy wait for its next turn, which takes them
// all in arrival order, up to the bounds of one turn; the rest go in the turn after it.
TEST(SubmitTurns, BatchesQueuedWhileTheWorldThreadWorksShareATurn) {
  struct Case {
    const char* name;
    std::size_t batches;
    std::size_t frame_bytes;
    std::vector<std::size_t> turn_sizes;
  };
  const std::size_t large = submit_turn_byte_limit / 2 - 1000;
  const Case cases[] = {
      {"a few", 5, 100, {5}},
      {"past the count", submit_turn_batch_limit + 6, 100, {submit_turn_batch_limit, 6}},
      {"past the bytes", 5, large, {2, 2, 1}},
      {"one frame over the bytes alone", 2, submit_turn_byte_limit * 2, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    turns.clear();
    auto state = std::make_shared<AppState>();
    std::promise<void> release;
    std::atomic<bool> busy{false};
    boost::asio::post(state->world_thread.executor(), [&busy, released = release.get_future()] {
      busy = true;
      released.wait();
    });
    ASSERT_TRUE(eventually([&] { return busy.load(); }));

    boost::asio::io_context runtime;
    std::vector<std::string> resumed;
    std::vector<bool> answers;
    for (std::size_t i = 0; i < c.batches; ++i) {
      boost::asio::co_spawn(
          runtime,
          [&, i]() -> boost::asio::awaitable<void> {
            QueuedSubmit submit{"world", nullptr, nullptr, SubmitMsg{"b" + std::to_string(i), {}}, c.frame_bytes};
            answers.push_back(co_await submit_on_world_thread(*state, submit, &record_turn));
            resumed.push_back(submit.message.batch);
          },
          boost::asio::detached);
    }
    std::thread runner([&] { runtime.run_for(std::chrono::seconds(60)); });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(state->submits.mutex);
      return state->submits.waiting.size() == c.batches;
    }));
    release.set_value();
    runner.join();

    std::vector<std::string> expected;
    std::vector<std::size_t> sizes;
    for (const auto& turn : turns) sizes.push_back(turn.size());
    for (const auto& turn : turns) expected.insert(expected.end(), turn.begin(), turn.end());
    EXPECT_EQ(sizes, c.turn_sizes);
    std::vector<std::string> arrival;
    for (std::size_t i = 0; i < c.batches; ++i) arrival.push_back("b" + std::to_string(i));
    EXPECT_EQ(expected, arrival);
    EXPECT_EQ(resumed, arrival);
    EXPECT_EQ(answers, std::vector<bool>(c.batches, true));
  }
}

}  // namespace
}  // namespace kestu::server
