/*
 * Chooses the ids of converted documents, strips and converts their JSON, and appends the result
 * to the converter. A top-level document goes through emit_top_level, which picks the id first and
 * then hands body and ownership to emit_document. The functions share the converter's state:
 * repeated_ids and emitted_ids decide when an id must give way, and remapped_ids counts those
 * cases. Since top_level_id only looks at ids already emitted, the order of emission decides which
 * document keeps a contested id.
 */
#include "foundry/ids.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "foundry/assets.hpp"
#include "shared/ids.hpp"

namespace kestu::foundry {

std::string keep_or_derive_id(std::string_view key) {
  if (shared::is_valid_id(key)) return std::string(key);
  return stable_id(key);
}

std::string map_document_id(Converter& converter, std::string_view key) {
  // Without a dot the whole key is the segment; a trailing dot leaves an empty segment, which then
  // gets a derived id.
  auto dot = key.rfind('.');
  std::string segment(dot == std::string_view::npos ? key : key.substr(dot + 1));
  if (!converter.repeated_ids.empty() && converter.repeated_ids.contains(segment)) {
    ++converter.remapped_ids;
    // Deriving from the whole key, parent included, separates children that have the same id under
    // different parents.
    return stable_id(key);
  }
  return keep_or_derive_id(segment);
}

std::string top_level_id(Converter& converter, std::string_view collection, std::string_view key) {
  std::string id = keep_or_derive_id(key);
  if (!converter.emitted_ids.contains(id)) return id;
  ++converter.remapped_ids;
  std::string source(collection);
  source += '!';
  source += key;
  // The collection is part of the source, so the same key taken from two collections derives from
  // two different texts, such as "items!K" and "actors!K".
  return stable_id(source);
}

json::Value document_body(const json::Value& value) {
  json::Value body = json::Value::object();
  if (!value.is_object() || value.empty()) return body;
  body = value;
  body.erase("_id");
  body.erase("ownership");
  static constexpr std::array<std::string_view, 14> id_lists{"items", "effects", "tokens",  "walls",   "lights",
                                                              "levels", "tiles",  "drawings", "notes",  "regions",
                                                              "sounds", "pages",  "results", "categories"};
  for (std::string_view name : id_lists) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_array()) continue;
    // all_of holds for an empty array, so an empty list goes too. One element that is not a text
    // keeps the whole list.
    bool all_texts = std::ranges::all_of(*it, [](const json::Value& v) { return v.is_string(); });
    if (all_texts) body.erase(it);
  }
  return body;
}

namespace {

// Foundry's levels 0 to 3 as written, whole: 3.0, -1 (inherit), 4 and "3" are no level.
std::optional<AccessLevel> foundry_level(const json::Value& level) {
  if (level.is_number_unsigned() && level.get<std::uint64_t>() <= 3)
    return static_cast<AccessLevel>(level.get<std::uint64_t>());
  // Signed integers are handled apart so that -1 is compared as a negative number and not
  // converted to a huge unsigned one.
  if (level.is_number_integer() && !level.is_number_unsigned()) {
    std::int64_t n = level.get<std::int64_t>();
    if (n >= 0 && n <= 3) return static_cast<AccessLevel>(n);
  }
  return std::nullopt;
}

}  // namespace

Ownership convert_ownership(const Converter& converter, const json::Value& value) {
  Ownership ownership;
  if (!value.is_object()) return ownership;
  auto levels = value.find("ownership");
  if (levels == value.end() || !levels->is_object()) return ownership;
  for (const auto& [name, level] : levels->items()) {
    auto access = foundry_level(level);
    if (!access) continue;
    if (name == "default") {
      ownership.default_level = *access;
    } else if (auto account = converter.users.find(name); account != converter.users.end()) {
      // Two Foundry users may map to one account; the one visited later overwrites the level.
      // Names without an account are skipped.
      ownership.users.insert_or_assign(account->second, *access);
    }
  }
  return ownership;
}

std::optional<std::string> text_type(const json::Value& value) { return string_member(value, "type"); }

void emit_document(Converter& converter, DocKind kind, std::string id, std::optional<std::string> type,
                   std::optional<std::string> parent, json::Value data, Ownership ownership) {
  // The references are rewritten and the id recorded before data and id are moved into the new
  // document.
  rewrite_asset_refs(converter, data);
  count_converted(converter, doc_kind_name(kind));
  converter.emitted_ids.insert(id);
  converter.documents.push_back(
      Document{std::move(id), kind, std::move(type), std::move(parent), std::move(data), std::move(ownership), 0});
}

std::string emit_top_level(Converter& converter, DocKind kind, std::string_view collection, std::string_view key,
                           const json::Value& source) {
  std::string id = top_level_id(converter, collection, key);
  emit_document(converter, kind, id, text_type(source), std::nullopt, document_body(source),
                convert_ownership(converter, source));
  return id;
}

}  // namespace kestu::foundry
