/*
 * Builds game systems from JSON definitions and serves the admin routes that list, read, import,
 * update, extend and delete them. A save writes the system's folder, reads it back, swaps it into
 * the registry, stores its packs and hands the new system to the live world if that world plays
 * it. File and pack work runs on the blocking pool, world lists come through the server database,
 * and the live world is touched only on its own thread. The routes that change a system hold one
 * async lock throughout, and save_while_locked relies on its caller holding it.
 */
#include "server/custom_systems/custom_systems.hpp"

#include <map>
#include <system_error>

#include <fmt/format.h>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/db/server_db.hpp"
#include "server/http/handler.hpp"
#include "server/session/session_table.hpp"
#include "server/settings/config.hpp"
#include "server/state/world_thread.hpp"
#include "shared/unicode.hpp"

// A custom system as the list shows it: its manifest's texts and the worlds playing it.
template <>
struct kestu::json::Record<kestu::server::CustomSystemEntry> {
  using T = kestu::server::CustomSystemEntry;
  static constexpr std::string_view name = "CustomSystemEntry";
  static constexpr auto fields =
      std::make_tuple(json::field("id", &T::id), json::field("title", &T::title), json::field("version", &T::version),
                      json::field("author", &T::author), json::field("description", &T::description),
                      json::field("worlds", &T::worlds));
};

