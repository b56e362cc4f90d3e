#pragma once
// Lenient reading of document data for the permission rules: a missing member, or one of
// the wrong JSON type, takes the rule's default and never refuses by itself.

#include <optional>
#include <string_view>

#include "json/json.hpp"

namespace kestu::server {

// The member `key` of an object, or null when `data` is not an object or lacks it.
inline const json::Value* member(const json::Value& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  const auto& object = data.get_ref<const json::Value::object_t&>();
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

inline bool member_is_true(const json::Value& data, std::string_view key) {
  const json::Value* value = member(data, key);
  return value && value->is_boolean() && value->get<bool>();
}

inline bool member_is_false(const json::Value& data, std::string_view key) {
  const json::Value* value = member(data, key);
  return value && value->is_boolean() && !value->get<bool>();
}

// The text of a string member, or none.
inline std::optional<std::string_view> member_text(const json::Value& data, std::string_view key) {
  const json::Value* value = member(data, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

inline bool member_text_is(const json::Value& data, std::string_view key, std::string_view expected) {
  auto text = member_text(data, key);
  return text && *text == expected;
}

// Where a document came from: the non-empty text `_stats.compendiumSource` of its data, or none.
inline std::optional<std::string_view> compendium_source_text(const json::Value& data) {
  const json::Value* stats = member(data, "_stats");
  auto source = stats ? member_text(*stats, "compendiumSource") : std::nullopt;
  if (!source || source->empty()) return std::nullopt;
  return source;
}

inline std::string_view text_of(const json::Value& value) { return value.get_ref<const std::string&>(); }

}  // namespace kestu::server
