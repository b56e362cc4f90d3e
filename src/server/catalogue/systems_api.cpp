/*
 * Answers two requests about game systems: which ones are offered, and which pack choices one of
 * them gets under a given ruleset. The listing needs only the systems held in AppState, while the
 * pack answer also reads the database and so does its work inside state.db.run. Both build their
 * JSON in a string that is sent once it is complete.
 */
#include "server/catalogue/systems_api.hpp"

#include <mutex>

#include "platform/try.hpp"
#include "server/http/query.hpp"
#include "server/state/app_state.hpp"
#include "server/systems/manifest_records.hpp"
#include "server/systems/pack_rows.hpp"
#include "server/systems/world_content.hpp"

namespace kestu::server {

namespace {

// What a system adds after its manifest's members: the types its schema compiled.
constexpr auto compiled_type_members =
    std::make_tuple(json::field("actor_types", &GameSystem::actor_types), json::field("item_types", &GameSystem::item_types),
                    json::field("any_type", &GameSystem::any_type));

}  // namespace

// Both write_members calls fall inside one begin/end pair, so the compiled types sit beside the
// manifest's members instead of in a nested object.
void write_system_summary(json::Writer& writer, const GameSystem& system) {
  writer.begin_object();
  json::write_members(writer, system.manifest);
  json::write_members(writer, system, compiled_type_members);
  writer.end_object();
}

// With no systems, or runtime ones only, the array is still opened and closed, giving "[]".
std::string system_listing_text(const std::vector<GameSystemHandle>& systems) {
  std::string out;
  json::Writer writer{out};
  writer.begin_array();
  for (const auto& system : systems)
    if (!system->manifest.runtime) write_system_summary(writer, *system);
  writer.end_array();
  return out;
}

boost::asio::awaitable<http::Reply> list_systems_handler(AppState& state, http::Request&, const Account&) {
  co_return http::json_text_response(200, system_listing_text(list_game_systems(state.systems)));
}

boost::asio::awaitable<http::Reply> system_content_handler(AppState& state, http::Request& request, const Admin&,
                                                           ContentQuery query) {
  const std::string system_id(http::capture(request, "id"));
  const std::optional<std::string>& asked = query.ruleset;
  GameSystemHandle system = find_game_system(state.systems, system_id);
  if (!system) co_return std::unexpected(api_error(404, "no such game system"));
  // An absent query value goes in as nullopt; the manifest settles which ruleset the packs are
  // then chosen for.
  const std::optional<std::string> ruleset = offered_ruleset(system->manifest, asked);
  std::string out;
  // The lambda captures by reference; out, system and ruleset live in the coroutine frame, which
  // outlasts the awaited run.
  auto done = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    auto packs = TRY(list_packs(db));
    json::Writer writer{out};
    write_pack_choices(writer, default_pack_offers(*system, ruleset, packs));
    return {};
  });
  // If list_packs fails, TRY has left the lambda before anything was written, and the error
  // becomes the reply.
  CO_TRY(std::move(done));
  co_return http::json_text_response(200, std::move(out));
}

boost::asio::awaitable<std::expected<ContentQuery, http::Response>> RouteInput<ContentQuery>::read(
    http::Request& request) {
  auto ruleset = http::query_optional_text(request, "ruleset");
  // Two layers: the outer expected fails on an unacceptable query, while the inner optional is
  // empty when no ruleset was given, which is no error.
  if (!ruleset) co_return std::unexpected(std::move(ruleset).error());
  co_return ContentQuery{std::move(*ruleset)};
}

}  // namespace kestu::server
