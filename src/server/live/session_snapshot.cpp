/*
 * Decides whether an arriving user should trigger a session snapshot, and takes it. The decision
 * is made on the world thread, the snapshot is awaited outside that job, and a second job then
 * marks the world as done. Both jobs allow for no world running.
 */
#include "server/live/session_snapshot.hpp"

#include <spdlog/spdlog.h>

#include "server/core/named_logger.hpp"
#include "server/session/session_table.hpp"
#include "server/state/app_state.hpp"
#include "server/state/snapshot_store.hpp"
#include "server/state/world_thread.hpp"

namespace kestu::server {
namespace {

constexpr std::string_view session_snapshot_name = "Session start";
constexpr std::string_view session_snapshot_reason = "session";
constexpr std::chrono::seconds gm_absence_before_new_snapshot{3600};

}  // namespace

bool session_snapshot_due(const LiveWorld& world, Role role, std::chrono::steady_clock::time_point now) {
  if (!is_gm_level(role)) return false;
  if (any_gm_session(world)) return false;
  // Before the first attempt the time a GM last left doesn't matter; afterwards an unset time
  // means not due.
  if (!world.session_snapshot_taken) return true;
  // Whole seconds: 3599.9 seconds is not yet an hour.
  return world.last_gm_left &&
         std::chrono::duration_cast<std::chrono::seconds>(now - *world.last_gm_left) >= gm_absence_before_new_snapshot;
}

// `state` and `joining` are used again after suspensions, so both must outlive the awaited call.
boost::asio::awaitable<void> take_session_snapshot_if_due(AppState& state, const Principal& joining, Role role) {
  const bool due = co_await on_world_thread(state, joining, [&](std::optional<LiveWorld>& live) {
    return live && session_snapshot_due(*live, role, std::chrono::steady_clock::now());
  });
  if (!due) co_return;
  // Takes the server database and then the running world itself, so neither is held here.
  auto taken = co_await snapshot_running_world(state, std::string(session_snapshot_name),
                                               std::string(session_snapshot_reason));
  // A failure falls through to the marking below, so the next attempt waits for the hour's
  // absence.
  if (!taken) {
    named_logger("kestu_server::ws")
        ->warn("session snapshot failed: ApiError({}, \"{}\")", taken.error().status, taken.error().message);
  }
  co_await on_world_thread(state, joining, [](std::optional<LiveWorld>& live) {
    if (live) live->session_snapshot_taken = true;
  });
}

}  // namespace kestu::server
