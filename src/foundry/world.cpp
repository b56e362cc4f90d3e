/*
 * Turns a world folder, or one compendium pack, into a list of documents and an import report.
 * Both entry points follow the same path: read the LevelDB stores into collections, count the ids
 * that repeat across them, then hand the collections to the convert functions. Those share one
 * Converter, which gathers the documents, notes and remapped ids, so its user map and repeated ids
 * are set before the first conversion. The report moves into the Converter when it is built, and
 * later notes must go to converter.report. It is finished once, after the last note, and then
 * moved out with the documents.
 */
#include "foundry/world.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <unordered_map>

#include "foundry/actors.hpp"
#include "foundry/calendar.hpp"
#include "foundry/files.hpp"
#include "foundry/ids.hpp"
#include "foundry/journals.hpp"
#include "foundry/macros_tables.hpp"
#include "foundry/scenes.hpp"

namespace kestu::foundry {
namespace {

namespace fs = std::filesystem;

// Looks at the entry itself without following a link, so a dangling link still counts as existing.
// A lookup error gives an unknown status, which counts as absent instead of throwing.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Embedded collections are added too: one combat with two combatants, kept under "combats" and
// "combats.combatants", counts as 3.
std::uint64_t document_count(const FoundryCollections& store) {
  std::uint64_t n = 0;
  for (const auto& [name, documents] : store) n += documents.size();
  return n;
}

// The low eight bits of a whole, non-negative role; 1 (a player) for anything else.
std::uint8_t member_role(const json::Value& user) {
  if (!user.is_object()) return 1;
  auto role = user.find("role");
  if (role == user.end() || !role->is_number_integer()) return 1;
  // Negative numbers must be caught before the unsigned read below, where -1 would wrap and end up
  // as 255. Testing for unsigned first keeps very large values from being read as negative.
  if (!role->is_number_unsigned() && role->get<std::int64_t>() < 0) return 1;
  // 260 becomes 4 and 256 becomes 0, so the mask wraps and does not clamp.
  return static_cast<std::uint8_t>(role->get<std::uint64_t>() & 0xff);
}

void note_unreadable(ImportReport& report, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) report_note(report, NoteSeverity::lost, unreadable_entries_note, key);
}

// World-scope settings by key; a later document with the same key wins.
FoundrySettings world_settings(const FoundryCollections& store) {
  FoundrySettings settings;
  auto found = store.find("settings");
  if (found == store.end()) return settings;
  for (const auto& [key, setting] : found->second) {
    if (setting.is_object()) {
      // A setting that names a user is that user's own preference, not the world's, so it is
      // skipped. A null user means world scope.
      if (auto user = setting.find("user"); user != setting.end() && !user->is_null()) continue;
    }
    std::string name = setting.is_object() ? string_member(setting, "key").value_or("") : "";
    std::string text = setting.is_object() ? string_member(setting, "value").value_or("") : "";
    // Foundry stores the value as JSON text inside a string: "12" becomes the number 12 and
    // "\"modern\"" the string modern. Text that does not parse is kept as a plain string.
    auto parsed = json::parse(text);
    settings.insert_or_assign(std::move(name), parsed ? std::move(*parsed) : json::Value(text));
  }
  return settings;
}

}  // namespace

std::unordered_set<std::string> collect_repeated_ids(std::span<const FoundryCollections* const> stores) {
  // The views point into the keys of the stores, which must stay unchanged while counting.
  // Repeated ids are copied into owned strings before returning.
  std::unordered_map<std::string_view, std::uint32_t> counts;
  for (const FoundryCollections* store : stores) {
    for (const auto& [name, documents] : *store) {
      // A dot in the collection name, as in "actors.items", marks embedded documents, whose keys
      // start with the parent's id. Keys of top-level collections are counted whole, even if they
      // contain a dot.
      bool embedded = name.find('.') != std::string::npos;
      for (const auto& [key, value] : documents) {
        std::string_view id = key;
        if (embedded) {
          auto dot = id.rfind('.');
          // "A1.I1" counts as "I1", so it collides with a world item I1. "A1." counts as the empty
          // id, which is tallied like the others.
          if (dot != std::string_view::npos) id = id.substr(dot + 1);
        }
        ++counts[id];
      }
    }
  }
  std::unordered_set<std::string> repeated;
  for (const auto& [id, count] : counts) {
    if (count >= 2) repeated.emplace(id);
  }
  return repeated;
}

