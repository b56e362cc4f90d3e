#pragma once
// A tool call's work on its session's running world: it runs on the world thread under the
// running-world lock, and only while the world the session opened in still runs.

#include <optional>
#include <type_traits>

#include "server/mcp/access_keys.hpp"
#include "server/mcp/tool_bodies.hpp"
#include "server/state/world_thread.hpp"

namespace kestu::server {

// Runs `job(world)`, which answers an ApiResult, on the session's running world; the refusal
// "no game is running" when that world no longer runs (or another runs in its place).
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&, LiveWorld&>> on_session_world(AppState& state,
                                                                                const AiSession& session, Job job) {
  using Result = std::invoke_result_t<Job&, LiveWorld&>;
  // Charged to the key's user: parallel calls of one key take turns with everyone's work.
  const Principal payer = signed_in_user(session.user.id);
  co_return co_await on_world_thread(state, payer, [&](std::optional<LiveWorld>& live) -> Result {
    if (!live || live->world.id != session.world_id) return tool_refusal(no_game_is_running_text);
    return job(*live);
  });
}

}  // namespace kestu::server
