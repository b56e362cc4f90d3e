/*
 * Answers the effects requests: it lists libraries and clips, starts an import, deletes a library
 * and serves clip files. File system work goes to the blocking pool through run_blocking or
 * on_blocking_pool while the handler waits suspended. Import and delete look at each other's flag
 * in EffectsState, `running` and `deleting`, under job_mutex. The handlers are bound to their
 * methods, paths and gates in effect_route_table, which effect_routes hands out.
 */
#include "server/effects/effect_routes.hpp"

#include <fmt/format.h>

#include "html/tag_scanner.hpp"
#include "json/record.hpp"
#include "server/assets/asset_routes.hpp"
#include "server/content/pack_manifest.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/url_path.hpp"
#include "server/core/user_path.hpp"
#include "server/ddpacks/pack_record.hpp"
#include "server/ddpacks/packs.hpp"
#include "server/effects/import.hpp"
#include "server/effects/library.hpp"
#include "server/state/app_state.hpp"

namespace kestu::server {

// The body of the import request. It stands outside the unnamed namespace because kestu::json
// names it below.
struct EffectsImportRequest {
  std::string path;
};

}  // namespace kestu::server

namespace kestu::json {
KESTU_JSON_RECORD(kestu::server::EffectsImportRequest, "ImportRequest", required("path", &T::path));
}  // namespace kestu::json

