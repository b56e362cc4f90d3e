/*
 * Turns stored macros, playlists, roll tables and folders into converted documents handed to the
 * shared Converter. The functions walk a collection, take each document's body, fold embedded
 * children into it where the kind has them, derive the id from collection name and key, and emit
 * the result. Children sit in collections of their own, such as "tables.results", and are found by
 * the parent's key. The stores are read as const, so changes are made on copies.
 */
#include "foundry/macros_tables.hpp"

#include <algorithm>

#include "foundry/actors.hpp"
#include "foundry/ids.hpp"

namespace kestu::foundry {

void convert_macros_playlists(Converter& converter, const FoundryCollections* macros,
                              const FoundryCollections* playlists) {
  if (macros) {
    for (const auto& [key, macro] : collection_documents(*macros, "macros")) {
      // The note only reports the script; the macro is still emitted below like the others.
      if (text_type(macro) == "script")
        report_note(converter.report, NoteSeverity::stored, script_macro_note, document_name(macro));
      emit_top_level(converter, DocKind::macro, "macros", key, macro);
    }
  }
  if (playlists) {
    for (const auto& [key, playlist] : collection_documents(*playlists, "playlists")) {
      json::Value data = document_body(playlist);
      json::Value sounds = json::Value::array();
      for (const auto& [sound_key, sound] : embedded_children(*playlists, "playlists.sounds", key)) {
        json::Value copy = *sound;
        // Imported stopped: every sound starts from the beginning.
        if (copy.is_object()) {
          copy.erase("playing");
          copy.erase("pausedTime");
        }
        sounds.push_back(std::move(copy));
      }
      data.erase("playing");
      // Replaces a sounds member the body may already hold, so the embedded children alone decide
      // the list. Without children it becomes an empty array.
      data["sounds"] = std::move(sounds);
      std::string id = top_level_id(converter, "playlists", key);
      emit_document(converter, DocKind::playlist, std::move(id), std::nullopt, std::nullopt, std::move(data),
                    convert_ownership(converter, playlist));
    }
  }
}

void convert_roll_table(Converter& converter, const FoundryCollections& tables) {
  for (const auto& [key, table] : collection_documents(tables, "tables")) {
    json::Value data = document_body(table);
    std::vector<std::pair<double, const json::Value*>> results;
    for (const auto& [result_key, result] : embedded_children(tables, "tables.results", key)) {
      // The lower end of the range: the JSON pointer /range/0, which also names a member "0".
      const json::Value* low = nullptr;
      if (result->is_object()) {
        // Both [3, 7] and {"0": 3, "1": 7} give 3. An empty array leaves low null, as it has no
        // element 0 to point at.
        auto range = result->find("range");
        if (range != result->end() && range->is_array() && !range->empty()) low = &(*range)[0];
        if (range != result->end() && range->is_object() && range->contains("0")) low = &range->at("0");
      }
      results.emplace_back(number_or_zero(low), result);
    }
    // Stable, so results with the same lower end keep the order they were read in.
    std::ranges::stable_sort(results, total_less, &std::pair<double, const json::Value*>::first);
    json::Value sorted = json::Value::array();
    for (const auto& [low, result] : results) sorted.push_back(*result);
    data["results"] = std::move(sorted);
    std::string id = top_level_id(converter, "tables", key);
    emit_document(converter, DocKind::roll_table, std::move(id), std::nullopt, std::nullopt, std::move(data),
                  convert_ownership(converter, table));
  }
}

void convert_folders(Converter& converter, const FoundryCollections& folders) {
  // Holds views and pointers instead of copies, so the keys and folders they refer to must stay
  // alive until the last loop is done.
  std::vector<std::pair<std::string_view, const json::Value*>> order;
  for (const auto& [key, folder] : collection_documents(folders, "folders")) order.emplace_back(key, &folder);
  // A parent that is absent or null means top level, and so does a document that is not an object.
  auto nested = [](const auto& entry) {
    const json::Value& folder = *entry.second;
    if (!folder.is_object()) return false;
    auto parent = folder.find("folder");
    return parent != folder.end() && !parent->is_null();
  };
  std::ranges::stable_partition(order, [&](const auto& entry) { return !nested(entry); });
  for (const auto& [key, folder] : order) {
    std::string id = top_level_id(converter, "folders", key);
    // Folders are seen by everyone; their own ownership is not read.
    emit_document(converter, DocKind::folder, std::move(id), text_type(*folder).value_or(std::string{}), std::nullopt,
                  document_body(*folder), Ownership{AccessLevel::observer, {}});
  }
}

}  // namespace kestu::foundry
