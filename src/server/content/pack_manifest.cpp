/*
 * Reads a pack's pack.json, checks it and hands back the manifest or the first refusal met. The
 * order is fixed: parse, id, type, version, the section belonging to the type, then the
 * dependencies' requirements. A file named by the manifest must first pass the path rule as text
 * and only then is looked up on disk.
 */
#include "server/content/pack_manifest.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "platform/try.hpp"
#include "server/content/pack_records.hpp"
#include "server/content/semver.hpp"

namespace kestu::server {

bool is_pack_id(std::string_view id) {
  // Sizes are bytes, which equal characters here because only ASCII passes the test below.
  if (id.empty() || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string invalid_pack_id_text(std::string_view id) {
  return fmt::format("\"{}\" isn't a valid pack id (letters, digits, - and _)", id);
}

namespace {

bool names_file_in(const std::filesystem::path& folder, std::string_view text) {
  auto relative = safe_relative_path(text);
  if (!relative) return false;
  std::error_code error;
  // The error_code overload makes a missing or unreachable file answer false instead of throwing.
  // A folder is not a regular file, so it is refused as well.
  return std::filesystem::is_regular_file(folder / *relative, error);
}

}  // namespace

bool has_unknown_theme_mode(const std::vector<std::string>& modes) {
  // An empty list gives false here, so a caller that needs at least one mode must test for that
  // itself.
  return std::ranges::any_of(modes, [](const std::string& mode) { return mode != "dark" && mode != "light"; });
}

std::optional<std::filesystem::path> safe_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.front() == '\\') return std::nullopt;
  if (text.size() >= 2 && text[1] == ':') return std::nullopt;  // a drive: C:x, C:\x
  bool first = true;
  std::size_t start = 0;
  // The bound is inclusive so that the empty part after a trailing separator is visited too: "a/"
  // gives "a" at 0, then "" at 2, and the loop ends with start at 3.
  while (start <= text.size()) {
    auto end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (part == "." && first) return std::nullopt;
    // System calls end a path at the first NUL, so the file opened would differ from the name
    // checked.
    if (part.find('\0') != std::string_view::npos) return std::nullopt;
    if (!part.empty()) first = false;
    start = end + 1;
  }
  if (first) return std::nullopt;  // only separators
  return std::filesystem::path(text);
}

ApiResult<PackManifest> parse_pack_manifest(std::string_view text) { return TRY(json::read_text<PackManifest>(text)); }

ApiResult<PackManifest> read_pack_manifest(const std::filesystem::path& folder) {
  constexpr std::string_view file_prefix = "pack.json: ";
  auto text = read_text_file(folder / "pack.json");
  if (!text) return std::unexpected(answered_with_status(with_text_prefix(std::move(text).error(), file_prefix), 400));
  // Everything after the read is the pack's content: refused.
  auto refused = [](std::string_view problem) { return std::unexpected(api_error(400, problem)); };
  auto parsed = parse_pack_manifest(*text);
  // Reader messages get the file's name in front; the refusals below go out without it.
  if (!parsed) return std::unexpected(with_text_prefix(std::move(parsed).error(), file_prefix));
  PackManifest manifest = std::move(*parsed);

  if (!is_pack_id(manifest.id)) return refused(invalid_pack_id_text(manifest.id));
  // Past this test the type is theme or adventure, which is what lets the else branch further down
  // assume an adventure.
  if (manifest.type != PackType::theme && manifest.type != PackType::adventure)
    return refused(
        "only theme and adventure packs install here (systems go in the systems directory, compendiums are imported)");
  if (auto version = parse_version(manifest.version); !version)
    return refused(fmt::format("version \"{}\": {}", manifest.version, version.error()));
  if (manifest.type == PackType::theme) {
    if (!manifest.theme) return refused("a theme pack needs \"theme\": {\"css\", \"modes\"}");
    if (!names_file_in(folder, manifest.theme->css))
      return refused(fmt::format("theme stylesheet \"{}\" isn't a file in the pack", manifest.theme->css));
    if (manifest.theme->modes.empty() || has_unknown_theme_mode(manifest.theme->modes))
      return refused("theme modes are \"dark\", \"light\" or both");
  } else {
    if (!manifest.adventure) return refused("an adventure pack needs \"adventure\": {\"documents\", \"system\"}");
    if (!names_file_in(folder, manifest.adventure->documents))
      return refused(fmt::format("adventure documents \"{}\" isn't a file in the pack", manifest.adventure->documents));
  }
  for (const auto& dependency : manifest.dependencies) {
    // Optional dependencies are not skipped: a requirement that is given must parse, even if the
    // pack can do without it.
    if (!dependency.version) continue;
    if (auto requirement = parse_version_requirement(*dependency.version); !requirement)
      return refused(fmt::format("dependency {} \"{}\": {}", dependency.id, *dependency.version, requirement.error()));
  }
  return manifest;
}

}  // namespace kestu::server
