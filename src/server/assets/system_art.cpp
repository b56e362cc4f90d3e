#include "server/assets/system_art.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "html/tag_scanner.hpp"
#include "server/assets/asset_routes.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/http/client_address.hpp"
#include "server/state/app_state.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view no_such_asset = "no such asset";
// A system update may replace a picture under the same name: browsers ask again each time.
constexpr std::string_view system_art_caching = "private, no-cache";

// The formats an art path may name or leave out, in the order they are tried.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> art_formats{{
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"avif", "image/avif"},
}};

// The path's components below the art folders, or none when it is not made of plain names
// (absolute, a drive prefix such as "C:", a leading "." or any ".."). Both slashes separate;
// empty components and inner "." are dropped.
std::optional<std::vector<std::string_view>> plain_components(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return std::nullopt;
  std::vector<std::string_view> components;
  std::size_t begin = 0;
  for (std::size_t end = 0; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/' && path[end] != '\\') continue;
    std::string_view component = path.substr(begin, end - begin);
    const bool first = begin == 0;
    begin = end + 1;
    if (component == "." && first) return std::nullopt;
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::nullopt;
    const bool drive = first && component.size() >= 2 && component[1] == ':' &&
                       ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
    if (drive) return std::nullopt;
    components.push_back(component);
  }
  return components;
}

// The extension of a file name: after its last dot, unless that dot starts the name.
std::optional<std::string_view> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view extension = name.substr(dot + 1);
  if (!shared::is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

// The first candidate that is a file inside `system_folder`: the path as named when its
// extension is a known format, then each format of the table in order in place of its extension.
ApiResult<http::Response> find_art(const fs::path& system_folder, const fs::path& base) {
  std::vector<std::pair<fs::path, std::string_view>> candidates;
  const std::string name = base.filename().string();
  auto extension = extension_of(name);
  if (extension)
    if (auto mime = system_art_mime(*extension)) candidates.emplace_back(base, *mime);
  const std::string stem = extension ? name.substr(0, name.size() - extension->size() - 1) : name;
  for (const auto& [format, mime] : art_formats)
    candidates.emplace_back(base.parent_path() / (stem + "." + std::string(format)), mime);
  for (const auto& [path, mime] : candidates) {
    // file_response opens the file once: a candidate it can't answer (missing, a folder) is skipped.
    auto answer = file_response(system_folder, path, mime);
    if (!answer) continue;
    answer->headers.set("cache-control", std::string(system_art_caching));
    return answer;
  }
  return std::unexpected(api_error(404, no_such_asset));
}

boost::asio::awaitable<http::Reply> serve_system_asset(AppState& state, http::Request& request, const MemberContext&) {
  auto components = plain_components(http::capture(request, "path"));
  if (!components || components->empty() || !state.systems.installed_root)
    co_return std::unexpected(api_error(404, no_such_asset));
  // The system's folder is not looked up: one that does not exist just has no candidates.
  const fs::path system_folder = *state.systems.installed_root / std::string((*components)[0]);
  fs::path base = system_folder / "art";
  for (std::size_t i = 1; i < components->size(); ++i) base /= std::string((*components)[i]);
  const Principal payer = http::caller(request);
  auto answer = co_await on_blocking_pool(payer, [&] { return find_art(system_folder, base); });
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return std::move(*answer);
}

constexpr GatedRoute system_art_route_table[] = {
    route<serve_system_asset>("GET", "/system-assets/{*path}", Gate::member),
};

}  // namespace

std::optional<std::string_view> system_art_mime(std::string_view extension) {
  for (const auto& [format, mime] : art_formats)
    if (html::equals_ignoring_ascii_case(extension, format)) return mime;
  return std::nullopt;
}

std::span<const GatedRoute> system_art_routes() { return system_art_route_table; }

}  // namespace kestu::server
