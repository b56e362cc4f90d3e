/*
 * Serves the world catalogue: listing, creating, launching and stopping worlds, and reading their
 * members. It also holds the route table that joins these handlers with those for systems,
 * snapshots, branches and world settings. Handlers that only read query inside state.db.run and
 * write JSON from the result, while creating, launching and stopping are passed on to functions
 * that take the whole AppState. A failure in either leaves through CO_TRY as the error reply.
 */
#include "server/catalogue/worlds.hpp"

#include <mutex>

#include "json/record.hpp"
#include "platform/try.hpp"
#include "server/db/server_db.hpp"
#include "server/state/app_state.hpp"
#include "server/http/json_body.hpp"
#include "server/state/lifecycle.hpp"
#include "server/catalogue/branches.hpp"
#include "server/catalogue/snapshots.hpp"
#include "server/catalogue/world_settings.hpp"
#include "server/catalogue/systems_api.hpp"
#include "server/state/world_json.hpp"
#include "server/systems/world_content.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

namespace {

http::Reply world_answer(const WorldRow& world) { return http::json_text_response(200, world_row_text(world)); }

}  // namespace

// Trims first, then counts Unicode scalars rather than bytes: "  Éa  " becomes "Éa", which counts
// as 2 although it takes 3 bytes in UTF-8. A title of white space alone trims to length 0 and is
// refused, while one of exactly max_world_title_chars passes. Callers must store the returned
// text, not their input.
ApiResult<std::string> checked_world_title(std::string_view title) {
  std::string_view trimmed = shared::trim_white_space(title);
  std::size_t length = shared::count_scalars(trimmed);
  if (length < 1 || length > max_world_title_chars) return std::unexpected(api_error(400, "title must be 1–100 characters"));
  return std::string(trimmed);
}

std::string world_list_text(const std::vector<WorldListEntry>& entries) {
  // What the list adds after each world's own members.
  static constexpr auto listed_members =
      std::make_tuple(json::field("active", &WorldListEntry::active), json::field("players", &WorldListEntry::players));
  std::string out;
  json::Writer writer{out};
  writer.begin_array();
  for (const auto& entry : entries) {
    writer.begin_object();
    // The world's members and the two extra ones share one object, so active and players follow
    // directly after them.
    write_world_members(writer, entry.world);
    json::write_members(writer, entry, listed_members);
    writer.end_object();
  }
  writer.end_array();
  return out;
}

boost::asio::awaitable<http::Reply> list_worlds_handler(AppState& state, http::Request&, const Admin&) {
  std::vector<WorldListEntry> entries;
  auto done = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    // The id is copied out in a scope of its own, so live_mutex is free again before the queries,
    // which grow with the number of worlds. It stays empty when no world is live, and then no
    // entry is active.
    std::optional<std::string> running;
    {
      auto hold_live = state.live_mutex.lock_blocking();
      if (state.live) running = state.live->world.id;
    }
    auto worlds = TRY(list_worlds(db));
    entries.reserve(worlds.size());
    for (auto& world : worlds) {
      // One query per world; only the number of members is kept.
      auto members = TRY(world_members(db, world.id));
      // Worked out before the push, because moving the world into its entry may leave its id
      // empty.
      const bool active = running && *running == world.id;
      entries.push_back(WorldListEntry{std::move(world), active, members.size()});
    }
    return {};
  });
  // A query that fails midway leaves entries partly filled; leaving here keeps a short list from
  // being sent as if it were whole.
  CO_TRY(std::move(done));
  co_return http::json_text_response(200, world_list_text(entries));
}

boost::asio::awaitable<http::Reply> create_world_handler(AppState& state, http::Request&, const Admin& caller,
                                                         NewWorld wanted) {
  // A bad title ends the request before create_world is called. The caller's id goes along with
  // the new world's settings.
  std::string title = CO_TRY(checked_world_title(wanted.title));
  NewWorldChoices choices{std::move(wanted.ruleset), std::move(wanted.packs)};
  auto created = co_await create_world(state, std::move(title), std::move(wanted.system), caller.id, std::move(choices));
  WorldRow world = CO_TRY(std::move(created));
  co_return world_answer(world);
}

boost::asio::awaitable<http::Reply> launch_world_handler(AppState& state, http::Request& request, const Admin&) {
  const std::string world_id(http::capture(request, "id"));
  auto launched = co_await launch_world(state, world_id);
  WorldRow world = CO_TRY(std::move(launched));
  co_return world_answer(world);
}

// The route names no world, so stop_world works from the state alone. Success has no body, unlike
// launching, which returns the world.
boost::asio::awaitable<http::Reply> stop_world_handler(AppState& state, http::Request&, const Admin&) {
  auto stopped = co_await stop_world(state);
  CO_TRY(std::move(stopped));
  co_return http::empty_response(200);
}

// Sends the same text that a role change returns, since both come from read_member_list_text.
boost::asio::awaitable<http::Reply> world_members_handler(AppState& state, http::Request& request, const Admin&) {
  const std::string world_id(http::capture(request, "id"));
  std::string out;
  auto done = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    out = TRY(read_member_list_text(db, world_id));
    return {};
  });
  CO_TRY(std::move(done));
  co_return http::json_text_response(200, std::move(out));
}

namespace {

// Rights::after_input marks routes such as world creation, whose body or query is read before the
// admin flag is tested, so bad input is reported ahead of missing rights. Where a fixed path could
// also fit a pattern, the method tells them apart: /api/worlds/stop is POST while /api/worlds/{id}
// is PATCH, and /api/branches/promote is POST while /api/branches/{id} is DELETE. A new row must
// keep that true or depend on how the router ranks matches.
constexpr GatedRoute catalogue_route_table[] = {
    route<list_systems_handler>("GET", "/api/systems", Gate::signed_in),
    route<list_worlds_handler>("GET", "/api/worlds", Gate::admin),
    route<create_world_handler>("POST", "/api/worlds", Gate::admin, Rights::after_input),
    route<stop_world_handler>("POST", "/api/worlds/stop", Gate::admin),
    route<system_content_handler>("GET", "/api/systems/{id}/content", Gate::admin, Rights::after_input),
    route<launch_world_handler>("POST", "/api/worlds/{id}/launch", Gate::admin),
    route<world_members_handler>("GET", "/api/worlds/{id}/members", Gate::admin),
    route<list_snapshots_handler>("GET", "/api/snapshots", Gate::gm),
    route<create_snapshot_handler>("POST", "/api/snapshots", Gate::gm),
    route<delete_snapshot_handler>("DELETE", "/api/snapshots/{id}", Gate::gm),
    route<restore_snapshot_handler>("POST", "/api/snapshots/{id}/restore", Gate::gm),
    route<create_branch_handler>("POST", "/api/branches", Gate::admin, Rights::after_input),
    route<promote_branch_handler>("POST", "/api/branches/promote", Gate::admin),
    route<delete_branch_handler>("DELETE", "/api/branches/{id}", Gate::admin),
    route<update_world_handler>("PATCH", "/api/worlds/{id}", Gate::admin, Rights::after_input),
    route<set_member_role_handler>("PUT", "/api/worlds/{id}/members/{user}", Gate::admin, Rights::after_input),
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const GatedRoute> catalogue_routes() { return catalogue_route_table; }

}  // namespace kestu::server
