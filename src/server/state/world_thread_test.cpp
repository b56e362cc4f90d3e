#include "server/state/world_thread.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "server/systems/json_schema.hpp"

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
  std::lock_guard lock(state.world_queue->mutex);
  std::size_t count = 0;
  for (const WorldLane* lane : state.world_queue->rotation) count += lane->waiting.size();
  return count;
}

// Burns this thread's processor time: the world thread's clock for its users' shares.
void burn(std::chrono::milliseconds time) {
  auto cpu_now = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto until = cpu_now() + time;
  while (cpu_now() < until) {
  }
}

// Messages of the user "slow" take `slow_message_time` each, as a runner that counts each
// message's time to it would see them; the others take next to nothing.
constexpr std::chrono::milliseconds slow_message_time{30};
// A slow message with this id takes its time only once `released_slow` is set.
std::optional<std::size_t> held_slow;
std::atomic<bool> released_slow{false};

void record_slow_run(std::optional<LiveWorld>&, std::span<TableMessage* const> messages) {
  std::vector<std::string>& run = runs.emplace_back();
  for (TableMessage* message : messages) {
    working_on(*message);
    const auto id = static_cast<std::size_t>(std::get<PingMsg>(std::get<ClientMsg>(message->payload)).time);
    run.push_back(std::to_string(id));
    handled.push_back(run.back());
    ++messages_handled;
    if (message->connection->user.id != "slow") continue;
    if (held_slow == id)
      while (!released_slow) std::this_thread::yield();
    burn(slow_message_time);
  }
}

struct Fixture {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  asio::io_context runtime;
  std::promise<void> release;
  Fixture() {
    runs.clear();
    handled.clear();
    messages_handled = 0;
    held_slow.reset();
    released_slow = false;
  }
  std::shared_ptr<TableConnection> connection(std::string user = {}, TableMessageRunner run = &record_run) {
    return make_table_connection(runtime.get_executor(), SessionUser{std::move(user), {}, Role::player}, nullptr, run);
  }
  // Queues `ids` on the connection, each handed over.
  void queue(const std::shared_ptr<TableConnection>& connection, std::vector<std::size_t> ids) {
    asio::co_spawn(
        runtime,
        [this, connection, ids]() -> asio::awaitable<void> {
          for (std::size_t id : ids) EXPECT_TRUE(co_await queue_table_message(*state, connection, ping(id), 10));
        },
        asio::detached);
    runtime.restart();
    runtime.run();
  }
  std::size_t position(const std::string& id) const {
    return static_cast<std::size_t>(std::ranges::find(handled, id) - handled.begin());
  }
};

std::vector<std::size_t> ids(std::size_t first, std::size_t count) {
  std::vector<std::size_t> all;
  for (std::size_t id = first; id < first + count; ++id) all.push_back(id);
  return all;
}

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

// A job queued in a connection's place (its leave) runs after the messages it queued before and
// before those after it; a job of on_world_thread waits for no connection's messages.
TEST(WorldTurns, JobsAndMessagesKeepTheirOrder) {
  Fixture f;
  hold_world_thread(*f.state, f.release.get_future().share());
  auto connection = f.connection();
  auto job = [&](std::string name, bool in_connections_place) -> asio::awaitable<void> {
    auto run = [name](std::optional<LiveWorld>& live) {
      EXPECT_FALSE(live.has_value());
      handled.push_back(name);
      runs.push_back({name});
    };
    if (in_connections_place) co_await run_after_table_messages(*f.state, connection, run);
    else co_await run_on_world_thread(*f.state, nullptr, run);
    handled.push_back(name + " resumed");
  };
  asio::co_spawn(
      f.runtime,
      [&]() -> asio::awaitable<void> {
        co_await queue_table_message(*f.state, connection, ping(0), 10);
        co_await queue_table_message(*f.state, connection, ping(1), 10);
      },
      asio::detached);
  asio::co_spawn(f.runtime, job("leave", true), asio::detached);
  asio::co_spawn(f.runtime, job("route", false), asio::detached);
  asio::co_spawn(f.runtime, [&]() -> asio::awaitable<void> { co_await queue_table_message(*f.state, connection, ping(2), 10); },
                 asio::detached);
  // Runs until the reader has queued all three and the jobs wait.
  while (queued(*f.state) < 5) f.runtime.run_one();
  f.release.set_value();
  f.runtime.restart();
  f.runtime.run_for(std::chrono::seconds(30));

  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"route"}, {"0", "1"}, {"leave"}, {"2"}}));
  EXPECT_EQ(handled, (std::vector<std::string>{"route", "0", "1", "leave", "2", "route resumed", "leave resumed"}));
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

