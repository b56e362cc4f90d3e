#include "server/core/async_mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestu::server {
namespace {

namespace asio = boost::asio;

// Three coroutines on one thread: the holder awaits a timer with the lock held, and the
// thread keeps serving other work meanwhile; the waiters get the lock in arrival order.
TEST(AsyncMutex, WaitersAwaitWithoutBlockingTheirThreadAndGoInOrder) {
  asio::io_context runtime;
  AsyncMutex mutex;
  std::string order;
  bool other_work_ran_while_held = false;
  bool held = false;
  auto holder = [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    held = true;
    asio::steady_timer timer(runtime, std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
    order += "a";
    held = false;
  };
  auto waiter = [&](char name) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    EXPECT_FALSE(held);
    order += name;
  };
  asio::co_spawn(runtime, holder(), asio::detached);
  asio::co_spawn(runtime, waiter('b'), asio::detached);
  asio::co_spawn(runtime, waiter('c'), asio::detached);
  asio::steady_timer probe(runtime, std::chrono::milliseconds(10));
  probe.async_wait([&](auto) { other_work_ran_while_held = held; });
  runtime.run();
  EXPECT_EQ(order, "abc");
  EXPECT_TRUE(other_work_ran_while_held);
}

// Runtime coroutines and a plain thread share the mutex: nobody holds it twice at once.
TEST(AsyncMutex, BlockingAndAwaitingHoldersExcludeEachOther) {
  AsyncMutex mutex;
  int inside = 0;
  int most_inside = 0;
  int entries = 0;
  auto enter = [&] {
    most_inside = std::max(most_inside, ++inside);
    ++entries;
    std::this_thread::yield();
    --inside;
  };
  asio::thread_pool runtime(4);
  for (int i = 0; i < 200; ++i)
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          enter();
        },
        asio::detached);
  std::thread plain([&] {
    for (int i = 0; i < 200; ++i) {
      auto guard = mutex.lock_blocking();
      enter();
    }
  });
  plain.join();
  runtime.join();
  EXPECT_EQ(most_inside, 1);
  EXPECT_EQ(entries, 400);
}

}  // namespace
}  // namespace kestu::server
