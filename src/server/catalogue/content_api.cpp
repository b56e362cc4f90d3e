/*
 * Merges game systems, content packs and the database's packs into one listing with each entry's
 * unmet needs, and installs, removes and serves packs. An upload is unpacked in a work folder,
 * checked against that listing, moved into place and made visible by a rescan; a removal renames
 * the folder away and then rescans. Two locks are involved: `content.lock` guards short reads of
 * the registry, while `content.changes` is held from the move to the end of the rescan, so that
 * changes happen one at a time. File work runs on the blocking pool.
 */
#include "server/catalogue/content_api.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "platform/open_inside.hpp"
#include "platform/try.hpp"
#include "server/content/dependencies.hpp"
#include "server/content/pack_zip.hpp"
#include "server/content/semver.hpp"
#include "server/content/work_folders.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/db/sqlite.hpp"
#include "server/http/body_text.hpp"
#include "server/http/query.hpp"
#include "server/state/app_state.hpp"
#include "server/systems/pack_rows.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

struct InstallQuery {
  bool replace = false;  // an installed pack (or a leftover folder) of the same id may be replaced
};

}  // namespace

// Specialised outside the unnamed namespace because a specialisation must stand in a namespace
// that encloses its template. It must also come before the route table that uses it.
template <>
struct RouteInput<InstallQuery> {
  static boost::asio::awaitable<std::expected<InstallQuery, http::Response>> read(http::Request& request) {
    // An absent `replace` counts as false; a value that can't be read ends the request with the
    // error response.
    auto replace = http::query_optional_bool(request, "replace");
    if (!replace) co_return std::unexpected(std::move(replace).error());
    co_return InstallQuery{replace->value_or(false)};
  }
};

