/*
 * Applies an administrator's changes to a world's row or its members and carries them into the
 * running world. Each handler hands its work to one function run inside state.db.run, which
 * checks, writes, updates the live state and reads back the result for the reply. The live world
 * is touched here only under live_mutex, taken while the database is already held.
 */
#include "server/catalogue/world_settings.hpp"

#include "platform/try.hpp"
#include "server/catalogue/worlds.hpp"
#include "server/db/server_db.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/world_json.hpp"
#include "server/systems/systems.hpp"

namespace kestu::server {

namespace asio = boost::asio;

namespace {

// The lock ends with the return, so the answer is only a snapshot; it stays useful because the
// caller holds the database. No live world gives false.
bool is_running(AppState& state, std::string_view world_id) {
  auto live_lock = state.live_mutex.lock_blocking();
  return state.live && state.live->world.id == world_id;
}

// Holding the server database for the whole change, as a launch does: no launch can start
// the world between the running check and the write.
ApiResult<WorldRow> update_world_held(AppState& state, Database& db, std::string_view world_id,
                                      const WorldPatch& patch) {
  const bool running = is_running(state, world_id);
  // An absent flag and false both pass, so a running world can still be taken out of the archive.
  if (patch.archived == true && running) return std::unexpected(api_error(409, "stop the world before archiving it"));
  if (patch.system) {
    // Refused for a running world even when the patch names the system it already has.
    if (running) return std::unexpected(api_error(409, "stop the world before changing its game system"));
    GameSystemHandle system = find_game_system(state.systems, *patch.system);
    if (!system) return std::unexpected(api_error(400, "that game system isn't installed"));
    // The Divide Zoravuz runtime builds systems; no world plays it.
    if (system->manifest.runtime) return std::unexpected(api_error(400, "unknown game system"));
  }
  auto found = TRY(world_by_id(db, world_id));
  // The system checks come first, so a bad system on an unknown world answers 400, not 404.
  TRY(world_or_404(std::move(found)));
  TRY(update_world_row(db, world_id, patch.title, patch.archived, patch.system));
  // Read again so that the reply and the live copy hold the stored row, not a guess pieced
  // together from the patch.
  auto read_back = TRY(world_by_id(db, world_id));
  WorldRow world = TRY(world_or_500(std::move(read_back)));
  // The lock from the first check is long released, so the id is compared again under a new one. A
  // rename gets here with the world running.
  auto live_lock = state.live_mutex.lock_blocking();
  if (state.live && state.live->world.id == world_id) state.live->world = world;
  return world;
}

// sync_live_members is told the world but not the new role, so it must come after the write. The
// list is read last and shows the membership as changed.
ApiResult<std::string> set_member_role_held(AppState& state, Database& db, std::string_view world_id,
                                            std::string_view user_id, std::optional<Role> role) {
  auto world = TRY(world_by_id(db, world_id));
  TRY(world_or_404(std::move(world)));
  auto user = TRY(user_by_id(db, user_id));
  if (!user) return std::unexpected(api_error(404, "no such user"));
  TRY(set_member_role(db, world_id, user_id, role));
  TRY(sync_live_members(state, db, world_id));
  return read_member_list_text(db, world_id);
}

}  // namespace

asio::awaitable<http::Reply> update_world_handler(AppState& state, http::Request& request, const Admin&,
                                                  WorldPatch patch) {
  // Checked before the database is taken, and replaced by the trimmed text, so that is what gets
  // stored. An absent title skips the check.
  if (patch.title) patch.title = CO_TRY(checked_world_title(*patch.title));
  const std::string world_id(http::capture(request, "id"));
  auto updated = co_await state.db.run([&](Database& db) { return update_world_held(state, db, world_id, patch); });
  WorldRow world = CO_TRY(std::move(updated));
  co_return http::json_text_response(200, world_row_text(world));
}

asio::awaitable<http::Reply> set_member_role_handler(AppState& state, http::Request& request, const Admin&,
                                                     RoleBody body) {
  const std::string world_id(http::capture(request, "id"));
  const std::string user_id(http::capture(request, "user"));
  auto members = co_await state.db.run(
      [&](Database& db) { return set_member_role_held(state, db, world_id, user_id, body.role); });
  std::string listed = CO_TRY(std::move(members));
  co_return http::json_text_response(200, std::move(listed));
}

}  // namespace kestu::server
