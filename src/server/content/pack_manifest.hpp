#pragma once
// pack.json: the records of a content pack's manifest, its reader with the checks a pack
// must pass before it is offered, and the path rule for the files a manifest names.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/api_error.hpp"
#include "server/systems/systems.hpp"

namespace kestu::server {

enum class PackType : std::uint8_t { system, theme, compendium, adventure };

struct ThemeSpec {
  std::string css;                 // the stylesheet, relative to the pack folder
  std::vector<std::string> modes;  // "dark", "light" or both
};

struct AdventureSpec {
  std::string documents;  // the documents file, relative to the pack folder
  std::string system;     // the game system the adventure was made for
  std::map<std::string, std::uint64_t> counts;
  std::optional<std::uint64_t> created;  // seconds since 1970
  std::optional<std::string> world;
};

struct PackManifest {
  std::string id;
  PackType type = PackType::theme;
  std::string version;
  std::string title;
  std::string author;
  std::string license;
  std::string description;
  std::vector<Dependency> dependencies;
  std::optional<ThemeSpec> theme;
  std::optional<AdventureSpec> adventure;
};

// 1 to 64 ASCII letters, digits, "-" and "_": the ids that may name a pack and its folder
// (content packs, Dungeondraft packs, effect libraries).
bool is_pack_id(std::string_view id);
// The refusal of an id that is not one.
std::string invalid_pack_id_text(std::string_view id);

// True when some mode is neither exactly "dark" nor exactly "light".
bool has_unknown_theme_mode(const std::vector<std::string>& modes);

// The text as a relative path made only of plain names ('/' and '\' both separate), or none
// for an empty text, a root, a drive or share prefix, a ".." anywhere or a leading ".".
std::optional<std::filesystem::path> safe_relative_path(std::string_view text);

// Parses pack.json's text (no checks); refused (400) with the reader's own message.
ApiResult<PackManifest> parse_pack_manifest(std::string_view text);

// Reads and checks <folder>/pack.json; the failure is one line for the user, answered 400: a
// refusal of the pack's content, or a storage failure when the file can't be read.
ApiResult<PackManifest> read_pack_manifest(const std::filesystem::path& folder);

}  // namespace kestu::server