namespace {

// The answers of this file, in one place.
constexpr std::string_view text_no_installed_pack = "no installed pack with that id";
constexpr std::string_view text_not_found = "not found";
constexpr std::string_view text_installed_pack_not_found = "installed pack not found";

// The registry's two roots, with no packs: the installed one holds the work folders.
ContentRegistry registry_roots(const SharedContentRegistry& content) {
  // Copies the two paths under the lock, so callers can go on using them while a rescan changes
  // the registry.
  std::shared_lock lock(content.lock);
  return ContentRegistry{content.registry.installed_root, content.registry.builtin_root, {}};
}

// The lock covers only the search. Callers use the handle after it is released, when the registry
// may already have changed.
ContentPackHandle lookup(const SharedContentRegistry& content, std::string_view id) {
  std::shared_lock lock(content.lock);
  return find_content_pack(content.registry, id);
}

AvailableVersions available_versions(const std::vector<ContentInfo>& listing) {
  AvailableVersions available;
  // When an id occurs twice the later entry wins, and the listing puts systems first, then content
  // packs, then database packs.
  for (const auto& entry : listing) available[entry.id] = entry.version;
  return available;
}

boost::asio::awaitable<http::Reply> list_content(AppState& state, http::Request&, const Account&) {
  auto listing = co_await list_content_packs(state);
  if (!listing) co_return std::unexpected(std::move(listing).error());
  co_return http::json_text_response(200, content_listing_text(*listing));
}

// Unpacks, finds and checks the pack in `unpack`; answers the folder that holds pack.json.
ApiResult<std::pair<fs::path, PackManifest>> unpack_upload(std::string_view body, const fs::path& installed_root,
                                                           const fs::path& unpack) {
  std::error_code error;
  // On a first install the root may not exist yet, and the work folder lies inside it.
  fs::create_directories(installed_root, error);
  if (error) return std::unexpected(io_error(error));
  auto bytes = std::as_bytes(std::span(body.data(), body.size()));
  TRY(unzip_pack(bytes, unpack));
  fs::path root = TRY(find_pack_root(unpack));
  PackManifest manifest = TRY(read_pack_manifest(root));
  return std::pair{std::move(root), std::move(manifest)};
}

// Everything of an install between the unpacking and the answer's text; the caller removes
// the work folders afterwards, whatever this gives.
boost::asio::awaitable<ApiResult<std::string>> install_upload(AppState& state, std::string_view body, bool replace,
                                                              const fs::path& installed_root, const fs::path& unpack,
                                                              const fs::path& aside) {
  // The lambda borrows this coroutine's variables, which stay alive while it is suspended here.
  auto unpacked = co_await on_blocking_pool([&] { return unpack_upload(body, installed_root, unpack); });
  if (!unpacked) co_return std::unexpected(std::move(unpacked).error());
  const auto& [root, manifest] = *unpacked;

  auto listing = co_await list_content_packs(state);
  if (!listing) co_return std::unexpected(std::move(listing).error());
  auto available = available_versions(*listing);
  available.erase(manifest.id);  // a pack neither meets its own needs nor is measured against itself
  // Checked before anything is moved, so an unmet need leaves the installed packs as they were.
  // All problems go into one 409 answer, separated by commas.
  auto problems = check_pack_dependencies(manifest.dependencies, available);
  if (!problems.empty())
    co_return std::unexpected(api_error(409, fmt::format("{} {}", manifest.title, fmt::join(problems, ", "))));

  {
    // Held from the check for an existing pack to the end of the rescan. Otherwise two uploads of
    // the same id could both find the place free.
    auto changing = co_await state.content.changes.lock();
    const fs::path destination = installed_root / manifest.id;
    auto known = lookup(state.content, manifest.id);
    // A built-in pack of the same id doesn't count as taken. A folder on disk that the registry
    // doesn't know does, which is why the disk is asked as well.
    bool taken = known && known->installed;
    if (!taken) taken = co_await on_blocking_pool([&] {
      std::error_code error;
      return fs::exists(destination, error);
    });
    if (taken && !replace)
      co_return std::unexpected(api_error(409, fmt::format("a pack \"{}\" is already installed", manifest.id)));
    // `taken` can be true here only when the caller asked for a replacement.
    auto moved = co_await on_blocking_pool(
        [&] { return move_pack_into_place(state.content, root, destination, aside, taken, "install"); });
    if (!moved) co_return std::unexpected(std::move(moved).error());
    // Still under the lock, so the next change looks up its id in a registry that knows this pack.
    co_await rescan_content_packs(state.content);
  }
  spdlog::info("installed pack pack={} version={}", manifest.id, manifest.version);

  // The first listing predates the move, so the answer needs a new one, with problems worked out
  // against what is installed now.
  auto after = co_await list_content_packs(state);
  if (!after) co_return std::unexpected(std::move(after).error());
  auto entry = std::ranges::find(*after, manifest.id, &ContentInfo::id);
  if (entry == after->end()) co_return std::unexpected(api_error(500, text_installed_pack_not_found));
  std::string out;
  json::Writer writer{out};
  write_content_info(writer, *entry);
  co_return out;
}

// Both work paths are chosen here and not in `install_upload`, so that one clean-up covers each of
// its early returns.
boost::asio::awaitable<http::Reply> install_content_pack(AppState& state, http::Request& request, const Admin&,
                                                         InstallQuery query) {
  // Read in place: a pack zip may be hundreds of megabytes.
  auto body = co_await http::read_body_text(request);
  if (!body) co_return std::unexpected(std::move(body).error());
  const fs::path installed_root = registry_roots(state.content).installed_root;
  auto unpack = content_work_path(installed_root, "unpack");
  if (!unpack) co_return std::unexpected(std::move(unpack).error());
  auto aside = content_work_path(installed_root, "replaced");
  if (!aside) co_return std::unexpected(std::move(aside).error());

  auto outcome = co_await install_upload(state, *body, query.replace, installed_root, *unpack, *aside);
  // Runs before the outcome is looked at, for failures as well as successes. It is written out
  // because a destructor can't co_await.
  co_await on_blocking_pool([&] {
    remove_work_path(*unpack);
    remove_work_path(*aside);
  });
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return http::json_text_response(200, std::move(*outcome));
}

boost::asio::awaitable<http::Reply> remove_content_pack(AppState& state, http::Request& request, const Admin&) {
  const std::string id(http::capture(request, "id"));
  auto pack = lookup(state.content, id);
  // A built-in pack gets the same 404 as an unknown id: only installed packs can be removed.
  if (!pack || !pack->installed) co_return std::unexpected(api_error(404, text_no_installed_pack));

  auto listing = co_await list_content_packs(state);
  if (!listing) co_return std::unexpected(std::move(listing).error());
  std::vector<std::string> dependents;
  for (const auto& entry : *listing) {
    if (entry.id == id) continue;
    // Only a required dependency blocks the removal. With two such packs titled A and B the answer
    // reads "A, B needs it".
    if (std::ranges::any_of(entry.dependencies, [&](const Dependency& d) { return d.id == id && !d.optional; }))
      dependents.push_back(entry.title);
  }
  if (!dependents.empty()) co_return std::unexpected(api_error(409, fmt::format("{} needs it", fmt::join(dependents, ", "))));

  // Renamed aside first, so no half-deleted pack stays listed; deleted after the rescan.
  auto aside_folder = content_work_path(registry_roots(state.content).installed_root, "removed");
  if (!aside_folder) co_return std::unexpected(std::move(aside_folder).error());
  const fs::path aside = *aside_folder;
  {
    auto changing = co_await state.content.changes.lock();
    auto moved = co_await on_blocking_pool([&] { return state.content.move_folder(pack->folder, aside); });
    // `moved` is an error code here, so true means that the rename failed, the reverse of `moved`
    // in the install.
    if (moved) co_return std::unexpected(io_error(moved));
    co_await rescan_content_packs(state.content);
  }
  spdlog::info("removed pack pack={}", id);
  // Done after the lock is released, so deleting a large pack doesn't hold up other changes.
  co_await on_blocking_pool([&] { remove_work_path(aside); });
  co_return http::empty_response(204);
}

// The file types a theme may hold, by lower-cased extension.
std::optional<std::string_view> theme_file_type(std::string_view extension) {
  // An extension that isn't in this table, such as html, js or svg, is never served.
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"css", "text/css; charset=utf-8"}, {"woff2", "font/woff2"}, {"woff", "font/woff"},   {"ttf", "font/ttf"},
      {"otf", "font/otf"},                {"png", "image/png"},    {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},             {"txt", "text/plain; charset=utf-8"},
  };
  std::string lower(extension);
  // Lower-cases ASCII letters only, whatever the locale: "WOFF2" finds "woff2".
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  for (auto [name, type] : types)
    if (name == lower) return type;
  return std::nullopt;
}

