/*
 * Lists the Foundry packages found under a path on the server's disk and imports their compendiums
 * as the server's own packs, through two admin routes. An import passes from its route to
 * run_pack_import, which takes the import guard, reads the manifest and looks up the target world,
 * and then to import_foundry_compendium, which converts and publishes one pack after another. Disk
 * and database work runs on the blocking pool, and the JSON answer is written once it is done.
 */
#include "server/import/compendium_import.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "foundry/report_json.hpp"
#include "foundry/world.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/library_errors.hpp"
#include "server/core/named_logger.hpp"
#include "server/core/user_path.hpp"
#include "server/db/server_db.hpp"
#include "server/http/query.hpp"
#include "server/import/import_services.hpp"
#include "server/packs/pack_file.hpp"
#include "server/packs/pack_writers.hpp"
#include "server/packs/packs_api.hpp"
#include "server/state/app_state.hpp"
#include "server/systems/pack_rows.hpp"
#include "shared/unicode.hpp"

// A Foundry package found on disk with its compendiums, as the source scan lists it.
namespace kestu::json {

template <>
struct Custom<foundry::PackageKind> {
  static void write(Writer& writer, foundry::PackageKind kind) { writer.string(foundry::package_kind_name(kind)); }
};

// The quoted names are the keys of the scan route's answer, so renaming one changes what clients
// read.
KESTU_JSON_RECORD(foundry::ScannedPack, "ScannedPack", field("name", &T::name), field("label", &T::label),
                  field("doc_type", &T::doc_type), field("group", &T::group));
KESTU_JSON_RECORD(foundry::PackageSummary, "PackageSummary", field("path", &T::path), field("kind", &T::kind),
                  field("id", &T::id), field("title", &T::title), field("version", &T::version),
                  field("system", &T::system), field("packs", &T::packs));

}  // namespace kestu::json