// One player's queue of slow messages holds another's message for at most one of its turns: a
// turn deals from both connections, and once the slow one's messages are known to be slow it
// takes one of them a turn, the other player's first.
TEST(WorldTurns, AnotherPlayersMessageWaitsForAtMostOneTurnOfASlowQueue) {
  Fixture f;
  auto slow = f.connection("slow", &record_slow_run);
  auto calm = f.connection("calm", &record_slow_run);
  // Queued together while the world thread works: the calm message is dealt right after the
  // first slow one, not after all ten.
  hold_world_thread(*f.state, f.release.get_future().share());
  f.queue(slow, ids(0, 10));
  f.queue(calm, {1000});
  f.release.set_value();
  ASSERT_TRUE(eventually([&] { return messages_handled.load() == 11; }));
  EXPECT_EQ(f.position("1000"), 1u);

  // Queued while a known slow message is handled: the calm one comes next.
  held_slow = 10;
  f.queue(slow, ids(10, 5));
  ASSERT_TRUE(eventually([&] { return messages_handled.load() == 12; }));
  f.queue(calm, {1001});
  released_slow = true;
  ASSERT_TRUE(eventually([&] { return messages_handled.load() == 17; }));
  EXPECT_EQ(f.position("1001"), f.position("10") + 1);
  // The slow messages kept their order, one a turn.
  EXPECT_EQ(runs.back(), std::vector<std::string>{"14"});
}

// A user who has used its share of the world thread waits while others have work: their
// messages are all handled first, however they were queued.
TEST(WorldTurns, AUserWhoseShareIsUsedWaitsWhileOthersHaveWork) {
  Fixture f;
  auto slow = f.connection("slow", &record_slow_run);
  auto calm = f.connection("calm", &record_slow_run);
  // Three times the share: what fills again meanwhile, on however slow a machine, is less.
  const std::size_t to_use_the_share = 3 * (user_world_time_share / slow_message_time);
  f.queue(slow, ids(0, to_use_the_share));
  ASSERT_TRUE(eventually([&] { return messages_handled.load() == to_use_the_share; }));

  hold_world_thread(*f.state, f.release.get_future().share());
  f.queue(slow, ids(100, 3));
  f.queue(calm, ids(1000, 3));
  f.release.set_value();
  ASSERT_TRUE(eventually([&] { return messages_handled.load() == to_use_the_share + 6; }));
  const std::vector<std::string> last(handled.end() - 6, handled.end());
  EXPECT_EQ(last, (std::vector<std::string>{"1000", "1001", "1002", "100", "101", "102"}));
}

// While others wait, what the schema checks of a user's messages may take comes out of the
// user's share: the first slow check has its usual allowance, the next only what the share has
// left, and is refused with the share's text; a quick check still passes, and another user's
// slow check has its usual allowance.
std::optional<SchemaValidator> slow_schema;
std::vector<std::string> check_answers;

// Ids from 100 check a string that fits at once; below, one that takes exponential time.
void check_one(const TableMessage& message) {
  const auto id = static_cast<int>(std::get<PingMsg>(std::get<ClientMsg>(message.payload)).time);
  json::Value data = json::Value::object();
  data["title"] = id >= 100 ? std::string(40, 'a') : std::string(40, 'a') + "b";
  auto error = first_schema_error(**slow_schema, data);
  check_answers.push_back(message.connection->user.id + " " + error.value_or("passes"));
  ++messages_handled;
}

void check_run(std::optional<LiveWorld>&, std::span<TableMessage* const> messages) {
  for (TableMessage* message : messages) {
    working_on(*message);
    check_one(*message);
  }
}

