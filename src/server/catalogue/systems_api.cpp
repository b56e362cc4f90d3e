#include "server/catalogue/systems_api.hpp"

#include <mutex>

#include "platform/try.hpp"
#include "server/content/content_info.hpp"
#include "server/http/query.hpp"
#include "server/state/app_state.hpp"
#include "server/systems/manifest_records.hpp"
#include "server/systems/pack_rows.hpp"
#include "server/systems/world_content.hpp"

namespace kestu::server {

namespace {

void write_strings(json::Writer& writer, const std::vector<std::string>& texts) {
  writer.begin_array();
  for (const auto& text : texts) writer.string(text);
  writer.end_array();
}

void write_text_member(json::Writer& writer, std::string_view name, const std::string& text) {
  writer.key(name);
  writer.string(text);
}

void write_optional_member(json::Writer& writer, std::string_view name, const std::optional<std::string>& text) {
  if (!text) return;
  write_text_member(writer, name, *text);
}

void write_dependencies(json::Writer& writer, const std::vector<Dependency>& dependencies) {
  writer.begin_array();
  for (const auto& dependency : dependencies) write_dependency(writer, dependency);
  writer.end_array();
}

}  // namespace

void write_system_summary(json::Writer& writer, const GameSystem& system) {
  const Manifest& manifest = system.manifest;
  writer.begin_object();
  write_text_member(writer, "id", manifest.id);
  write_text_member(writer, "title", manifest.title);
  write_text_member(writer, "version", manifest.version);
  write_text_member(writer, "description", manifest.description);
  write_text_member(writer, "license", manifest.license);
  write_text_member(writer, "module", manifest.module);
  write_text_member(writer, "schema", manifest.schema);
  write_optional_member(writer, "style", manifest.style);
  write_text_member(writer, "author", manifest.author);
  writer.key("dependencies");
  write_dependencies(writer, manifest.dependencies);
  write_optional_member(writer, "theme", manifest.theme);
  writer.key("inventory");
  json::write(writer, manifest.inventory);
  write_optional_member(writer, "initiativeOrder", manifest.initiative_order);
  if (manifest.languages) {
    writer.key("languages");
    json::write(writer, *manifest.languages);
  }
  if (!manifest.rulesets.empty()) {
    writer.key("rulesets");
    json::write(writer, manifest.rulesets);
  }
  if (!manifest.takeable.empty()) {
    writer.key("takeable");
    write_strings(writer, manifest.takeable);
  }
  if (manifest.custom) {
    writer.key("custom");
    writer.boolean(true);
  }
  if (manifest.runtime) {
    writer.key("runtime");
    writer.boolean(true);
  }
  writer.key("actor_types");
  json::write(writer, system.actor_types);
  writer.key("item_types");
  json::write(writer, system.item_types);
  writer.key("any_type");
  writer.boolean(system.any_type);
  writer.end_object();
}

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
  const std::optional<std::string> ruleset = offered_ruleset(system->manifest, asked);
  std::string out;
  auto done = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    auto packs = TRY(list_packs(db));
    json::Writer writer{out};
    write_pack_choices(writer, default_pack_offers(*system, ruleset, packs));
    return {};
  });
  CO_TRY(std::move(done));
  co_return http::json_text_response(200, std::move(out));
}

boost::asio::awaitable<std::expected<ContentQuery, http::Response>> RouteInput<ContentQuery>::read(
    http::Request& request) {
  auto ruleset = http::query_optional_text(request, "ruleset");
  if (!ruleset) co_return std::unexpected(std::move(ruleset).error());
  co_return ContentQuery{std::move(*ruleset)};
}

}  // namespace kestu::server
