/*
 * Answers the admin routes that start a Foundry world import, return a world's kept import report
 * and list the Foundry worlds found under a folder. The import itself is left to
 * run_foundry_import, and the report read here is the file it saved in the world's folder.
 * Handlers pass disk work to the blocking pool and hand failures on as errors with a status.
 */
#include "server/import/import_api.hpp"

#include "assets/meta.hpp"
#include "foundry/report_json.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/library_errors.hpp"
#include "server/core/user_path.hpp"
#include "server/import/compendium_import.hpp"
#include "server/http/query.hpp"
#include "server/state/app_state.hpp"
#include "server/state/world_json.hpp"
#include "server/world/world_db.hpp"
#include "shared/ids.hpp"

// A Foundry world found on disk, as the scan answer lists it.
namespace kestu::json {
// The strings are the keys of the scan answer, so clients see any change to them.
KESTU_JSON_RECORD(kestu::foundry::WorldSummary, "WorldSummary", field("path", &T::path), field("id", &T::id),
                  field("title", &T::title), field("system", &T::system), field("system_version", &T::system_version),
                  field("core_version", &T::core_version));
}  // namespace kestu::json

namespace kestu::server {

namespace {

// A type of its own, so that RouteInput can be specialised to fill it from the query.
struct ScanQuery {
  std::string path;
};

}  // namespace

template <>
struct RouteInput<ScanQuery> {
  static boost::asio::awaitable<std::expected<ScanQuery, http::Response>> read(http::Request& request) {
    auto path = http::query_text(request, "path");
    // A failed read ends here with a ready response, and the handler gets no input to run with.
    if (!path) co_return std::unexpected(std::move(path).error());
    co_return ScanQuery{std::move(*path)};
  }
};

std::string import_outcome_text(const ImportOutcome& outcome) {
  std::string out;
  json::Writer writer{out};
  writer.begin_object();
  writer.key("world");
  write_world_row(writer, outcome.world);
  // No key is written before this call, unlike the other two parts: the report adds its own to the
  // open object.
  foundry::report_json(writer, outcome.report);
  writer.key("packs");
  write_pack_import_result(writer, outcome.packs);
  writer.end_object();
  return out;
}

std::string world_summaries_text(const std::vector<foundry::WorldSummary>& worlds) { return json::to_text(worlds); }

namespace {

boost::asio::awaitable<http::Reply> start_import(AppState& state, http::Request&, const Admin& admin,
                                                 ImportRequest request) {
  auto outcome = co_await run_foundry_import(state, admin.id, std::move(request));
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return http::json_text_response(200, import_outcome_text(*outcome));
}

boost::asio::awaitable<http::Reply> get_import_report(AppState& state, http::Request& request, const Admin&) {
  const std::string id(http::capture(request, "id"));
  // Checked before the path is built, since the id becomes part of a folder name.
  if (!shared::is_valid_id(id)) co_return std::unexpected(api_error(404, no_import_report_text));
  const auto file = world_path(state.data, id) / std::string(import_report_file);
  // Two layers come back: an error when the disk fails, and an empty value when there is no file.
  // Both answer 404, but only the first is logged as a storage failure.
  auto bytes = co_await on_blocking_pool([&] { return assets::read_whole_file(file); });
  // A report the disk fails to give is answered as no report, and logged.
  if (!bytes) {
    const ApiError failed = convert_error(std::type_identity<ApiError>{}, bytes.error());
    co_return std::unexpected(storage_failure(404, no_import_report_text, "reading " + file.string() + ": " + failed.cause));
  }
  if (!*bytes) co_return std::unexpected(api_error(404, no_import_report_text));
  // The server wrote the report: one that is not JSON was spoilt on the disk.
  auto parsed = json::parse(**bytes);
  if (!parsed)
    co_return std::unexpected(storage_failure(500, parsed.error().text(), file.string() + ": " + parsed.error().text()));
  // The parsed value is written out anew, so the answer doesn't depend on how the file was laid
  // out.
  std::string out;
  json::Writer writer{out};
  writer.value(*parsed);
  co_return http::json_text_response(200, std::move(out));
}

boost::asio::awaitable<http::Reply> scan_import_sources(AppState&, http::Request&, const Admin&, ScanQuery query) {
  // Resolving the typed path looks at the disk, so it runs on the pool with the scan.
  auto worlds = co_await on_blocking_pool([&] { return foundry::scan_worlds(resolve_user_path(query.path)); });
  co_return http::json_text_response(200, world_summaries_text(worlds));
}

// The "{id}" in the report's path is the name get_import_report captures; the two have to match.
constexpr GatedRoute import_route_table[] = {
    route<start_import>("POST", "/api/import", Gate::admin, Rights::after_input),
    route<get_import_report>("GET", "/api/worlds/{id}/import-report", Gate::admin),
    route<scan_import_sources>("GET", "/api/import/scan", Gate::admin, Rights::after_input),
};

}  // namespace

// The span points into a constant table that lasts as long as the program, so callers may keep it.
std::span<const GatedRoute> import_routes() { return import_route_table; }

}  // namespace kestu::server