// Both error returns come before the asset sink is passed on, so a refused world has stored no
// assets. Content that is later left out becomes a note in the report.
std::expected<WorldImport, FoundryError> import_world(const FoundryManifest& manifest, UserLookup& users,
                                                      AssetSink& assets) {
  WorldSummary summary = world_summary(manifest);
  ImportReport report;
  report.world = summary.id;
  report.title = summary.title;
  report.system = summary.system;
  report.system_version = summary.system_version;
  report.core_version = summary.core_version;

  // Worlds saved before Foundry V11 keep one NeDB file per store and no LevelDB stores; read as
  // LevelDB they would import as empty.
  const fs::path data = manifest.folder / "data";
  std::vector<std::string_view> nedb_stores;
  bool any_leveldb = false;
  for (std::string_view name : world_store_names) {
    // LevelDB keeps a CURRENT file in each database folder. A store present in both formats counts
    // as LevelDB and gets no note about the old one.
    if (entry_exists(data / name / "CURRENT")) any_leveldb = true;
    else if (entry_exists(data / (std::string(name) + ".db"))) nedb_stores.push_back(name);
  }
  if (!nedb_stores.empty() && !any_leveldb)
    return std::unexpected(MessageFailure{fmt::format(fmt::runtime(nedb_world_message), path_text(manifest.folder))});
  for (std::string_view name : nedb_stores) report_note(report, NoteSeverity::lost, nedb_stores_note, name);

  // The stores are all opened before anything is converted, because repeated ids must be known
  // across the whole world. This map owns the collections that the references and pointers below
  // refer to, so it has to outlive the conversion.
  std::map<std::string_view, FoundryStore> stores;
  for (std::string_view name : world_store_names) {
    auto store = open_world_collection(manifest, name);
    if (!store) return std::unexpected(std::move(store.error()));
    stores.emplace(name, std::move(*store));
  }
  auto collections = [&](std::string_view name) -> const FoundryCollections& { return stores.at(name).collections; };

  std::vector<ImportMember> members;
  // Foundry user id to account id. Users without an account are missing here, but are still listed
  // in the report.
  std::map<std::string, std::string, std::less<>> user_map;
  if (auto found = collections("users").find("users"); found != collections("users").end()) {
    for (const auto& [key, user] : found->second) {
      std::string name = document_name(user);
      std::optional<std::string> account = users.find(name);
      if (account) {
        user_map.insert_or_assign(key, *account);
        members.push_back({*account, member_role(user)});
      }
      // Moves the name and the account away, so it must stay after their last use above.
      report.users.push_back({std::move(name), std::move(account)});
    }
  }

  std::vector<const FoundryCollections*> all;
  for (std::string_view name : world_store_names) all.push_back(&collections(name));
  Converter converter(std::move(report), manifest, assets);
  converter.users = std::move(user_map);
  converter.repeated_ids = collect_repeated_ids(all);

  // Documents come out in the order of these calls, and repeated imports of one world rely on that
  // order staying the same.
  convert_folders(converter, collections("folders"));
  if (auto scenes = collections("scenes").find("scenes"); scenes != collections("scenes").end()) {
    // Scenes get the actors collection as well, so that tokens can be tied to their actors.
    for (const auto& [key, scene] : scenes->second)
      convert_scene(converter, collections("scenes"), &collections("actors"), key, scene);
  }
  convert_actor(converter, collections("actors"));
  convert_item(converter, &collections("items"), &collections("effects"));
  convert_journal(converter, collections("journal"));
  convert_roll_table(converter, collections("tables"));
  convert_macros_playlists(converter, &collections("macros"), &collections("playlists"));

  auto settings = world_settings(collections("settings"));
  if (!settings.empty()) {
    // The clock and calendar keep their fixed ids: they are appended as made, not emitted.
    for (Document& made : import_calendar(settings, converter.report)) {
      // Dates are written into journal entries that are already converted, so this has to follow
      // convert_journal. The calendar is read here before the document holding it is moved away
      // below.
      if (auto calendar = made.data.find("calendar"); made.data.is_object() && calendar != made.data.end())
        import_note_dates(converter.documents, *calendar);
      // These documents bypass emit_document, so they are counted by hand.
      count_converted(converter, doc_kind_name(made.kind));
      converter.documents.push_back(std::move(made));
    }
    json::Value values = json::Value::object();
    // Copied, not moved, because the rules version is still read from settings below.
    for (auto& [key, value] : settings) values[key] = value;
    json::Value data = json::Value::object();
    data["system"] = summary.system;
    auto rules = settings.find(summary.system + ".rulesVersion");
    data["rules_version"] = rules == settings.end() ? json::Value(nullptr) : rules->second;
    data["values"] = std::move(values);
    emit_document(converter, DocKind::setting, stable_id("foundry-settings"), "foundry", std::nullopt, std::move(data),
                  Ownership{});
  }

  constexpr std::array<std::pair<std::string_view, std::string_view>, 4> unconverted = {
      {{"messages", "chat messages"},
       {"combats", "combats"},
       {"cards", "card decks"},
       {"fog", "explored fog (players explore again)"}}};
  for (const auto& [store, what] : unconverted) {
    std::uint64_t n = document_count(collections(store));
    // One note call per document makes the note's count equal the number of documents left out.
    for (std::uint64_t i = 0; i < n; ++i) report_note(converter.report, NoteSeverity::lost, what, "");
  }
  for (std::string_view name : world_store_names) note_unreadable(converter.report, stores.at(name).unreadable_keys);

  converter.report.remapped_ids = converter.remapped_ids;
  finish_report(converter.report);
  return WorldImport{std::move(converter.documents), std::move(converter.report), std::move(members)};
}

