/*
 * Compile-time tables that tie the pack manifest types to their JSON form: PackType values map to
 * strings, and each record lists JSON names beside the members they fill. Being template
 * specializations, they must be included before any code that would instantiate the JSON templates
 * for these types.
 */
#pragma once
// How pack.json's records are read and written: members by name or as an array in this
// order, unknown members skipped, `null` meaning absent where a member is optional.

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/record.hpp"
#include "server/content/pack_manifest.hpp"
#include "server/systems/dependency_record.hpp"

template <>
struct kestu::json::Enum<kestu::server::PackType> {
  using T = kestu::server::PackType;
  // The strings are what pack.json holds, independent of the enumerator names: renaming an
  // enumerator leaves existing packs readable, changing a string does not.
  static constexpr std::array names{std::pair{T::system, std::string_view{"system"}},
                                    std::pair{T::theme, std::string_view{"theme"}},
                                    std::pair{T::compendium, std::string_view{"compendium"}},
                                    std::pair{T::adventure, std::string_view{"adventure"}}};
};

template <>
struct kestu::json::Record<kestu::server::ThemeSpec> {
  using T = kestu::server::ThemeSpec;
  static constexpr std::string_view name = "ThemeSpec";
  static constexpr auto fields = std::make_tuple(json::required("css", &T::css), json::required("modes", &T::modes));
};

template <>
struct kestu::json::Record<kestu::server::AdventureSpec> {
  using T = kestu::server::AdventureSpec;
  static constexpr std::string_view name = "AdventureSpec";
  // In array form a member's place is its index here: documents 0, system 1, counts 2, created 3,
  // world 4. Putting a new member before world would shift it.
  static constexpr auto fields =
      std::make_tuple(json::required("documents", &T::documents), json::required("system", &T::system),
                      json::field("counts", &T::counts), json::field("created", &T::created, json::omit_when_empty),
                      json::field("world", &T::world, json::omit_when_empty));
};

template <>
struct kestu::json::Record<kestu::server::PackManifest> {
  using T = kestu::server::PackManifest;
  static constexpr std::string_view name = "PackManifest";
  // The same holds here: theme is index 8 and adventure 9, so reordering changes how an array is
  // read.
  static constexpr auto fields = std::make_tuple(
      json::required("id", &T::id), json::required("type", &T::type), json::required("version", &T::version),
      json::required("title", &T::title), json::field("author", &T::author), json::field("license", &T::license),
      json::field("description", &T::description), json::field("dependencies", &T::dependencies),
      json::field("theme", &T::theme, json::omit_when_empty),
      json::field("adventure", &T::adventure, json::omit_when_empty));
};