namespace kestu::server {

namespace {

namespace fs = std::filesystem;

// What the routes and the build answer, in one place.
constexpr std::string_view installed_id = "\"{}\" is the id of an installed system ({}): choose another";
constexpr std::string_view no_built_root = "this server keeps no built systems";
constexpr std::string_view no_such_system = "no such built system";
constexpr std::string_view too_large = "the definition takes {} bytes, more than the {} a system may keep";
constexpr std::string_view unreadable = "the definition could not be read back once stored: {}";
// The second placeholder is the verb's ending: one title gives "A still uses", two give "A, B
// still use".
constexpr std::string_view still_used = "{} still use{} this system: change their system first (Setup → Manage)";
constexpr std::string_view id_changed = "a system's id can't change: export it and import it under a new id instead";
constexpr std::string_view nothing_to_add = "nothing to add";
// The kind arrives in lower case and gets its plural here, so Actor reads "that pack holds
// actors".
constexpr std::string_view pack_holds = "that pack holds {}s";

// The import path is relative to the module's own place, dist/index.js in the system's folder. It
// climbs two levels to reach the folder named custom beside that system.
constexpr std::string_view module_header =
    "// Written by Kestu's Divide Zoravuz (ADR 0066): edit this system in Setup → Game systems.\n"
    "import { customSystem } from \"../../custom/dist/index.js\";\n";

// Held by every change of a built system from reading its definition to swapping the registry
// entry, so no two changes interleave their reads and writes. Changes are rare admin work: one
// lock for all systems is enough.
boost::asio::awaitable<AsyncMutex::Guard> lock_system_changes() {
  // A function-local static, so every caller shares one mutex. The lock lasts as long as the
  // returned guard lives.
  static AsyncMutex changes;
  co_return co_await changes.lock();
}

// The definition knows its packs by bare names; outside it they carry the system's id, as in
// "mysys.swords" for the pack swords of mysys. Ruleset settings are prefixed the same way.
std::string pack_id(const Def& def, std::string_view name) { return def.id + "." + std::string(name); }

// Works for any type name, not only text: "number" gives {"type":"number"}.
json::Value text_schema(std::string_view type) {
  json::Value schema = json::Value::object();
  schema["type"] = std::string(type);
  return schema;
}

// A resource becomes an object with a numeric value and max. A kind that is not listed here falls
// through to a string.
json::Value field_schema(std::string_view kind) {
  if (kind == "resource") {
    json::Value schema = text_schema("object");
    schema["properties"]["value"] = text_schema("number");
    schema["properties"]["max"] = text_schema("number");
    return schema;
  }
  if (kind == "checkbox") return text_schema("boolean");
  if (kind == "number") return text_schema("number");
  return text_schema("string");
}

// The definition as the module embeds it: without its packs, which go to the compendium.
json::Value without_packs(const json::Value& definition) {
  // Works on a copy, because the caller's definition keeps its packs.
  json::Value copy = definition;
  if (copy.is_object()) copy.erase("packs");
  // A definition may also be an array, with its packs at index 10. Erasing from the end keeps
  // elements 0 to 9 in place: an array of 12 loses index 11, then 10, and one of 10 or fewer is
  // left whole.
  constexpr std::size_t packs_position = 10;
  if (copy.is_array())
    while (copy.size() > packs_position) copy.erase(copy.size() - 1);
  return copy;
}

// The stored definition must read back as every later request and start-up read it.
ApiResult<void> check_readable(const std::string& text) {
  // The limit applies to the indented text that goes to disk, which can be longer than the text
  // that was sent.
  if (text.size() > max_definition_bytes)
    return std::unexpected(api_error(400, fmt::format(fmt::runtime(too_large), text.size(), max_definition_bytes)));
  if (auto back = json::parse(text); !back)
    return std::unexpected(api_error(400, fmt::format(fmt::runtime(unreadable), back.error().text())));
  return {};
}

// A build's or a removal's failure as the routes answer it: `status` and the text with its first
// letter in upper case, whatever the failure's kind; the kind still sets a storage failure apart
// in the log.
ApiError answered_as(std::uint16_t status, ApiError error) {
  error.status = status;
  error.message = shared::upper_first(error.message);
  return error;
}

// The parsed definition travels with the handle because the packs' contents are still to be
// stored, and the manifest lists only pack ids.
struct BuiltSystem {
  GameSystemHandle system;
  Def def;
};

// A definition that is refused (its content, its id, a server without built systems) is a
// refusal; a folder or file that can't be made is a storage failure with the same text.
ApiResult<BuiltSystem> build_system_folder(SystemRegistry& registry, const json::Value& definition) {
  // Parsing comes first, since everything below needs a definition that holds together and its id.
  Def def = TRY(parse_system_definition(definition));
  // Only a system that is not custom blocks the id. A custom one with the same id is what an
  // update replaces.
  if (auto existing = find_game_system(registry, def.id); existing && !existing->manifest.custom)
    return std::unexpected(api_error(400, fmt::format(fmt::runtime(installed_id), def.id, existing->manifest.title)));
  if (!registry.built_root) return std::unexpected(api_error(400, no_built_root));
  const std::string definition_text = json::write_pretty(definition);
  // Checked before the folder is made, so a refused definition leaves nothing on disk.
  TRY(check_readable(definition_text));
  const fs::path folder = *registry.built_root / def.id;
  std::error_code error;
  // An existing folder is no error, which lets a repeated save write into the same place.
  fs::create_directories(folder / "dist", error);
  if (error) return std::unexpected(with_context(io_error(error), "creating " + (folder / "dist").string()));
  // definition.json keeps the whole definition, packs included, because read_system_definition
  // hands it back for editing and for additions. The module gets the version without packs.
  const std::pair<std::string_view, std::string> files[] = {
      {"definition.json", definition_text},
      {"system.json", json::write_pretty(built_system_manifest(def))},
      {"dist/schema.json", json::write(built_system_schema(def))},
      {"dist/index.js", built_system_module(definition)},
  };
  // A failed write returns before the swap below, so the registry keeps the system it had.
  for (const auto& [name, text] : files)
    if (auto written = write_settings_file(folder / name, text); !written)
      return std::unexpected(with_text_prefix(std::move(written).error(), fmt::format("{}: ", name)));
  // The files were just written: a folder that does not read back is refused for its content,
  // unless the disk failed the read.
  GameSystem system = TRY(read_game_system(folder));
  // Listing, reading and removing all go by this flag, so it is set on the loaded system whatever
  // the reader made of the manifest.
  system.manifest.custom = true;
  // The definition is still needed here for its id and is moved only into the result below.
  GameSystemHandle handle = replace_game_system(registry, def.id, std::move(system));
  return BuiltSystem{std::move(handle), std::move(def)};
}

// Compares ids exactly and returns the titles in the order list_worlds gives; an unused system
// gives an empty list, not an error.
ApiResult<std::vector<std::string>> titles_using(Database& db, std::string_view id) {
  auto worlds = TRY(list_worlds(db));
  std::vector<std::string> titles;
  for (auto& world : worlds)
    if (world.system == id) titles.push_back(std::move(world.title));
  return titles;
}

// The save itself; the caller holds the lock of system changes.
boost::asio::awaitable<ApiResult<CustomSystemEntry>> save_while_locked(AppState& state, const json::Value& definition) {
  // Capturing by reference works because this coroutine waits for the job, so its frame and the
  // caller's definition outlive it.
  auto built = co_await on_blocking_pool([&] { return build_system_folder(state.systems, definition); });
  if (!built) co_return std::unexpected(answered_as(400, std::move(built).error()));
  // The packs are moved out of the definition here; after this line only built->system is used.
  BuiltSystemPacks packs{built->def.id, built->def.title, built->def.version, std::move(built->def.packs)};
  auto saved = co_await on_blocking_pool([&] { return save_built_system_packs(state, packs); });
  // Passing the error's own status back leaves it unchanged, so only the first letter of the text
  // is affected.
  if (!saved) co_return std::unexpected(answered_as(saved.error().status, std::move(saved).error()));
  // The live world holds a system of its own and would go on with the former one. There may be no
  // live world, or it may play another system; then nothing happens.
  co_await on_world_thread(state, [&](std::optional<LiveWorld>& live) {
    if (live && live->world.system == built->system->manifest.id) set_world_system(*live, built->system);
  });
  // The manifest is passed by reference and stays valid across the wait, because the handle in
  // this frame keeps its system alive.
  co_return co_await custom_system_entry(state, built->system->manifest);
}

}  // namespace

// Each type gives a label and an object schema with a name and a system part, the latter holding
// the type's fields. For a type npc with a number field hp,
// npc.schema.properties.system.properties.hp is {"type":"number"}.
json::Value type_entries(const std::map<std::string, Type>& types) {
  json::Value entries = json::Value::object();
  for (const auto& [key, type] : types) {
    json::Value fields = json::Value::object();
    for (const auto& field : type.fields) fields[field.key] = field_schema(field.kind);
    json::Value system = text_schema("object");
    system["properties"] = std::move(fields);
    json::Value schema = text_schema("object");
    schema["properties"]["name"] = text_schema("string");
    schema["properties"]["system"] = std::move(system);
    json::Value& entry = entries[key];
    entry["label"] = type.label;
    entry["schema"] = std::move(schema);
  }
  return entries;
}

// Takes the parsed definition, so the defaults and checks of the parser already apply. Rulesets
// and takeable are left out when there are none, not written as empty lists.
json::Value built_system_manifest(const Def& def) {
  json::Value manifest = json::Value::object();
  manifest["id"] = def.id;
  manifest["title"] = std::string(shared::trim_white_space(def.title));
  manifest["version"] = def.version;
  manifest["author"] = def.author;
  manifest["description"] = def.description;
  manifest["license"] = "";
  manifest["module"] = "dist/index.js";
  manifest["schema"] = "dist/schema.json";
  // This path leaves the system's own folder: built systems share the stylesheet of the folder
  // named custom.
  manifest["style"] = "../custom/dist/index.css";
  manifest["custom"] = true;
  // Anything but "low", a missing initiative included, comes out as "high".
  manifest["initiativeOrder"] = def.initiative && def.initiative->order == "low" ? "low" : "high";
  // The key becomes part of a dotted path, so one that is not a valid key is left out. A key
  // tongues gives "system.tongues".
  if (def.languages && is_valid_key(*def.languages)) manifest["languages"]["path"] = "system." + *def.languages;
  json::Value all_packs = json::Value::array();
  json::Value takeable = json::Value::array();
  for (const auto& pack : def.packs) {
    all_packs.push_back(pack_id(def, pack.name));
    // Packs of actors are listed among all packs but never as takeable.
    if (pack.kind != "Actor") takeable.push_back(pack_id(def, pack.name));
  }
  if (!def.rulesets.empty()) {
    json::Value rulesets = json::Value::array();
    for (const auto& ruleset : def.rulesets) {
      json::Value entry = json::Value::object();
      entry["id"] = ruleset.id;
      entry["label"] = ruleset.label;
      entry["hint"] = ruleset.hint;
      json::Value settings = json::Value::object();
      for (const auto& [name, value] : ruleset.settings) settings[pack_id(def, name)] = value;
      entry["settings"] = std::move(settings);
      json::Value packs = json::Value::array();
      for (const auto& name : ruleset.packs) packs.push_back(pack_id(def, name));
      // A ruleset that names no packs gets every pack of the system. This needs all_packs to be
      // complete, so the loop over the packs runs before the one over the rulesets.
      entry["packs"] = ruleset.packs.empty() ? all_packs : std::move(packs);
      rulesets.push_back(std::move(entry));
    }
    manifest["rulesets"] = std::move(rulesets);
  }
  if (!takeable.empty()) manifest["takeable"] = std::move(takeable);
  return manifest;
}

json::Value built_system_schema(const Def& def) {
  json::Value schema = json::Value::object();
  schema["id"] = def.id;
  schema["anyType"] = false;
  schema["actor"] = type_entries(def.actor_types);
  schema["item"] = type_entries(def.item_types);
  return schema;
}

// JSON text is also a JavaScript expression, so the definition can stand as the call's argument
// without further quoting.
std::string built_system_module(const json::Value& definition) {
  std::string text(module_header);
  text += "export default customSystem(";
  json::write_to(text, without_packs(definition));
  text += ");\n";
  return text;
}

ApiResult<json::Value> read_system_definition(const SystemRegistry& registry, std::string_view id) {
  // The id may come from a URL; one that is not valid is never looked up and ends in the same 404
  // as an unknown one.
  auto system = is_valid_system_id(id) ? find_game_system(registry, id) : nullptr;
  // An installed system is answered as missing too, since only custom ones have a definition here
  // to read.
  if (!system || !system->manifest.custom || !registry.built_root) return std::unexpected(api_error(404, no_such_system));
  // The system is there, so a definition that does not read is the disk's failure: answered
  // as no such system, and logged.
  const fs::path file = *registry.built_root / system->manifest.id / "definition.json";
  auto text = read_text_file(file);
  if (!text) return std::unexpected(storage_failure(404, no_such_system, text.error().message));
  auto value = json::parse(*text);
  if (!value) return std::unexpected(storage_failure(404, no_such_system, file.string() + ": " + value.error().text()));
  return std::move(*value);
}

ApiResult<void> remove_built_system(SystemRegistry& registry, std::string_view id) {
  // Only a folder named by a valid id, directly inside the built root, is ever removed.
  auto system = is_valid_system_id(id) ? find_game_system(registry, id) : nullptr;
  // The last comparison ties the folder to be removed to the very system that was found.
  if (!system || !system->manifest.custom || system->manifest.id != id)
    return std::unexpected(api_error(404, no_such_system));
  if (!registry.built_root) return std::unexpected(api_error(404, no_built_root));
  const fs::path folder = *registry.built_root / std::string(id);
  std::error_code error;
  fs::remove_all(folder, error);
  // A folder that is already gone is no failure, because the registry entry still has to go.
  if (error && error != std::errc::no_such_file_or_directory)
    return std::unexpected(with_context(io_error(error), "removing " + folder.string()));
  // Comes after the folder's removal, so when that fails the system stays registered and the
  // removal can be tried again.
  remove_game_system(registry, id);
  return {};
}

boost::asio::awaitable<ApiResult<CustomSystemEntry>> save_custom_system(AppState& state,
                                                                        const json::Value& definition) {
  // The guard needs a name: as a temporary it would release the lock at the end of this line,
  // before the save.
  auto hold = co_await lock_system_changes();
  co_return co_await save_while_locked(state, definition);
}

// The id is taken by value so that the coroutine owns it while it waits for the database.
boost::asio::awaitable<ApiResult<std::vector<std::string>>> worlds_using_system(AppState& state, std::string id) {
  co_return co_await state.db.run([&](Database& db) { return titles_using(db, id); });
}

// The manifest is only referred to, so the caller must keep it alive until the coroutine is done.
boost::asio::awaitable<ApiResult<CustomSystemEntry>> custom_system_entry(AppState& state, const Manifest& manifest) {
  auto worlds = co_await worlds_using_system(state, manifest.id);
  co_return CustomSystemEntry{manifest.id,     manifest.title,      manifest.version,
                              manifest.author, manifest.description, CO_TRY(std::move(worlds))};
}

std::string write_custom_system_entry(const CustomSystemEntry& entry) { return json::to_text(entry); }

// ---------------------------------------------------------------------------------------
// Routes

struct AddToPack {
  // The pack's bare name inside the definition, without the system's id in front.
  std::string pack;
  // Used only when the pack has to be made; without it the pack's name serves as its label.
  std::optional<std::string> label;
  std::vector<json::Value> docs;
};

}  // namespace kestu::server

