/*
 * Loads game systems from folders on disk and keeps them in a registry that threads can read and
 * change together. Loading reads system.json, then the schema file it names, compiles each actor
 * and item type, and files the system under its manifest's id. Installed folders come first, built
 * ones second, and the generic system last if its id is still free. Loading takes no lock because
 * the registry is still local to it; the later lookups and changes do. Checking a document needs
 * only the system itself.
 */
#include "server/systems/systems.hpp"
#include "server/systems/dependency_record.hpp"
#include "server/systems/manifest_records.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "json/json.hpp"
#include "platform/files.hpp"
#include "platform/try.hpp"
#include "server/core/api_error.hpp"
#include "server/core/named_logger.hpp"
#include "shared/unicode.hpp"

// How the two files are read: members by name (or as an array in this order), unknown
// members skipped, optional members accepting null.

template <>
struct kestu::json::Record<kestu::server::TypeEntry> {
  using T = kestu::server::TypeEntry;
  static constexpr std::string_view name = "TypeEntry";
  static constexpr auto fields = std::make_tuple(json::required("label", &T::label), json::required("schema", &T::schema));
};

template <>
struct kestu::json::Record<kestu::server::SchemaFile> {
  using T = kestu::server::SchemaFile;
  static constexpr std::string_view name = "SchemaFile";
  static constexpr auto fields = std::make_tuple(json::field("anyType", &T::any_type), json::field("actor", &T::actor),
                                                 json::field("item", &T::item));
};

namespace kestu::server {

namespace {

std::string_view kind_word(SchemaKind kind) { return kind == SchemaKind::actor ? "actor" : "item"; }

// Titles compare by their UTF-8 bytes (upper case before lower case, no locale).
bool title_before(const GameSystemHandle& a, const GameSystemHandle& b) {
  return a->manifest.title < b->manifest.title;
}

// Adds the systems found directly under one root. It does not lock, so the caller must be the only
// user of the map.
void load_systems_dir(std::map<std::string, GameSystemHandle>& systems, const std::filesystem::path& root,
                      bool built) {
  std::error_code error;
  std::filesystem::directory_iterator entries(root, error);
  // A root that is missing or cannot be opened simply adds no systems.
  if (error) return;
  // Construction and increment both use the error_code forms, so a disk failure ends the walk
  // instead of throwing; systems loaded by then are kept.
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::filesystem::path folder = it->path();
    std::error_code status_error;
    (void)std::filesystem::status(folder / "system.json", status_error);
    // An entry whose system.json gives an error here is passed over silently, while one that is
    // found but does not load is logged below.
    if (status_error) continue;
    auto system = read_game_system(folder);
    if (!system) {
      // Whatever failed, a file the disk did not give included, the folder is skipped with a
      // warning: no request was answered, so the line tells no answer.
      named_logger("kestu_server::systems", "kestu_server")
          ->warn("skipping game system {}: {}", json::log_text(folder.string()), json::log_text(system.error().message));
      continue;
    }
    const std::string id = system->manifest.id;
    // Works only because the installed root is loaded first: if both roots have a system "x", the
    // installed one is already in the map and stays.
    if (built && systems.contains(id)) {
      named_logger("kestu_server::systems", "kestu_server")
          ->warn("skipping built system {}: an installed system has its id", json::log_text(id));
      continue;
    }
    // Overrides whatever the file said, and must happen here, since the system is const once it is
    // behind its handle.
    system->manifest.custom = built;
    named_logger("kestu_server::systems", "kestu_server")->info("loaded game system system={}", json::log_text(id));
    systems[id] = std::make_shared<const GameSystem>(std::move(*system));
  }
}

}  // namespace

ApiResult<Manifest> read_manifest(std::string_view text) { return TRY(json::read_text<Manifest>(text)); }

ApiResult<SchemaFile> read_schema_file(std::string_view text) { return TRY(json::read_text<SchemaFile>(text)); }

// The pointer leads into the manifest's own vector, so it is good only while that manifest lives
// and its rulesets are unchanged.
const Ruleset* find_ruleset(const Manifest& manifest, std::string_view id) {
  for (const auto& ruleset : manifest.rulesets)
    if (ruleset.id == id) return &ruleset;
  return nullptr;
}

ApiResult<std::string> read_text_file(const std::filesystem::path& path) {
  auto read = platform::read_file(path);
  if (!read)
    return std::unexpected(
        with_text_prefix(with_context(io_error(read.error()), "reading " + path.string()), path.string() + ": "));
  std::string text = std::move(*read);
  if (!shared::is_valid_utf8(text))
    return std::unexpected(api_error(400, fmt::format("{}: stream did not contain valid UTF-8", path.string())));
  return text;
}

