#pragma once
// The world life cycle: create a world, launch it as the one running game, stop it, and keep
// the running game's member list in step with the members table. At most one world runs;
// launching a world stops the one that runs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/core/api_error.hpp"
#include "server/state/app_state.hpp"
#include "server/world/live_world.hpp"

namespace kestu::server {

// What the creating route may choose for a new world.
struct NewWorldChoices {
  std::optional<std::string> ruleset;
  std::optional<std::vector<std::string>> packs;  // pack ids to switch on
};

// Creates the world's row, folder and (when its ruleset seeds settings) its database, and
// makes the creator its GM. 400 "unknown game system", 400 "that system has no such ruleset".
// The work runs on the blocking pool while the server database is held.
boost::asio::awaitable<ApiResult<WorldRow>> create_world(AppState& state, std::string title, std::string system_id,
                                                         std::string creator_id, std::optional<NewWorldChoices> choices);

// The system of a new world: 400 "unknown game system" when none is registered by that id
// or it only runs scripts.
ApiResult<GameSystemHandle> system_for_new_world(const SystemRegistry& systems, std::string_view system_id);

// A world that an import is writing is not launched meanwhile.
inline constexpr std::string_view being_imported_text = "this world is being imported";
bool is_being_imported(AppState& state, std::string_view world_id);

// Stops any running game and runs this world: opens and upgrades its database, loads it,
// records last_played and the setting "active_world". 409 "this world is being imported",
// 404 "no such world", 409 "world is
// archived", 409 "game system \"x\" is not installed". Gives the row with last_played set.
// Takes the server database, then the running world (other requests wait, asynchronously,
// until the launch has finished), and does the folder, SQLite and loading work on the
// blocking pool while holding both.
boost::asio::awaitable<ApiResult<WorldRow>> launch_world(AppState& state, std::string world_id);

// Stops the running game (if any) and removes "active_world"; the same locks as launch_world.
boost::asio::awaitable<ApiResult<void>> stop_world(AppState& state);

inline constexpr std::string_view game_stopped_reason = "the game was stopped";

// What a request or a connection is told when no game runs, or not the one it belongs to.
inline constexpr std::string_view no_game_in_session_text = "no game in session";
// The 409 answer with that text.
ApiError no_game_in_session();

// Takes the running world out of its slot: its sessions are sent `closed` with the reason,
// its open texts saved and its log emptied into world.sqlite. The caller holds both locks
// and frees the returned world (closing its database) after letting go of them.
std::optional<LiveWorld> take_out_live_world(std::optional<LiveWorld>& live, std::string_view reason);

// The world's members as the running game keeps them, ordered by user name.
DbResult<std::vector<SessionUser>> world_member_roles(Database& db, std::string_view world_id);

// Reloads the running game's members when `world_id` is the running world; the caller holds
// the server database (a job of db.run) and passes its connection.
ApiResult<void> sync_live_members(AppState& state, Database& db, std::string_view world_id);

// The relaunch at start, before serving (it blocks its thread): launches the world named by
// "active_world"; a failure is logged as a warning and start-up goes on with no world running.
void relaunch_active_world(AppState& state, const std::string& world_id);

}  // namespace kestu::server