namespace kestu::server {

namespace {

// Where the packs came from, as the pack list shows it.
std::string source_text(const foundry::FoundryManifest& manifest) {
  const std::string title = foundry::string_member(manifest.json, "title").value_or("");
  if (manifest.kind == foundry::PackageKind::world) return "world \u201c" + title + "\u201d";
  const std::string version = foundry::string_member(manifest.json, "version").value_or("");
  // A missing title or version counts as empty, and the trim removes the space this leaves:
  // "Beasts" without a version gives "Beasts ", then "Beasts".
  return std::string(shared::trim_white_space(title + " " + version));
}

// A system's packs belong to that system, so the package id is the answer. A module's pack has
// only what it declares, possibly nothing. A world's pack may declare its own and otherwise takes
// the system of the world it is imported for.
std::optional<std::string> pack_system(const foundry::FoundryManifest& manifest, const foundry::ManifestPack& pack,
                                       const std::string& package_id, const std::optional<WorldRow>& world) {
  switch (manifest.kind) {
    case foundry::PackageKind::system:
      return package_id;
    case foundry::PackageKind::module:
      return pack.system;
    case foundry::PackageKind::world:
      if (pack.system) return pack.system;
      if (world) return world->system;
      return std::nullopt;
  }
  return std::nullopt;
}

// Players may browse a compendium unless Foundry hides it from them.
bool open_to_players(const foundry::ManifestPack& pack) {
  // No stated ownership means open. The comparison is exact, so any value but these two, such as
  // "OBSERVER", opens the pack as well.
  return !pack.player_ownership || (*pack.player_ownership != "NONE" && *pack.player_ownership != "LIMITED");
}

struct SourcesQuery {
  std::string path;
};

}  // namespace

// An explicit specialization has to be declared before its first use, so it stays above the route
// table.
template <>
struct RouteInput<SourcesQuery> {
  static boost::asio::awaitable<std::expected<SourcesQuery, http::Response>> read(http::Request& request) {
    auto path = http::query_text(request, "path");
    if (!path) co_return std::unexpected(std::move(path).error());
    co_return SourcesQuery{std::move(*path)};
  }
};

// Without `names` every pack is imported; an empty list imports none, and a name the package lacks
// is passed over without an error.
ApiResult<std::vector<ImportedPack>> import_foundry_compendium(AppState& state,
                                                               const foundry::FoundryManifest& manifest,
                                                               const std::optional<std::vector<std::string>>& names,
                                                               const std::optional<WorldRow>& world) {
  const std::string package_id = foundry::manifest_id(manifest).value_or("");
  const std::string source = source_text(manifest);
  // A world given along with a module or system changes neither the id nor the row: only a world
  // package's packs are tied to it.
  const bool for_world = manifest.kind == foundry::PackageKind::world && world;
  std::vector<ImportedPack> result;
  ServerAssetSink sink{state.assets};
  for (const foundry::ManifestPack& pack : foundry::package_packs(manifest)) {
    if (names && std::find(names->begin(), names->end(), pack.name) == names->end()) continue;
    PackRow row;
    // The pack "npcs" gets its id from "world", the world's id and "npcs" when imported for a
    // world, and from the package id and "npcs" otherwise, so two target worlds give different
    // parts.
    row.id = for_world ? make_pack_id({"world", world->id, pack.name}) : make_pack_id({package_id, pack.name});
    // A failure here or in publishing ends the whole import with its error; the packs before it
    // have been published by then.
    foundry::WorldImport converted = TRY(foundry::convert_documents(manifest, pack, sink));
    attach_tile_info(state.assets, converted.documents);
    row.label = pack.label;
    row.kind = pack.doc_type;
    row.system = pack_system(manifest, pack, package_id, world);
    if (for_world) row.world_id = world->id;
    row.source = source;
    row.grp = pack.group;
    row.players = open_to_players(pack);
    row.imported = unix_now();
    // The row is moved away here, so what follows reads `published`, which also has the entry
    // count.
    PackRow published = TRY(publish_pack(state, std::move(row), converted.documents));
    named_logger("kestu_server::packs", "kestu_server")
        ->info("imported compendium pack={} entries={}", json::log_text(published.id), published.entries);
    foundry::finish_report(converted.report);
    result.push_back(ImportedPack{std::move(published), std::move(converted.report)});
  }
  return result;
}

ApiResult<std::vector<ImportedPack>> run_pack_import(AppState& state, const PackImportRequest& request) {
  // The guard lives until the function returns, so it spans the whole import; a second request
  // meanwhile gets 409 instead of waiting.
  ImportGuard guard(state.import_running);
  if (!guard.held) return std::unexpected(api_error(409, import_running_text));
  foundry::FoundryManifest manifest = TRY(foundry::detect_foundry_package(resolve_user_path(request.path)));
  if (manifest.kind == foundry::PackageKind::world && !request.world)
    return std::unexpected(api_error(400, world_packs_need_world_text));
  std::optional<WorldRow> world;
  if (request.world) {
    // The lambda limits the hold on the database to the lookup, so it is released before the long
    // conversion starts.
    auto found = TRY([&] {
      auto db = state.db.hold();
      return world_by_id(db.connection, *request.world);
    }());
    world = TRY(world_or_404(std::move(found)));
  }
  return import_foundry_compendium(state, manifest, request.packs, world);
}

void write_pack_import_result(json::Writer& writer, const std::vector<ImportedPack>& packs) {
  writer.begin_array();
  for (const auto& pack : packs) {
    writer.begin_object();
    writer.key("pack");
    write_pack_row(writer, pack.pack);
    // No key is written for the report here: report_json adds its own members to the open object,
    // beside "pack".
    foundry::report_json(writer, pack.report);
    writer.end_object();
  }
  writer.end_array();
}

std::string source_packages_text(const std::vector<foundry::PackageSummary>& packages) {
  return json::to_text(packages);
}

namespace {

boost::asio::awaitable<http::Reply> scan_pack_sources(AppState&, http::Request&, const Admin&, SourcesQuery query) {
  // Resolving the typed path looks at the disk, so it runs on the pool with the scan.
  auto packages = co_await on_blocking_pool([&] { return foundry::scan_packages(resolve_user_path(query.path)); });
  co_return http::json_text_response(200, source_packages_text(packages));
}

boost::asio::awaitable<http::Reply> start_pack_import(AppState& state, http::Request&, const Admin&,
                                                      PackImportRequest request) {
  // The lambda may capture by reference because the coroutine's frame keeps `request` alive while
  // it waits for the pool.
  auto imported = co_await on_blocking_pool([&] { return run_pack_import(state, request); });
  if (!imported) co_return std::unexpected(std::move(imported).error());
  std::string out;
  json::Writer writer{out};
  write_pack_import_result(writer, *imported);
  co_return http::json_text_response(200, std::move(out));
}

constexpr GatedRoute compendium_import_route_table[] = {
    route<scan_pack_sources>("GET", "/api/packs/sources", Gate::admin, Rights::after_input),
    route<start_pack_import>("POST", "/api/packs/import", Gate::admin, Rights::after_input),
};

}  // namespace

// The span stays valid after the return, since the table has static storage.
std::span<const GatedRoute> compendium_import_routes() { return compendium_import_route_table; }

}  // namespace kestu::server