ApiResult<std::vector<TypeInfo>> compile_type_schemas(
    std::map<std::pair<SchemaKind, std::string>, SchemaValidator, std::less<>>& validators, SchemaKind kind,
    const std::map<std::string, TypeEntry>& types) {
  std::vector<TypeInfo> infos;
  infos.reserve(types.size());
  for (const auto& [name, entry] : types) {
    auto validator = compile_json_schema(entry.schema);
    if (!validator) return std::unexpected(api_error(400, fmt::format("{}: {}", name, validator.error())));
    // The kind is part of the key, so an actor type and an item type may share a name. When a
    // later type fails, the validators added before it stay in the map, and the caller has to
    // discard it.
    validators.insert_or_assign(std::pair{kind, name}, std::move(*validator));
    infos.push_back(TypeInfo{name, entry.label});
  }
  std::stable_sort(infos.begin(), infos.end(), [](const TypeInfo& a, const TypeInfo& b) { return a.id < b.id; });
  return infos;
}

ApiResult<GameSystem> read_game_system(const std::filesystem::path& folder) {
  std::string manifest_text = TRY(read_text_file(folder / "system.json"));
  GameSystem system;
  // The manifest has to be read first, because it names the schema file.
  system.manifest = TRY(read_manifest(manifest_text));
  std::string schema_text = TRY(read_text_file(folder / system.manifest.schema));
  // Not wrapped in TRY, so that the schema file's name can be put before the message.
  auto schema_file = read_schema_file(schema_text);
  if (!schema_file)
    return std::unexpected(with_text_prefix(std::move(schema_file).error(), system.manifest.schema + ": "));
  // Both calls fill the same validator map. If either fails, the half-filled system is local and
  // goes away with the return.
  system.actor_types = TRY(compile_type_schemas(system.validators, SchemaKind::actor, schema_file->actor));
  system.item_types = TRY(compile_type_schemas(system.validators, SchemaKind::item, schema_file->item));
  system.any_type = schema_file->any_type;
  return system;
}

GameSystem fallback_generic_system() {
  GameSystem system;
  system.manifest.id = "generic";
  system.manifest.title = "Generic";
  system.manifest.description = "Any data";
  system.manifest.license = "MIT";
  // There are no types here, so check_system_schema finds no validator and this flag alone lets
  // the data through.
  system.any_type = true;
  return system;
}

SystemRegistry load_game_systems(const std::optional<std::filesystem::path>& installed_root,
                                 const std::optional<std::filesystem::path>& built_root) {
  SystemRegistry registry;
  registry.installed_root = installed_root;
  registry.built_root = built_root;
  if (installed_root) load_systems_dir(registry.systems, *installed_root, false);
  if (built_root) load_systems_dir(registry.systems, *built_root, true);
  // Asked after both roots, so that a folder with the id "generic" takes the place of the built-in
  // one.
  if (!registry.systems.contains("generic"))
    registry.systems.emplace("generic", std::make_shared<const GameSystem>(fallback_generic_system()));
  return registry;
}

GameSystemHandle find_game_system(const SystemRegistry& registry, std::string_view id) {
  std::shared_lock hold(*registry.lock);
  auto found = registry.systems.find(std::string(id));
  if (found == registry.systems.end()) return nullptr;
  // The handle is copied while the lock is still held, so the system stays alive even if another
  // thread removes it right after.
  return found->second;
}

std::vector<GameSystemHandle> list_game_systems(const SystemRegistry& registry) {
  std::vector<GameSystemHandle> handles;
  {
    // The lock covers only the copying of handles; the sort below works on the local list.
    std::shared_lock hold(*registry.lock);
    handles.reserve(registry.systems.size());
    for (const auto& [id, system] : registry.systems) handles.push_back(system);
  }
  // Handles arrive in id order from the map, and the stable sort keeps that order among equal
  // titles.
  std::stable_sort(handles.begin(), handles.end(), title_before);
  return handles;
}

GameSystemHandle replace_game_system(SystemRegistry& registry, const std::string& id, GameSystem system) {
  // Made before locking, so readers wait only for the map change. Those who hold the old handle go
  // on using the old system.
  auto handle = std::make_shared<const GameSystem>(std::move(system));
  std::unique_lock hold(*registry.lock);
  registry.systems.insert_or_assign(id, handle);
  return handle;
}

void remove_game_system(SystemRegistry& registry, std::string_view id) {
  std::unique_lock hold(*registry.lock);
  // An id that is not registered is no error; nothing is erased.
  registry.systems.erase(std::string(id));
}

std::expected<void, std::string> check_system_schema(const GameSystem& system, shared::DocKind kind,
                                                     const std::optional<std::string>& type,
                                                     const json::Value& data) {
  SchemaKind schema_kind;
  if (kind == shared::DocKind::actor)
    schema_kind = SchemaKind::actor;
  else if (kind == shared::DocKind::item)
    schema_kind = SchemaKind::item;
  else
    return {};
  // A document without a type is looked up under the empty name, like any other type.
  const std::string type_name = type.value_or(std::string());
  auto validator = system.validators.find(std::pair{schema_kind, type_name});
  if (validator != system.validators.end()) {
    if (auto error = first_schema_error(*validator->second, data)) return std::unexpected(std::move(*error));
    return {};
  }
  // Reached only when the type has no validator. With any_type set, data of a known type "weapon"
  // is still held to its schema, while an unknown type "x" passes.
  if (system.any_type) return {};
  return std::unexpected(
      fmt::format("{} has no {} type \"{}\"", system.manifest.title, kind_word(schema_kind), type_name));
}

}  // namespace kestu::server