// Needs no sign-in. Each refusal is the same 404, so the answer doesn't tell an unknown pack from
// one that isn't a theme or a file of a type not served.
boost::asio::awaitable<http::Reply> serve_content_file(AppState& state, http::Request& request) {
  auto not_found = [] { return std::unexpected(api_error(404, text_not_found)); };
  auto pack = lookup(state.content, http::capture(request, "id"));
  if (!pack || pack->manifest.type != PackType::theme) co_return not_found();
  const std::string path(http::capture(request, "path"));
  if (path.empty()) co_return not_found();
  auto relative = safe_relative_path(path);
  if (!relative) co_return not_found();
  // Either slash separates folders, so a dot in a folder name is not taken for the start of an
  // extension: "v1.2/readme" has none.
  auto last_separator = path.find_last_of("/\\");
  std::string last = last_separator == std::string::npos ? path : path.substr(last_separator + 1);
  auto dot = last.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".css" is refused, while
  // "theme.min.css" counts as css by its last dot.
  if (dot == std::string::npos || dot == 0) co_return not_found();
  auto type = theme_file_type(std::string_view(last).substr(dot + 1));
  if (!type) co_return not_found();

  fs::path file = pack->folder / *relative;
  // The file stays open from this check until it is sent, so the size and the bytes come from the
  // same file even if the path is replaced meanwhile. The shared pointer lets the response keep it
  // after this function ends.
  auto opened = co_await on_blocking_pool([&]() -> std::shared_ptr<const platform::OpenFile> {
    auto found = platform::open_inside(pack->folder, file);  // a link out of the pack is no file of it
    // A folder can carry a name like "fonts.css", so the type is checked on what was opened.
    if (!found || !found->is_regular()) return nullptr;
    return std::make_shared<const platform::OpenFile>(std::move(*found));
  });
  if (!opened) co_return not_found();
  // Read before `opened` is moved into the response's body.
  const auto size = static_cast<std::uint64_t>(opened->info.st_size);
  http::Response response;
  response.status = 200;
  response.headers.set("Content-Type", std::string(*type));
  // A browser may keep its copy but must ask again before using it, so a replaced theme shows up.
  response.headers.set("Cache-Control", "no-cache");
  http::forbid_type_sniffing(response);
  response.file = http::FileBody{std::move(opened), 0, size, nullptr};
  co_return response;
}