namespace kestu::server {

namespace {

namespace fs = std::filesystem;

// The texts of these routes.
constexpr std::string_view not_found = "not found";
constexpr std::string_view no_such_library = "no such library";
constexpr std::string_view import_is_running = "not while an import is running";
constexpr std::string_view clip_type = "video/webm";

boost::asio::awaitable<ApiResult<std::vector<Library>>> load_libraries(AppState& state) {
  // The job and the path it reads stay in this frame until the job is done.
  const fs::path data = state.data;
  // A coroutine lambda's captures live in the closure and not in the coroutine, so `job` has to be
  // a named local that outlasts the co_await.
  auto job = [&data]() -> boost::asio::awaitable<std::vector<Library>> { co_return load_effect_libraries(data); };
  co_return co_await run_blocking(job());
}

boost::asio::awaitable<http::Reply> list_effect_libraries(AppState& state, http::Request&, const Admin&) {
  auto libraries = co_await load_libraries(state);
  if (!libraries) co_return std::unexpected(std::move(libraries).error());
  json::Value list = json::Value::array();
  for (const Library& library : *libraries) {
    json::Value summary = json::Value::object();
    summary["id"] = library.id;
    summary["title"] = library.title;
    summary["version"] = library.version;
    summary["bytes"] = library.bytes;
    summary["clips"] = static_cast<std::uint64_t>(library.clips.size());
    list.push_back(std::move(summary));
  }
  json::Value answer = json::Value::object();
  answer["libraries"] = std::move(list);
  // Copied after the libraries are loaded, so the progress shown is at least as new as the list.
  answer["import"] = write_effects_job(copy_effects_job(effects_state(state)));
  co_return http::json_response(200, answer);
}

// The members in their fixed order, `ft` between `height` and `url` when the clip has one.
void write_clip_view(const Library& library, const Clip& clip, std::string& out) {
  fmt::format_to(std::back_inserter(out), "{{\"name\":{},\"file\":{},\"category\":{},\"width\":{},\"height\":{}",
                 json::to_text(clip.name), json::to_text(clip.file), json::to_text(clip.category), clip.width,
                 clip.height);
  if (clip.ft) fmt::format_to(std::back_inserter(out), ",\"ft\":{}", *clip.ft);
  fmt::format_to(std::back_inserter(out), ",\"url\":{}}}", json::to_text(effect_file_url(library.id, clip.file)));
}

boost::asio::awaitable<http::Reply> list_effect_clips(AppState& state, http::Request&, const MemberContext&) {
  auto libraries = co_await load_libraries(state);
  if (!libraries) co_return std::unexpected(std::move(libraries).error());
  co_return http::json_text_response(200, write_effect_clips(*libraries));
}

boost::asio::awaitable<http::Reply> start_effects_import(AppState& state, http::Request&, const Admin&,
                                                         EffectsImportRequest body) {
  const std::string& typed = body.path;
  auto folder = co_await on_blocking_pool([&]() -> ApiResult<fs::path> {
    fs::path resolved = resolve_user_path(typed);
    std::error_code error;
    // A zero byte would end the path early for the system, which would then judge only the part
    // before it. With the error argument is_directory returns false instead of throwing.
    if (typed.find('\0') != std::string::npos || !fs::is_directory(resolved, error))
      return std::unexpected(api_error(400, fmt::format("{} is not a folder on the server", typed)));
    return resolved;
  });
  if (!folder) co_return std::unexpected(std::move(folder).error());
  // Claimed only after the folder is known to exist, since a claim wipes the last import's record.
  if (auto claimed = claim_effects_import(effects_state(state)); !claimed) co_return std::unexpected(claimed.error());
  // Every way out from here returns the job to idle unless the thread took it over.
  EffectsClaim claim(effects_state(state));
  // On success this releases `claim`; on failure it leaves a text there, which the destructor puts
  // into the job's error.
  auto started = start_effects_import_thread(state.shared_from_this(), std::move(*folder), claim);
  if (!started) co_return std::unexpected(started.error());
  // 202, as the copying has only begun; GET /api/effects tells how it goes.
  co_return http::empty_response(202);
}

boost::asio::awaitable<http::Reply> delete_effect_library(AppState& state, http::Request& request, const Admin&) {
  std::string id(http::capture(request, "id"));
  // Tested before the id becomes part of a path that is removed with all its contents.
  if (!is_pack_id(id)) co_return std::unexpected(api_error(404, no_such_library));
  {
    // The block ends the lock before the co_await, as a std::mutex must be unlocked by the thread
    // that locked it and a coroutine may resume on another.
    std::lock_guard lock(effects_state(state).job_mutex);
    if (effects_state(state).job.running) co_return std::unexpected(api_error(409, import_is_running));
    effects_state(state).deleting = true;
  }
  const fs::path folder = state.data / "effects" / id;
  auto removed = co_await on_blocking_pool([&]() -> ApiResult<void> {
    std::error_code error;
    // A folder without index.json counts as no library and is left alone.
    if (!fs::is_regular_file(folder / "index.json", error)) return std::unexpected(api_error(404, no_such_library));
    fs::remove_all(folder, error);
    if (error) return std::unexpected(io_error(error));
    return {};
  });
  {
    // Lowered before the result is looked at, so a failed removal doesn't block later imports.
    std::lock_guard lock(effects_state(state).job_mutex);
    effects_state(state).deleting = false;
  }
  if (!removed) co_return std::unexpected(std::move(removed).error());
  co_return http::empty_response(204);
}

boost::asio::awaitable<http::Reply> serve_effect_file(AppState& state, http::Request& request, const MemberContext&) {
  std::string id(http::capture(request, "lib"));
  std::string path(http::capture(request, "path"));
  if (!is_pack_id(id) || !is_servable_path(path) || !html::ascii_lowercase(path).ends_with(".webm"))
    co_return std::unexpected(api_error(404, not_found));
  // A re-import replaces a clip under the same URL: browsers revalidate by size and time.
  FileCaching caching{.revalidate = true, .if_none_match = {}};
  if (auto tag = request.headers.get("if-none-match")) caching.if_none_match.emplace(*tag);
  std::optional<std::string> range;
  if (auto text = range_text(request)) range.emplace(*text);
  const fs::path library = state.data / "effects" / id;
  auto answer =
      co_await on_blocking_pool([&] { return serve_file_range(library, library / path, clip_type, range, caching); });
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return std::move(*answer);
}

constexpr GatedRoute effect_route_table[] = {
    route<list_effect_libraries>("GET", "/api/effects", Gate::admin),
    route<start_effects_import>("POST", "/api/effects/import", Gate::admin, Rights::after_input),
    route<list_effect_clips>("GET", "/api/effects/clips", Gate::member),
    route<delete_effect_library>("DELETE", "/api/effects/{id}", Gate::admin),
    route<serve_effect_file>("GET", "/effects/{lib}/{*path}", Gate::member),
};

}  // namespace

// The span points at a constexpr array of static storage, so it stays valid as long as the program
// runs.
std::span<const GatedRoute> effect_routes() { return effect_route_table; }

std::string write_effect_clips(const std::vector<Library>& libraries) {
  std::string out = "[";
  for (const Library& library : libraries)
    for (const Clip& clip : library.clips) {
      // Longer than "[" means a clip is already there, even if it came from an earlier library. No
      // clips at all give "[]".
      if (out.size() > 1) out += ',';
      write_clip_view(library, clip, out);
    }
  out += ']';
  return out;
}

// The id jb2a and the file "fire/Bolt 01.webm" give "/effects/jb2a/fire/Bolt%2001.webm"; the id
// goes in unencoded.
std::string effect_file_url(std::string_view id, std::string_view file) {
  return fmt::format("/effects/{}/{}", id, encode_path_segments(file));
}

}  // namespace kestu::server
