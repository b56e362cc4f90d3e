#pragma once
// Reading Foundry placeables leniently: any JSON number is a number, anything else takes the
// caller's default.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace kestu::foundry::scene_values {

inline const json::Value* member(const json::Value& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// The value at a path of member names, like a JSON pointer.
inline const json::Value* at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* current = &value;
  for (std::string_view name : path) {
    current = member(*current, name);
    if (!current) return nullptr;
  }
  return current;
}

inline std::optional<double> number(const json::Value* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

inline double number_or(const json::Value* value, double fallback) { return number(value).value_or(fallback); }

inline bool boolean_or(const json::Value* value, bool fallback) {
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

inline std::optional<std::string> text(const json::Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace kestu::foundry::scene_values