TEST(WorldTurns, ASlowChecksAllowanceComesOutOfItsUsersShare) {
  auto compiled = compile_json_schema(
      *json::parse(R"({"type":"object","properties":{"title":{"type":"string","pattern":"^(a+)+$"}}})"));
  ASSERT_TRUE(compiled);
  slow_schema = *compiled;
  check_answers.clear();
  Fixture f;
  auto slow = f.connection("slow", &check_run);
  auto calm = f.connection("calm", &check_run);
  hold_world_thread(*f.state, f.release.get_future().share());
  f.queue(slow, {0, 1, 100});
  f.queue(calm, {2, 101});
  f.release.set_value();
  ASSERT_TRUE(eventually([&] { return messages_handled.load() == 5; }));
  const std::string too_long =
      "the data cannot be checked against its schema: matching a string against the pattern \"^(a+)+$\" takes too long";
  const std::string share_used = "the data cannot be checked against its schema: " + std::string(share_used_text);
  EXPECT_EQ(check_answers, (std::vector<std::string>{"slow " + too_long, "calm " + too_long, "slow " + share_used,
                                                     "calm passes", "slow passes"}));
  slow_schema.reset();
}

// A share bounds its user only while others wait: a user who has overdrawn its share and is
// alone with work for the world thread (or waits only on another tab of its own, or on the
// server's own work) still gets a check's full allowance; a neighbour's message that is waiting
// as the check starts, or arrives while it runs, cuts it short to what the share has left, and
// is handled soon after.
std::atomic<bool> check_started{false};
std::atomic<bool> check_may_go{true};
bool hold_after_bound = false;  // whether the held check waits once its bound is set, or before
std::chrono::nanoseconds held_check_time{};  // the held check's processor time

std::chrono::nanoseconds thread_time_now() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void held_check_run(std::optional<LiveWorld>&, std::span<TableMessage* const> messages) {
  for (TableMessage* message : messages) {
    const bool held = std::get<PingMsg>(std::get<ClientMsg>(message->payload)).time == 1;
    if (held && !hold_after_bound) {
      check_started = true;
      while (!check_may_go) std::this_thread::yield();
    }
    working_on(*message);
    if (held && hold_after_bound) {
      check_started = true;
      while (!check_may_go) std::this_thread::yield();
    }
    const auto start = thread_time_now();
    check_one(*message);
    if (held) held_check_time = thread_time_now() - start;
  }
}

TEST(WorldTurns, AShareBoundsAChecksTimeOnlyWhileOthersWait) {
  auto compiled = compile_json_schema(
      *json::parse(R"({"type":"object","properties":{"title":{"type":"string","pattern":"^(a+)+$"}}})"));
  ASSERT_TRUE(compiled);
  slow_schema = *compiled;
  const std::string too_long =
      "the data cannot be checked against its schema: matching a string against the pattern \"^(a+)+$\" takes too long";
  const std::string share_used = "the data cannot be checked against its schema: " + std::string(share_used_text);
  enum class Waiting { none, own_tab, neighbour, server };
  struct Case {
    const char* name;
    Waiting waiting;  // whose work is queued while the check is held
    bool after_bound;  // held once its bound is set (the work arrives as it runs), or before
    std::string answer;
  };
  const Case cases[] = {
      {"alone", Waiting::none, false, too_long},
      {"another tab of its own waits", Waiting::own_tab, false, too_long},
      {"another tab of its own arrives as it runs", Waiting::own_tab, true, too_long},
      {"the server's own job arrives as it runs", Waiting::server, true, too_long},
      {"a neighbour waits", Waiting::neighbour, false, share_used},
      {"a neighbour arrives as it runs", Waiting::neighbour, true, share_used},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check_answers.clear();
    check_started = false;
    check_may_go = true;
    hold_after_bound = c.after_bound;
    Fixture f;
    auto slow = f.connection("slow", &held_check_run);
    // Two checks run to their full allowance alone overdraw the share.
    f.queue(slow, {0, 0});
    ASSERT_TRUE(eventually([&] { return messages_handled.load() == 2; }));
    EXPECT_EQ(check_answers, (std::vector<std::string>{"slow " + too_long, "slow " + too_long}));
    check_may_go = false;
    f.queue(slow, {1});
    ASSERT_TRUE(eventually([&] { return check_started.load(); }));
    std::atomic<bool> server_job_ran{false};
    switch (c.waiting) {
      case Waiting::none: break;
      case Waiting::own_tab: f.queue(f.connection("slow", &held_check_run), {100}); break;
      case Waiting::neighbour: f.queue(f.connection("calm", &held_check_run), {100}); break;
      case Waiting::server:
        asio::co_spawn(
            f.runtime,
            [&]() -> asio::awaitable<void> {
              co_await on_world_thread(*f.state, [&](std::optional<LiveWorld>&) { server_job_ran = true; });
            },
            asio::detached);
        f.runtime.restart();
        // Runs until the job is queued: the world thread is held, so it cannot have run.
        f.runtime.poll();
        ASSERT_FALSE(server_job_ran.load());
        break;
    }
    check_may_go = true;
    const std::size_t handled_in_all = c.waiting == Waiting::own_tab || c.waiting == Waiting::neighbour ? 4u : 3u;
    ASSERT_TRUE(eventually([&] { return messages_handled.load() == handled_in_all; }));
    EXPECT_EQ(check_answers[2], "slow " + c.answer);
    if (c.waiting == Waiting::neighbour) {
      EXPECT_EQ(check_answers[3], "calm passes");
      // Cut short at the floor of the overdrawn share, far from the full 250 ms: the neighbour
      // was handled at once.
      EXPECT_LT(held_check_time, std::chrono::milliseconds(100));
    }
    if (c.waiting == Waiting::server) {
      f.runtime.restart();
      ASSERT_TRUE(eventually([&] {
        f.runtime.poll();
        return server_job_ran.load();
      }));
    }
  }
  slow_schema.reset();
}