template <>
struct kestu::json::Record<kestu::server::AddToPack> {
  using T = kestu::server::AddToPack;
  static constexpr std::string_view name = "AddToPack";
  static constexpr auto fields = std::make_tuple(json::required("pack", &T::pack), json::field("label", &T::label),
                                                 json::required("docs", &T::docs));
};

namespace kestu::server {

namespace {

http::Response entry_answer(const CustomSystemEntry& entry) {
  return http::json_text_response(200, write_custom_system_entry(entry));
}

boost::asio::awaitable<http::Reply> list_custom_systems(AppState& state, http::Request&, const Admin&) {
  // The handles keep their manifests alive while the database is read, even if a save replaces one
  // of the systems meanwhile.
  std::vector<GameSystemHandle> built;
  for (auto& system : list_game_systems(state.systems))
    if (system->manifest.custom) built.push_back(std::move(system));
  std::vector<CustomSystemEntry> entries;
  // One turn at the database covers all systems. The first failure ends it, and the entries
  // gathered so far are not sent.
  auto listed = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    for (const auto& system : built) {
      const Manifest& manifest = system->manifest;
      entries.push_back(CustomSystemEntry{manifest.id, manifest.title, manifest.version, manifest.author,
                                          manifest.description, TRY(titles_using(db, manifest.id))});
    }
    return {};
  });
  CO_TRY(std::move(listed));
  std::string out = "[";
  for (const auto& entry : entries) {
    // More than the opening bracket means an entry came before, so a comma is due.
    if (out.size() > 1) out += ',';
    out += write_custom_system_entry(entry);
  }
  out += ']';
  co_return http::json_text_response(200, std::move(out));
}

