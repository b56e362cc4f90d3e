// The live table's runner on the real world thread, over a real world.sqlite: messages a
// connection read ahead act only while its session is still at the table.

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/live/ws_endpoint.hpp"
#include "server/session/session_table.hpp"
#include "server/state/world_thread.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

namespace asio = boost::asio;
using namespace testing;

// Runs the runtime until `done`, bounded.
template <class Done>
bool run_runtime_until(asio::io_context& runtime, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    runtime.restart();
    runtime.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct RunnerTable {
  TempFolder folder;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  asio::io_context runtime;

  explicit RunnerTable(const std::vector<Document>& docs) {
    state->live.emplace(WorldFixture::open(folder, docs));
    state->live->on_batch_applied = fan_out_batch;
    state->live->members.push_back(assistant_user);
  }

  // Runs `job` on the world thread and waits for it.
  void on_world(std::move_only_function<void(std::optional<LiveWorld>&)> job) {
    bool done = false;
    asio::co_spawn(runtime, [&]() -> asio::awaitable<void> {
      co_await run_on_world_thread(*state, nullptr, std::move(job));
      done = true;
    }, asio::detached);
    ASSERT_TRUE(run_runtime_until(runtime, [&] { return done; }));
  }
};

// The frames the outbox holds now, oldest first.
std::vector<std::string> queued_frames_of(asio::io_context& runtime, Outbox& outbox) {
  std::vector<std::string> frames;
  bool done = false;
  asio::co_spawn(runtime, [&]() -> asio::awaitable<void> {
    std::vector<OutgoingFrame> group;
    take_queued_frames(outbox, group, std::size_t(-1));
    for (const OutgoingFrame& frame : group) frames.push_back(std::string(frame.text()));
    done = true;
    co_return;
  }, asio::detached);
  EXPECT_TRUE(run_runtime_until(runtime, [&] { return done; }));
  return frames;
}

TEST(TableMessages, NothingReadAheadActsOnceTheSessionHasLeftTheTable) {
  const std::string secret = id16("secret");
  // A scene only GM-level users see and edit.
  struct Case {
    const char* name;
    void (*end)(LiveWorld& world, std::uint64_t session);
    std::string_view reason;
  };
  const Case cases[] = {
      {"role lowered",
       [](LiveWorld& world, std::uint64_t) {
         SessionUser lowered = assistant_user;
         lowered.role = Role::player;
         reload_members(world, {gm_user, player_user, lowered});
       },
       role_changed_reason},
      {"no longer a member",
       [](LiveWorld& world, std::uint64_t) { reload_members(world, {gm_user, player_user}); }, role_changed_reason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerTable table({doc("secret", DocKind::scene)});
    auto outbox = make_outbox(table.runtime.get_executor());
    std::uint64_t session = 0;
    table.on_world([&](std::optional<LiveWorld>& live) { session = join_session(*live, assistant_user, outbox); });
    auto connection = make_table_connection(table.runtime.get_executor(), assistant_user, outbox, &run_table_messages);
    connection->world_id = table.state->live->world.id;
    connection->session_id = session;

    // The world thread is held while the connection reads ahead and the change is queued behind
    // its messages' wake-up, so that they wait together.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    asio::post(table.state->world_thread.executor(), [&held, released] {
      held = true;
      released.wait();
    });
    ASSERT_TRUE(run_runtime_until(table.runtime, [&] { return held.load(); }));
    constexpr int read_ahead = 40;
    int queued = 0;
    asio::co_spawn(table.runtime, [&]() -> asio::awaitable<void> {
      for (int i = 1; i <= read_ahead; ++i) {
        SubmitMsg submit{"edit" + std::to_string(i), {update("secret", "{\"n\":" + std::to_string(i) + "}")}};
        if (!co_await queue_table_message(*table.state, connection, ClientMsg{std::move(submit)}, 64)) co_return;
        ++queued;
      }
    }, asio::detached);
    ASSERT_TRUE(run_runtime_until(table.runtime, [&] { return queued == read_ahead; }));
    std::uint64_t version_at_change = 0;
    bool changed = false;
    asio::co_spawn(table.runtime, [&]() -> asio::awaitable<void> {
      co_await run_on_world_thread(*table.state, nullptr, [&](std::optional<LiveWorld>& live) {
        version_at_change = find_doc(*live, secret)->version;
        c.end(*live, session);
      });
      changed = true;
    }, asio::detached);
    table.runtime.restart();
    table.runtime.poll();
    release.set_value();
    ASSERT_TRUE(run_runtime_until(table.runtime, [&] { return changed; }));

    // Everything the connection queued has had its turn once a job queued behind it has run.
    std::uint64_t version_after = 0;
    bool after = false;
    asio::co_spawn(table.runtime, [&]() -> asio::awaitable<void> {
      co_await run_after_table_messages(*table.state, connection, [&](std::optional<LiveWorld>& live) {
        version_after = find_doc(*live, secret)->version;
      });
      after = true;
    }, asio::detached);
    ASSERT_TRUE(run_runtime_until(table.runtime, [&] { return after; }));
    // At most the message in hand when the change came.
    EXPECT_LE(version_after, version_at_change + 1) << "at the change " << version_at_change;
    std::vector<std::string> frames = queued_frames_of(table.runtime, *outbox);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), server_msg_text(ClosedMsg{std::string(c.reason)}));
  }
}

}  // namespace
}  // namespace kestu::server