// A check held to a bound on its time is held to its own processor time: on a loaded machine,
// while another thread has the processor, the check's clock stands still. Checks that each take
// well under the least bound pass however often they are interrupted.
TEST(WorldTurns, AChecksBoundIsNotSpentWhileItsThreadWaitsForAProcessor) {
  auto compiled = compile_json_schema(
      *json::parse(R"({"type":"object","properties":{"title":{"type":"string","pattern":"^(a+)+$"}}})"));
  ASSERT_TRUE(compiled);
  auto own_time = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  // A title that takes about a tenth of the least bound to match, alone on a processor: well
  // within it however a loaded machine slows a check, yet long enough to be interrupted at times.
  // Each length is timed as the least of a few checks: the thread's clock may jump with time that
  // was not its own (a virtual machine's stolen time), which would make a short title look long.
  json::Value data = json::Value::object();
  for (std::size_t length = 1000;; length *= 2) {
    data["title"] = std::string(length, 'a');
    std::chrono::nanoseconds least = std::chrono::nanoseconds::max();
    for (int timing = 0; timing < 5; ++timing) {
      const auto start = own_time();
      ASSERT_EQ(first_schema_error(**compiled, data), std::nullopt);
      least = std::min(least, own_time() - start);
    }
    if (least >= std::chrono::microseconds(user_check_time_floor) / 10 || length > (std::size_t{1} << 26)) break;
  }
  // This thread and a busy one share one processor, so the checks are interrupted over and over.
  cpu_set_t one{};
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  cpu_set_t before{};
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    while (!stop) {
    }
  });
  limit_check_time(CheckTimeLimit{user_check_time_floor, share_used_text});
  std::size_t refused = 0;
  std::size_t interrupted = 0;  // longer by the clock on the wall than the bound
  for (int i = 0; i < 1000; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (first_schema_error(**compiled, data)) ++refused;
    if (std::chrono::steady_clock::now() - start > user_check_time_floor) ++interrupted;
  }
  limit_check_time(std::nullopt);
  stop = true;
  busy.join();
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
  // A bound on the wall's clock would refuse every interrupted check. The thread's own clock
  // may still jump by time the kernel charged to it (its interrupts, a virtual machine's stolen
  // time), which no one can tell from the check's: a rare refusal is that, not the wait.
  EXPECT_GE(interrupted, 8u);
  EXPECT_LE(refused, 2u) << interrupted << " interrupted";
}