// Takes the same steps as import_world for a single store, without users, members or settings. Ids
// are compared within this pack only.
std::expected<WorldImport, FoundryError> convert_documents(const FoundryManifest& manifest, const ManifestPack& pack,
                                                           AssetSink& assets) {
  auto read = read_leveldb_pack(pack.folder);
  if (!read) return std::unexpected(std::move(read.error()));
  const FoundryCollections& store = read->collections;

  ImportReport report;
  report.world = manifest_id(manifest).value_or("") + "." + pack.name;
  report.title = pack.label;
  // The pack's own system wins over the one named by the package.
  report.system = pack.system ? *pack.system : string_member(manifest.json, "system").value_or("");
  report.system_version = string_member(manifest.json, "version").value_or("");
  if (const json::Value* verified = manifest.json.is_object() ? &manifest.json : nullptr) {
    auto compatibility = verified->find("compatibility");
    if (compatibility != verified->end()) report.core_version = string_member(*compatibility, "verified").value_or("");
  }

  Converter converter(std::move(report), manifest, assets);
  const FoundryCollections* only[] = {&store};
  converter.repeated_ids = collect_repeated_ids(only);
  // Folders are converted whatever the pack's type, so even an unsupported pack can yield
  // documents.
  convert_folders(converter, store);

  // The comparison is case-sensitive: "item" ends in the unsupported branch.
  const std::string& type = pack.doc_type;
  if (type == "Actor") {
    convert_actor(converter, store);
  } else if (type == "ActiveEffect") {
    convert_item(converter, nullptr, &store);
  } else if (type == "Item") {
    convert_item(converter, &store, nullptr);
  } else if (type == "JournalEntry") {
    convert_journal(converter, store);
  } else if (type == "Macro") {
    convert_macros_playlists(converter, &store, nullptr);
  } else if (type == "Playlist") {
    convert_macros_playlists(converter, nullptr, &store);
  } else if (type == "RollTable") {
    convert_roll_table(converter, store);
  } else if (type == "Scene") {
    if (auto scenes = store.find("scenes"); scenes != store.end()) {
      // A pack of scenes has no actors beside it, hence the null; its tokens lose their actor
      // link.
      for (const auto& [key, scene] : scenes->second) convert_scene(converter, store, nullptr, key, scene);
    }
  } else {
    report_note(converter.report, NoteSeverity::lost,
                fmt::format("{} compendiums aren't supported yet ({} records)", type, document_count(store)), pack.label);
  }
  note_unreadable(converter.report, read->unreadable_keys);

  converter.report.remapped_ids = converter.remapped_ids;
  finish_report(converter.report);
  return WorldImport{std::move(converter.documents), std::move(converter.report), {}};
}

}  // namespace kestu::foundry