constexpr GatedRoute content_route_table[] = {
    // The listing shares its path, and with it the path's body limit, with the install.
    route<list_content>("GET", "/api/content", Gate::signed_in, Rights::before_input,
                        http::BodyLimit::of(content_pack_body_limit)),
    route<install_content_pack>("POST", "/api/content", Gate::admin, Rights::before_input,
                                http::BodyLimit::of(content_pack_body_limit)),
    route<remove_content_pack>("DELETE", "/api/content/{id}", Gate::admin),
    route<serve_content_file>("GET", "/content/{id}/{*path}", Gate::none),
    // A rest capture is never empty: without this route "/content/{id}/" would fall through
    // to the web client's page.
    route<serve_content_file>("GET", "/content/{id}/", Gate::none),
};

}  // namespace

boost::asio::awaitable<ApiResult<std::vector<ContentInfo>>> list_content_packs(AppState& state) {
  const auto systems = list_game_systems(state.systems);
  std::vector<ContentPackHandle> packs;
  {
    // Released before the database is awaited: a coroutine may resume on another thread, and a
    // shared lock must be unlocked by the thread that took it.
    std::shared_lock lock(state.content.lock);
    packs = content_packs_by_title(state.content.registry);
  }
  auto rows = co_await state.db.run([](Database& db) -> ApiResult<std::vector<PackRow>> {
    return TRY(list_packs(db));
  });
  if (!rows) co_return std::unexpected(std::move(rows).error());
  // Sized once: an entry is large, and regrowing the listing moves every one of them.
  std::vector<ContentInfo> listing;
  listing.reserve(systems.size() + packs.size() + rows->size());
  for (const auto& system : systems) {
    // Systems with `runtime` set are left out, so they can't meet another pack's needs in this
    // listing either.
    if (system->manifest.runtime) continue;
    const Manifest& m = system->manifest;
    listing.push_back(ContentInfo{m.id, PackType::system, m.version, m.title, m.author, m.license, m.description,
                                  m.dependencies, {}, false, std::nullopt, std::nullopt});
  }
  for (const auto& pack : packs) listing.push_back(content_info_of(pack->manifest, pack->installed));
  for (auto& row : *rows) {
    ContentInfo info{row.id, PackType::compendium, "", row.label, "", "", row.source, {}, {}, false, std::nullopt, std::nullopt};
    // A database pack needs its system in any version, so it shows a problem when that system
    // isn't listed. A pack without a system needs nothing.
    if (row.system) info.dependencies.push_back(Dependency{*row.system, std::nullopt, false});
    listing.push_back(std::move(info));
  }
  // Starts only once the listing is complete, because an entry may depend on one that comes after
  // it.
  auto available = available_versions(listing);
  for (auto& entry : listing) {
    entry.problems = check_pack_dependencies(entry.dependencies, available);
    // Added to the dependency problems, not in place of them. An empty version isn't reported.
    if (entry.type != PackType::compendium && !entry.version.empty() && !parse_version(entry.version))
      entry.problems.push_back(fmt::format("version \"{}\" isn't semver", entry.version));
  }
  co_return listing;
}

// An unknown pack and one with problems both give an empty handle, not an error. An error means
// that the listing itself failed, so callers must check for both.
boost::asio::awaitable<ApiResult<ContentPackHandle>> find_usable_pack(AppState& state, std::string_view id) {
  auto pack = lookup(state.content, id);
  if (!pack) co_return ContentPackHandle{};
  auto listing = co_await list_content_packs(state);
  if (!listing) co_return std::unexpected(std::move(listing).error());
  auto entry = std::ranges::find(*listing, pack->manifest.id, &ContentInfo::id);
  // The pack may have been removed between the lookup and the listing, in which case it no longer
  // counts as usable.
  if (entry == listing->end() || !entry->problems.empty()) co_return ContentPackHandle{};
  co_return pack;
}

std::span<const GatedRoute> content_routes() { return content_route_table; }

}  // namespace kestu::server
