/*
 * Turns the documents of an adventure pack into new documents for a world, in memory only.
 * prepare_adventure_import gives every document a fresh id, rewrites the references in a copy
 * through walk_json_strings, files loose documents into folders and has mark_adventure_source
 * record origin and time. find_adventure_import later reads those marks to tell whether and when a
 * pack was imported, so writer and reader have to agree on the member names and the source text.
 */
#include "server/adventures/import_prep.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "shared/ids.hpp"
#include "server/world/live_world.hpp"

namespace kestu::server {
namespace {

constexpr std::string_view stats_member = "_stats";
constexpr std::string_view source_member = "compendiumSource";
constexpr std::string_view imported_member = "importedAt";

bool is_ascii_alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Slides an id-sized window over the text and copies only around hits. With ids of 16 characters,
// "Actor.actorA0000000000.x" hits at offset 6: "Actor." and the new id go to out, and the scan
// resumes at 22.
void rewrite_ids_in(std::string& text, const IdLookup& lookup) {
  constexpr std::size_t id_length = shared::id_length;
  if (text.size() < id_length) return;
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at + id_length <= text.size()) {
    // An id counts only when no letter or digit touches it, so a stretch inside a 64-digit asset
    // hash is never taken for one.
    const bool free_before = at == 0 || !is_ascii_alphanumeric(text[at - 1]);
    const bool free_after = at + id_length == text.size() || !is_ascii_alphanumeric(text[at + id_length]);
    if (free_before && free_after) {
      if (const std::string* found = lookup(std::string_view(text).substr(at, id_length))) {
        out.append(text, copied, at - copied);
        out += *found;
        // Skipping the whole id keeps the replacement from being looked up again.
        at += id_length;
        copied = at;
        changed = true;
        continue;
      }
    }
    ++at;
  }
  if (!changed) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

// The folder type of a kind that is filed into a new folder when it has none.
std::optional<std::string_view> kind_folder_type(DocKind kind) {
  switch (kind) {
    case DocKind::scene: return "Scene";
    case DocKind::actor: return "Actor";
    case DocKind::item: return "Item";
    case DocKind::entry: return "JournalEntry";
    case DocKind::roll_table: return "RollTable";
    case DocKind::macro: return "Macro";
    case DocKind::playlist: return "Playlist";
    default: return std::nullopt;
  }
}

// A folder that is empty or not a string counts as none.
bool data_has_folder(const json::Value& data) {
  auto folder = data.find("folder");
  return folder != data.end() && folder->is_string() && !folder->get_ref<const std::string&>().empty();
}

}  // namespace

void walk_json_strings(json::Value& value, const IdMap& ids) {
  if (ids.empty()) return;
  walk_json_strings(value, [&ids](std::string_view old_id) -> const std::string* {
    auto found = ids.find(old_id);
    return found == ids.end() ? nullptr : &found->second;
  });
}

// Visits the values of an object, not its keys, so ids used as keys stay as they are.
void walk_json_strings(json::Value& value, const IdLookup& lookup) {
  if (value.is_string()) {
    rewrite_ids_in(value.get_ref<std::string&>(), lookup);
  } else if (value.is_array() || value.is_object()) {
    for (json::Value& element : value) walk_json_strings(element, lookup);
  }
}

std::string adventure_source(std::string_view pack_id, std::string_view document_id) {
  return fmt::format("Adventure.{}.{}", pack_id, document_id);
}

// The closing dot keeps "keep" from matching the documents of a pack named "keep2".
std::string adventure_source_prefix(std::string_view pack_id) { return fmt::format("Adventure.{}.", pack_id); }

void mark_adventure_source(json::Value& data, std::string_view pack_id, std::string_view document_id,
                           std::uint64_t imported_at) {
  if (!data.is_object()) return;
  json::Value& stats = data[std::string(stats_member)];
  // A missing or malformed member is replaced by an object; an existing object keeps its other
  // members.
  if (!stats.is_object()) stats = json::Value::object();
  stats[std::string(source_member)] = adventure_source(pack_id, document_id);
  stats[std::string(imported_member)] = imported_at;
}

// Gives the latest import time among the pack's documents, or nothing when none is marked. A mark
// without a usable time counts as 0, which still means imported.
std::optional<std::uint64_t> find_adventure_import(const LiveWorld& world, std::string_view pack_id) {
  const std::string prefix = adventure_source_prefix(pack_id);
  std::optional<std::uint64_t> latest;
  for (const auto& [id, doc] : world.docs) {
    if (!doc.data.is_object()) continue;
    auto stats = doc.data.find(stats_member);
    if (stats == doc.data.end() || !stats->is_object()) continue;
    auto source = stats->find(source_member);
    if (source == stats->end() || !source->is_string() || !source->get_ref<const std::string&>().starts_with(prefix))
      continue;
    std::uint64_t at = 0;
    if (auto imported = stats->find(imported_member); imported != stats->end()) {
      if (imported->is_number_unsigned()) at = imported->get<std::uint64_t>();
      else if (imported->is_number_integer() && imported->get<std::int64_t>() >= 0) at = imported->get<std::uint64_t>();
    }
    latest = std::max(latest.value_or(0), at);
  }
  return latest;
}

std::vector<Document> prepare_adventure_import(std::string_view pack_id, std::string_view title,
                                               const std::vector<Document>& documents, std::uint64_t imported_at,
                                               const std::function<std::string()>& next_id) {
  IdMap ids;
  // The ids are all drawn before any text is rewritten, so a document can refer to one that comes
  // later in the list.
  for (const Document& doc : documents) ids.insert_or_assign(doc.id, next_id());
  std::set<std::string, std::less<>> new_ids;
  for (const auto& [old_id, new_id] : ids) new_ids.insert(new_id);

  // Folder type -> the new folder's id; a map keeps the folders in order of their type.
  std::map<std::string_view, std::string> kind_folders;
  std::vector<Document> prepared;
  prepared.reserve(documents.size());
  for (const Document& original : documents) {
    Document doc = original;
    doc.id = ids.find(original.id)->second;
    if (doc.parent)
      if (auto mapped = ids.find(*doc.parent); mapped != ids.end()) doc.parent = mapped->second;
    walk_json_strings(doc.data, ids);
    if (doc.data.is_object()) {
      // A folder outside the adventure is not kept.
      if (auto folder = doc.data.find("folder"); folder != doc.data.end() && folder->is_string() &&
                                                 !folder->get_ref<const std::string&>().empty() &&
                                                 !new_ids.contains(folder->get_ref<const std::string&>()))
        doc.data.erase(folder);
      auto type = kind_folder_type(doc.kind);
      if (type && !doc.parent && !data_has_folder(doc.data)) {
        // The first loose document of a type draws the folder's id and later ones share it. A
        // loose actor and a loose entry thus add two folders, turning five documents into seven.
        auto [slot, made] = kind_folders.try_emplace(*type);
        if (made) slot->second = next_id();
        doc.data["folder"] = slot->second;
      }
    }
    // Marked after the rewriting, because the source text contains the old id, which
    // walk_json_strings would otherwise replace.
    mark_adventure_source(doc.data, pack_id, original.id, imported_at);
    prepared.push_back(std::move(doc));
  }

  std::vector<Document> result;
  result.reserve(kind_folders.size() + prepared.size());
  // The new folders go ahead of the documents that are filed into them.
  for (const auto& [type, id] : kind_folders) {
    Document folder;
    folder.id = id;
    folder.kind = DocKind::folder;
    folder.data = json::Value::object();
    folder.data["name"] = std::string(title);
    folder.data["type"] = std::string(type);
    folder.data["sorting"] = "a";
    folder.data["sort"] = 0;
    result.push_back(std::move(folder));
  }
  std::ranges::move(prepared, std::back_inserter(result));
  return result;
}

}  // namespace kestu::server
