#include "server/state/autosave.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/core/blocking_pool.hpp"
#include "server/session/bodies.hpp"
#include "server/state/app_state.hpp"
#include "server/state/world_thread.hpp"

namespace kestu::server {

namespace asio = boost::asio;

namespace {
constexpr std::chrono::seconds autosave_period{1};
}

asio::awaitable<std::shared_ptr<WorldLog>> autosave_tick(AppState& state) {
  co_return co_await on_world_thread(state, [](std::optional<LiveWorld>& live) -> std::shared_ptr<WorldLog> {
    if (!live) return nullptr;
    // The co-edited entry texts that are due, and the automatic revisions that are due.
    if (!live->open_bodies.empty() || !live->pending_edits.empty()) flush_bodies(*live, false);
    return live->checkpointer;
  });
}

namespace {

// The running world's log goes into world.sqlite here, on the blocking pool and outside
// the world lock, so that no commit under the lock waits for a checkpoint.
asio::awaitable<bool> checkpoint_job(std::shared_ptr<WorldLog> checkpointer) {
  co_return checkpoint_outside_lock(checkpointer).has_value();
}

}  // namespace

asio::awaitable<void> autosave_task(std::weak_ptr<AppState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    next_tick += autosave_period;
    std::shared_ptr<AppState> strong = state.lock();
    if (!strong) co_return;
    auto checkpointer = co_await autosave_tick(*strong);
    strong.reset();
    if (checkpointer) co_await run_blocking(checkpoint_job(std::move(checkpointer)));
  }
}

void start_autosave_task(const asio::any_io_executor& executor, std::weak_ptr<AppState> state) {
  asio::co_spawn(executor, autosave_task(std::move(state)), asio::detached);
}

}  // namespace kestu::server