boost::asio::awaitable<http::Reply> get_custom_system(AppState& state, http::Request& request, const Admin&) {
  const std::string id(http::capture(request, "id"));
  auto definition = co_await on_blocking_pool([&] { return read_system_definition(state.systems, id); });
  co_return http::json_response(200, CO_TRY(std::move(definition)));
}

boost::asio::awaitable<http::Reply> delete_custom_system(AppState& state, http::Request& request, const Admin&) {
  const std::string id(http::capture(request, "id"));
  auto hold = co_await lock_system_changes();
  // The server database stays held from the check to the removal, so no world takes the
  // system up in between.
  auto removed = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    std::vector<std::string> titles = TRY(titles_using(db, id));
    if (!titles.empty())
      return std::unexpected(api_error(409, fmt::format(fmt::runtime(still_used), fmt::join(titles, ", "),
                                                        titles.size() == 1 ? "s" : "")));
    if (auto gone = remove_built_system(state.systems, id); !gone)
      return std::unexpected(answered_as(404, std::move(gone).error()));
    return {};
  });
  CO_TRY(std::move(removed));
  // Reached only after a successful removal, so a refused deletion leaves the packs alone.
  co_await on_blocking_pool([&] { drop_pack(state, id, {}); });
  co_return http::empty_response(204);
}