// A check whose user's share is spent is refused for it only while others wait for the world
// thread: a user alone is never refused by the share, even when the thread's clock says the
// share was spent before the check began.
TEST(WorldTurns, ASpentShareRefusesACheckOnlyWhileOthersWait) {
  auto compiled = compile_json_schema(
      *json::parse(R"({"type":"object","properties":{"title":{"type":"string","pattern":"^[a-z]+$"}}})"));
  ASSERT_TRUE(compiled);
  json::Value data = json::Value::object();
  data["title"] = "harbour";
  const std::string refusal = "the data cannot be checked against its schema: " + std::string(share_used_text);
  for (const bool others_wait : {false, true}) {
    SCOPED_TRACE(others_wait ? "others wait" : "alone");
    std::atomic<bool> waiting{others_wait};
    limit_check_time(CheckTimeLimit{std::chrono::nanoseconds(0), share_used_text, &waiting});
    const std::optional<std::string> error = first_schema_error(**compiled, data);
    limit_check_time(std::nullopt);
    EXPECT_EQ(error, others_wait ? std::optional(refusal) : std::nullopt);
  }
}

// A user's jobs of on_world_thread (an AI key's calls, a session's joins) wait in a lane of its
// own and are charged to its share: a neighbour's message queued while a known slow job runs
// waits for that job alone, not for a turn of them, and once the user's share is used its jobs
// wait while the neighbour has work.
TEST(WorldTurns, AUsersJobsTakeTurnsInItsOwnLaneAndShare) {
  Fixture f;
  auto calm = f.connection("calm", &record_slow_run);
  const Principal flooder = signed_in_user("flood");
  std::atomic<std::size_t> jobs_run{0};
  std::atomic<bool> held_job_started{false};
  std::atomic<bool> held_job_may_go{true};
  std::size_t jobs_queued = 0;
  auto flood = [&](std::size_t count, bool hold_first) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = "job" + std::to_string(jobs_queued++);
      const bool held = hold_first && i == 0;
      asio::co_spawn(
          f.runtime,
          [&, name, held]() -> asio::awaitable<void> {
            // Named: g++ 12 destroys a temporary inside a co_await twice.
            std::move_only_function<void(std::optional<LiveWorld>&)> job = [&, name, held](std::optional<LiveWorld>&) {
              if (held) {
                held_job_started = true;
                while (!held_job_may_go) std::this_thread::yield();
              }
              handled.push_back(name);
              burn(slow_message_time);
              ++jobs_run;
            };
            co_await run_on_world_thread(*f.state, &flooder, std::move(job));
          },
          asio::detached);
    }
  };
  // The runtime runs on a thread of its own, so that the jobs' callers wait as routes' do.
  auto guard = asio::make_work_guard(f.runtime);
  std::thread runtime([&] { f.runtime.run_for(std::chrono::seconds(120)); });
  auto message = [&](std::size_t id) {
    std::atomic<bool> queued_it{false};
    asio::co_spawn(
        f.runtime,
        [&]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await queue_table_message(*f.state, calm, ping(id), 10));
          queued_it = true;
        },
        asio::detached);
    EXPECT_TRUE(eventually([&] { return queued_it.load(); }));
  };
  // The flooder's jobs become known to be slow.
  flood(3, false);
  ASSERT_TRUE(eventually([&] { return jobs_run.load() == 3; }));

  // Ten known slow jobs queued together; a neighbour's message queued while the first runs
  // comes right after it.
  std::promise<void> first_release;
  hold_world_thread(*f.state, first_release.get_future().share());
  held_job_may_go = false;
  flood(10, true);
  ASSERT_TRUE(eventually([&] { return queued(*f.state) == 10; }));
  first_release.set_value();
  ASSERT_TRUE(eventually([&] { return held_job_started.load(); }));
  message(1000);
  held_job_may_go = true;
  ASSERT_TRUE(eventually([&] { return jobs_run.load() == 13 && messages_handled.load() == 1; }));
  EXPECT_EQ(f.position("1000"), f.position("job3") + 1);

  // Thirteen slow jobs are past the share: the flooder's jobs wait while the neighbour has work.
  hold_world_thread(*f.state, f.release.get_future().share());
  flood(2, false);
  ASSERT_TRUE(eventually([&] { return queued(*f.state) == 2; }));
  message(1001);
  message(1002);
  f.release.set_value();
  ASSERT_TRUE(eventually([&] { return jobs_run.load() == 15 && messages_handled.load() == 3; }));
  const std::vector<std::string> last(handled.end() - 4, handled.end());
  EXPECT_EQ(last, (std::vector<std::string>{"1001", "1002", "job13", "job14"}));
  guard.reset();
  runtime.join();
}

}  // namespace
}  // namespace kestu::server
