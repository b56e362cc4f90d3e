#pragma once
// The running world's work on its own thread: a job runs there with the running-world lock
// held, and the caller resumes on its own executor with what the job answered. Runtime
// threads only read, parse and write sockets; the op engine, its commits, the fan-out and the
// world database's other statements run here.

#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/session/outbox.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"

namespace kestu::server {

// Runs `job(state.live)` on the world thread under the running-world lock. The job must not
// throw and gets the world as it is then (empty while no game runs). The writers of the
// messages it sends are woken together once it returns (WriterWakes). Call it holding no
// running-world lock.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&, std::optional<LiveWorld>&>> on_world_thread(AppState& state, Job job) {
  using Result = std::invoke_result_t<Job&, std::optional<LiveWorld>&>;
  if constexpr (std::is_void_v<Result>) {
    co_await on_world_thread(state, [&](std::optional<LiveWorld>& live) {
      job(live);
      return true;
    });
  } else {
    std::optional<Result> result;
    co_await boost::asio::co_spawn(
        state.world_thread.executor(),
        [&]() -> boost::asio::awaitable<void> {
          AsyncMutex::Guard live_lock = co_await state.live_mutex.lock();
          WriterWakes wakes;
          result.emplace(job(state.live));
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

// Runs `job(world)`, which answers an ApiResult, on the world thread while the running world
// is still the one a gate admitted (`world_id`); 409 "no game in session" otherwise.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&, LiveWorld&>> on_admitted_world(AppState& state,
                                                                                 const std::string& world_id, Job job) {
  using Result = std::invoke_result_t<Job&, LiveWorld&>;
  co_return co_await on_world_thread(state, [&](std::optional<LiveWorld>& live) -> Result {
    if (!live || live->world.id != world_id) return std::unexpected(no_game_in_session());
    return job(*live);
  });
}

}  // namespace kestu::server
