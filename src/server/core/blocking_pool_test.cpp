#include "server/core/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kestu::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const Principal flood_address = stranger_at({127, 0, 0, 9});
const Principal other_address = stranger_at({127, 0, 0, 10});
const Principal ann = signed_in_user("ann", {127, 0, 0, 9});
const Principal bob = signed_in_user("bob", {127, 0, 0, 9});

// Who queues a job: a principal, or the server itself.
using Submitter = std::optional<Principal>;

struct TurnCase {
  const char* name;
  Submitter flooder;
  Submitter other;
  std::size_t earliest;  // where the other's one job may run among all the jobs, first is 0
  std::size_t latest;
};

constexpr std::size_t flood = 100;

// One thread, held busy while a flooder queues 100 jobs and then another submitter queues one;
// once the thread is let go, the order the jobs ran in shows whose turn came when.
TEST(BlockingPool, TakesTurnsAmongPrincipalsUsersBeforeStrangers) {
  const TurnCase cases[] = {
      {"another stranger runs within one turn of a stranger's flood", flood_address, other_address, 0, 1},
      {"a signed-in user runs before a stranger's flood", flood_address, ann, 0, 0},
      {"the server's own job runs before a stranger's flood", flood_address, std::nullopt, 0, 0},
      {"another user runs within one turn of a user's flood", ann, bob, 0, 1},
      {"the same user on another address shares her own queue", ann, signed_in_user("ann", {10, 0, 0, 1}), flood,
       flood},
      {"the server's own job runs within one turn of a user's flood", ann, std::nullopt, 0, 1},
      {"a user runs within one turn of the server's own flood", std::nullopt, ann, 0, 1},
      {"a stranger waits for all of a user's flood", ann, other_address, flood, flood},
      {"a stranger waits for all of the server's own flood", std::nullopt, other_address, flood, flood},
  };
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingPool pool(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> order;  // 0 for a flooder's job, 1 for the other's
    std::size_t ran = 0;
    auto post = [&](const Submitter& who, std::function<void()> job) {
      pool.post(who ? &*who : nullptr, std::move(job));
    };
    post(std::nullopt, [released] { (void)released.wait_for(10s); });
    auto record = [&](int whose) {
      return [&, whose] {
        std::lock_guard hold(mutex);
        order.push_back(whose);
        ++ran;
        done.notify_all();
      };
    };
    for (std::size_t i = 0; i < flood; ++i) post(c.flooder, record(0));
    post(c.other, record(1));
    release.set_value();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return ran == flood + 1; })) << "only " << ran << " jobs ran";
    const auto position = static_cast<std::size_t>(std::ranges::find(order, 1) - order.begin());
    EXPECT_GE(position, c.earliest);
    EXPECT_LE(position, c.latest);
  }
}

// Both ways of running a job give back what it returned or threw, on the caller's executor,
// having run on a pool thread, charged or not.
TEST(BlockingPool, JobsAnswerOnTheCallersExecutor) {
  asio::io_context runtime;
  const std::thread::id runtime_thread = std::this_thread::get_id();
  auto calls = [&]() -> asio::awaitable<std::string> {
    std::string seen;
    const Principal payer = ann;
    std::thread::id job_thread;
    int value = co_await on_blocking_pool(payer, [&] {
      job_thread = std::this_thread::get_id();
      return 41;
    });
    seen += std::to_string(value + 1);
    seen += job_thread != runtime_thread && std::this_thread::get_id() == runtime_thread ? " off" : " on";
    co_await on_blocking_pool([&] { seen += " own"; });
    try {
      co_await on_blocking_pool(payer, []() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& error) {
      seen += std::string(" threw ") + error.what();
    }
    auto answered = co_await run_blocking(payer, []() -> asio::awaitable<int> { co_return 7; }());
    seen += answered ? " " + std::to_string(*answered) : " none";
    auto failed = co_await run_blocking([]() -> asio::awaitable<int> {
      throw std::runtime_error("bad file");
      co_return 0;
    }());
    seen += failed ? " ran" : " " + std::to_string(failed.error().status) + " " + failed.error().message;
    co_return seen;
  };
  auto result = asio::co_spawn(runtime, calls(), asio::use_future);
  runtime.run();
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(result.get(), "42 off own threw disk gone 7 500 bad file");
}

}  // namespace
}  // namespace kestu::server
