#pragma once
// Lenient reading of document data for the permission rules: a missing member, or one of
// the wrong JSON type, takes the rule's default and never refuses by itself.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// The text value a JSON Pointer of plain member names ("/body/html") leads to, or null when a
// step is missing or the value there is not a text. `Value` may be const or not, for readers
// and for writers of a copy.
template <class Value>
Value* text_value_at(Value& data, std::string_view pointer) {
  Value* node = &data;
  std::size_t start = 1;
  while (start <= pointer.size()) {
    std::size_t slash = pointer.find('/', start);
    std::string_view key = pointer.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!node->is_object()) return nullptr;
    auto& object = node->template get_ref<std::conditional_t<std::is_const_v<Value>, const json::Value::object_t&, json::Value::object_t&>>();
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    node = &it->second;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return node->is_string() ? node : nullptr;
}

// The text at a pointer, or null when it is missing or not a text.
inline const std::string* text_at(const json::Value& data, std::string_view pointer) {
  const json::Value* found = text_value_at(data, pointer);
  return found ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace kestu::server