// Ends in the same save as an update, so importing the id of an existing custom system replaces
// that system.
boost::asio::awaitable<http::Reply> import_custom_system(AppState& state, http::Request&, const Admin&,
                                                         json::Value definition) {
  auto saved = co_await save_custom_system(state, definition);
  co_return entry_answer(CO_TRY(std::move(saved)));
}

boost::asio::awaitable<http::Reply> update_custom_system(AppState& state, http::Request& request, const Admin&,
                                                         json::Value definition) {
  const std::string_view id = http::capture(request, "id");
  auto given = definition.is_object() ? definition.find("id") : definition.end();
  // The id in the body must be a string equal to the one in the URL; otherwise the save would
  // write to another system. A definition in array form has no id member and is refused here as
  // well.
  if (!definition.is_object() || given == definition.end() || !given->is_string() ||
      given->get_ref<const std::string&>() != id)
    co_return std::unexpected(api_error(400, id_changed));
  auto saved = co_await save_custom_system(state, definition);
  co_return entry_answer(CO_TRY(std::move(saved)));
}

// A missing member or one that is not a string counts as different, even from an empty text.
bool is_text(const json::Value& object, std::string_view member, std::string_view text) {
  auto found = object.find(member);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

// The definition's pack list, made empty when it has none; none for a definition that is not
// an object or whose `packs` is not a list.
std::optional<json::Value*> pack_list_of(json::Value& definition) {
  // The pointer returned leads into the caller's definition, so edits through it change that
  // definition, and it is valid only while the definition lives.
  if (!definition.is_object()) return std::nullopt;
  if (!definition.contains("packs")) definition["packs"] = json::Value::array();
  json::Value& packs = definition["packs"];
  if (!packs.is_array()) return std::nullopt;
  return &packs;
}

// The pack's document list. A pack without `docs` is an empty one, as the definition reader
// takes it; only a `docs` that is there and no list is broken.
std::optional<json::Value*> doc_list_of(json::Value& pack) {
  if (!pack.contains("docs")) pack["docs"] = json::Value::array();
  json::Value& docs = pack["docs"];
  if (!docs.is_array()) return std::nullopt;
  return &docs;
}

boost::asio::awaitable<http::Reply> add_to_system_pack(AppState& state, http::Request& request, const Admin&,
                                                       AddToPack body) {
  const std::string id(http::capture(request, "id"));
  // Held from reading the definition to the registry swap, so no addition is lost.
  auto hold = co_await lock_system_changes();
  auto stored = co_await on_blocking_pool([&] { return read_system_definition(state.systems, id); });
  json::Value definition = CO_TRY(std::move(stored));
  // Tested after the read, so an unknown system is answered with 404 even when the list is empty.
  if (body.docs.empty()) co_return std::unexpected(api_error(400, nothing_to_add));
  const json::Value& first = body.docs.front();
  // The first document decides for the whole addition. Documents write their kind as "actor" and
  // packs as "Actor"; everything else counts as an item.
  const std::string kind = first.is_object() && is_text(first, "kind", "actor") ? "Actor" : "Item";
  // Copied instead of referred to, because the documents are moved out of the body further down.
  std::string key;
  if (auto found = first.is_object() ? first.find("id") : first.end();
      first.is_object() && found != first.end() && found->is_string())
    key = found->get_ref<const std::string&>();

  json::Value& packs = *CO_TRY(definition_or_500(pack_list_of(definition)));
  json::Value* pack = nullptr;
  for (auto& candidate : packs)
    if (candidate.is_object() && is_text(candidate, "name", body.pack)) {
      pack = &candidate;
      break;
    }
  // A new pack takes the kind of the first document, so it passes the kind check below.
  if (!pack) {
    json::Value made = json::Value::object();
    made["name"] = body.pack;
    made["label"] = body.label.value_or(body.pack);
    made["kind"] = kind;
    made["docs"] = json::Value::array();
    packs.push_back(std::move(made));
    // Taken after the insertion, because growing the list may move its elements.
    pack = &packs.back();
  }
  // A pack that states no kind is one of items.
  auto own_kind = pack->find("kind");
  const std::string pack_kind =
      own_kind != pack->end() && own_kind->is_string() ? own_kind->get<std::string>() : std::string("Item");
  if (pack_kind != kind)
    co_return std::unexpected(api_error(400, fmt::format(fmt::runtime(pack_holds), shared::to_lower(pack_kind))));
  json::Value& docs = *CO_TRY(pack_or_500(doc_list_of(*pack)));
  // Adding a document again replaces it. With the key sword1, every stored document whose id or
  // parent is sword1 is left out, and the new ones go at the end.
  json::Value kept = json::Value::array();
  for (auto& doc : docs)
    if (!(doc.is_object() && (is_text(doc, "id", key) || is_text(doc, "parent", key)))) kept.push_back(std::move(doc));
  for (auto& doc : body.docs) kept.push_back(std::move(doc));
  // The documents kept were moved out of the old list, so it has to be replaced as a whole.
  docs = std::move(kept);
  // Calls the inner save because the lock is already held here; save_custom_system would ask for
  // it a second time.
  auto saved = co_await save_while_locked(state, definition);
  co_return entry_answer(CO_TRY(std::move(saved)));
}

constexpr GatedRoute custom_system_route_table[] = {
    route<list_custom_systems>("GET", "/api/custom-systems", Gate::admin),
    route<import_custom_system>("POST", "/api/custom-systems/import", Gate::admin, Rights::after_input),
    route<add_to_system_pack>("POST", "/api/custom-systems/{id}/entries", Gate::admin, Rights::after_input),
    route<get_custom_system>("GET", "/api/custom-systems/{id}", Gate::admin),
    route<update_custom_system>("PUT", "/api/custom-systems/{id}", Gate::admin, Rights::after_input),
    route<delete_custom_system>("DELETE", "/api/custom-systems/{id}", Gate::admin),
};

}  // namespace

// The table is a constant at namespace scope, so the span stays valid for the whole run.
std::span<const GatedRoute> custom_system_routes() { return custom_system_route_table; }

}  // namespace kestu::server
