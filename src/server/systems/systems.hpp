#pragma once
// Game systems: the manifest (`system.json`) and type schema file of a system folder, the
// registry of installed and built systems, and the schema check of actor and item
// documents.
//
// A `GameSystem` never changes once loaded and is shared by handle, so a handle taken
// before the registry replaces or removes the entry stays valid. The registry's lock is
// held only for one map access.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "server/core/api_error.hpp"
#include "server/systems/json_schema.hpp"
#include "server/systems/system_registry.hpp"
#include "shared/document_kind.hpp"

namespace kestu::server {

// ---------------------------------------------------------------------------------------
// Manifest records

// A content pack a system (or another content pack) works with.
struct Dependency {
  std::string id;
  std::optional<std::string> version;  // a version requirement
  bool optional = false;
};

struct Denomination {
  std::string id;
  std::string label;
  double value = 0;    // worth of one coin in a common smallest unit
  bool change = true;  // may be handed out as change
};

struct Currency {
  std::string path;  // dotted path of an actor's coin object
  std::vector<Denomination> denominations;
};

struct Price {
  std::string value;         // dotted path of the amount
  std::string denomination;  // dotted path of the denomination id
};

struct ItemCategory {
  std::string id;
  std::string label;
  std::vector<std::string> types;
  std::optional<std::string> path;
  std::vector<std::string> values;
};

struct Inventory {
  std::vector<std::string> items;
  std::string quantity = "quantity";
  std::optional<std::string> container;
  std::optional<Currency> currency;
  std::optional<Price> price;
  std::vector<ItemCategory> categories;
};

struct LanguageSource {
  std::string path;
  std::optional<std::string> custom;
  std::vector<std::string> comprehend;
};

struct Ruleset {
  std::string id;
  std::string label;
  std::string hint;
  std::map<std::string, json::Value> settings;  // keys in byte order; a repeated key keeps its last value
  std::vector<std::string> packs;               // "*" stands for every pack
};

inline constexpr std::string_view default_module_path = "dist/index.js";
inline constexpr std::string_view default_schema_path = "dist/schema.json";

struct Manifest {
  std::string id;
  std::string title;
  std::string version;
  std::string description;
  std::string license;
  std::string module{default_module_path};
  std::string schema{default_schema_path};
  std::optional<std::string> style;
  std::string author;
  std::vector<Dependency> dependencies;
  std::optional<std::string> theme;
  Inventory inventory;
  std::optional<std::string> initiative_order;  // "initiativeOrder"
  std::optional<LanguageSource> languages;
  std::vector<Ruleset> rulesets;
  std::vector<std::string> takeable;
  bool custom = false;   // in the registry: true exactly for built systems
  bool runtime = false;  // runs other systems; never chosen for a world
};

struct TypeEntry {
  std::string label;
  json::Value schema;
};

struct SchemaFile {
  bool any_type = false;  // "anyType"
  std::map<std::string, TypeEntry> actor;
  std::map<std::string, TypeEntry> item;
};

// Readers of the two files' whole text. Failures are refused (400) with the JSON reader's
// message and its " at line {} column {}" suffix.
ApiResult<Manifest> read_manifest(std::string_view text);
ApiResult<SchemaFile> read_schema_file(std::string_view text);

// The first ruleset with that id, or none.
const Ruleset* find_ruleset(const Manifest& manifest, std::string_view id);

// ---------------------------------------------------------------------------------------
// Loaded systems and the registry

struct TypeInfo {
  std::string id;
  std::string label;
};

enum class SchemaKind : std::uint8_t { actor, item };

struct GameSystem {
  Manifest manifest;
  std::vector<TypeInfo> actor_types;  // sorted by id bytes
  std::vector<TypeInfo> item_types;   // sorted by id bytes
  std::map<std::pair<SchemaKind, std::string>, SchemaValidator, std::less<>> validators;
  bool any_type = false;
};

// Reads every system folder of both roots; never fails (bad folders are skipped with a
// warning). When no folder has the id "generic", the built-in generic system takes it.
SystemRegistry load_game_systems(const std::optional<std::filesystem::path>& installed_root,
                                 const std::optional<std::filesystem::path>& built_root);

// One system folder: `system.json` and the schema file it names, every type compiled.
// The manifest's `custom` is as the file says; the caller sets it. A file that can't be read
// is a storage failure (500); a folder whose content does not read or compile is refused (400).
ApiResult<GameSystem> read_game_system(const std::filesystem::path& folder);

// Compiles one kind's types into `validators`; the kind's types sorted by name, or refused
// (400) with "{type}: {message}" for the first type whose schema does not compile.
ApiResult<std::vector<TypeInfo>> compile_type_schemas(
    std::map<std::pair<SchemaKind, std::string>, SchemaValidator, std::less<>>& validators, SchemaKind kind,
    const std::map<std::string, TypeEntry>& types);

// The whole file as UTF-8 text. A file that can't be read is a storage failure (500) with
// "{path}: {system message}"; one that is not UTF-8 is refused (400).
ApiResult<std::string> read_text_file(const std::filesystem::path& path);

// Takes any actor and item data ("Generic", anyType).
GameSystem fallback_generic_system();

GameSystemHandle find_game_system(const SystemRegistry& registry, std::string_view id);
// Every system (built, runtime and the generic fallback included), by title bytes, stable.
std::vector<GameSystemHandle> list_game_systems(const SystemRegistry& registry);
GameSystemHandle replace_game_system(SystemRegistry& registry, const std::string& id, GameSystem system);
void remove_game_system(SystemRegistry& registry, std::string_view id);

// Whether an actor or item document's data satisfies its type's schema: nothing, or the
// refusal the user sees ("/system/hp: …", or "{title} has no item type \"x\"").
// Documents of other kinds always pass.
std::expected<void, std::string> check_system_schema(const GameSystem& system, shared::DocKind kind,
                                                     const std::optional<std::string>& type,
                                                     const json::Value& data);

}  // namespace kestu::server
