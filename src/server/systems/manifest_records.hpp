/*
 * Ties each struct to its JSON form through a specialization of kestu::json::Record that holds a
 * name and a constexpr tuple pairing JSON keys with pointers to members. Nothing here runs: the
 * tuples are data for the JSON code, so one list serves both reading and writing. A specialization
 * must be seen before anything first uses Record for its type, so code that reads or writes these
 * types has to include this header.
 */
#pragma once
// The inventory, languages and rulesets of system.json, described once: read from the file
// (members by name or as an array in this order, unknown members skipped, optional members
// accepting null) and written in the system listing, where empty optional parts are left out.

#include "json/record.hpp"
#include "server/systems/dependency_record.hpp"
#include "server/systems/systems.hpp"

template <>
struct kestu::json::Record<kestu::server::Denomination> {
  using T = kestu::server::Denomination;
  static constexpr std::string_view name = "Denomination";
  // Position counts in the array form: the elements fill id, label, value and change in that
  // order, so the optional label still needs a place, if only null, before the required value.
  // Swapping two entries keeps the object form working but changes what an array means.
  static constexpr auto fields = std::make_tuple(json::required("id", &T::id), json::field("label", &T::label),
                                                 json::required("value", &T::value), json::field("change", &T::change));
};

template <>
struct kestu::json::Record<kestu::server::Currency> {
  using T = kestu::server::Currency;
  static constexpr std::string_view name = "Currency";
  static constexpr auto fields =
      std::make_tuple(json::required("path", &T::path), json::required("denominations", &T::denominations));
};

template <>
struct kestu::json::Record<kestu::server::Price> {
  using T = kestu::server::Price;
  static constexpr std::string_view name = "Price";
  // In the array form the value is the first element and the denomination the second; neither may
  // be missing.
  static constexpr auto fields =
      std::make_tuple(json::required("value", &T::value), json::required("denomination", &T::denomination));
};

template <>
struct kestu::json::Record<kestu::server::ItemCategory> {
  using T = kestu::server::ItemCategory;
  static constexpr std::string_view name = "ItemCategory";
  static constexpr auto fields =
      std::make_tuple(json::required("id", &T::id), json::field("label", &T::label),
                      json::field("types", &T::types, json::omit_when_empty),
                      json::field("path", &T::path, json::omit_when_empty),
                      json::field("values", &T::values, json::omit_when_empty));
};

template <>
struct kestu::json::Record<kestu::server::Inventory> {
  using T = kestu::server::Inventory;
  static constexpr std::string_view name = "Inventory";
  // No entry is required, so an empty object is a valid inventory. items and quantity lack
  // omit_when_empty, unlike the four after them.
  static constexpr auto fields =
      std::make_tuple(json::field("items", &T::items), json::field("quantity", &T::quantity),
                      json::field("container", &T::container, json::omit_when_empty),
                      json::field("currency", &T::currency, json::omit_when_empty),
                      json::field("price", &T::price, json::omit_when_empty),
                      json::field("categories", &T::categories, json::omit_when_empty));
};

template <>
struct kestu::json::Record<kestu::server::LanguageSource> {
  using T = kestu::server::LanguageSource;
  static constexpr std::string_view name = "LanguageSource";
  static constexpr auto fields = std::make_tuple(json::required("path", &T::path), json::field("custom", &T::custom, json::omit_when_empty),
                                                 json::field("comprehend", &T::comprehend, json::omit_when_empty));
};

template <>
struct kestu::json::Record<kestu::server::Ruleset> {
  using T = kestu::server::Ruleset;
  static constexpr std::string_view name = "Ruleset";
  // Unlike in ItemCategory, label is required here: a ruleset with only an id is refused.
  static constexpr auto fields =
      std::make_tuple(json::required("id", &T::id), json::required("label", &T::label), json::field("hint", &T::hint, json::omit_when_empty),
                      json::field("settings", &T::settings, json::omit_when_empty), json::field("packs", &T::packs));
};

// system.json itself; the listing writes it with absent and empty optional members, and the
// flags that are not set, left out.
template <>
struct kestu::json::Record<kestu::server::Manifest> {
  using T = kestu::server::Manifest;
  static constexpr std::string_view name = "Manifest";
  // Only id and title are required. The place of each entry is its index in the array form, with
  // id at 0, inventory at 11 and runtime at 17, so an entry put in the middle shifts all that
  // follow, while one added at the end moves none. initiativeOrder is the one key here spelled
  // differently from its member, initiative_order.
  static constexpr auto fields = std::make_tuple(
      json::required("id", &T::id), json::required("title", &T::title), json::field("version", &T::version),
      json::field("description", &T::description), json::field("license", &T::license),
      json::field("module", &T::module), json::field("schema", &T::schema),
      json::field("style", &T::style, json::omit_when_empty), json::field("author", &T::author),
      json::field("dependencies", &T::dependencies), json::field("theme", &T::theme, json::omit_when_empty),
      json::field("inventory", &T::inventory),
      json::field("initiativeOrder", &T::initiative_order, json::omit_when_empty),
      json::field("languages", &T::languages, json::omit_when_empty),
      json::field("rulesets", &T::rulesets, json::omit_when_empty),
      json::field("takeable", &T::takeable, json::omit_when_empty),
      json::field("custom", &T::custom, json::omit_when_empty),
      json::field("runtime", &T::runtime, json::omit_when_empty));
};

// A compiled actor or item type as the listing names it.
template <>
struct kestu::json::Record<kestu::server::TypeInfo> {
  using T = kestu::server::TypeInfo;
  static constexpr std::string_view name = "TypeInfo";
  static constexpr auto fields = std::make_tuple(json::field("id", &T::id), json::field("label", &T::label));
};
