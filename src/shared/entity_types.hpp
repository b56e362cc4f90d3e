/*
 * Defines the records of an entity type, its limits and the tables that tie the records to JSON.
 * check_entity_type fills an EntityTypeData through the Record and Enum specializations at the
 * end, then applies the three limits. A member added to a struct needs an entry in its table as
 * well, or reading will not fill it.
 */
#pragma once
// User-defined entity types: a setting document of type "entityType" holds one. The server
// checks only their shape and fixed limits; what the members mean is the browser's business.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace kestu::shared {

// The `type` of a setting that holds an entity type (compared byte for byte).
inline constexpr std::string_view entity_type_setting = "entityType";

inline constexpr std::size_t max_entity_type_bytes = 65536;
inline constexpr std::size_t max_entity_type_fields = 100;
// Compared with std::string::size, so a key of 33 two-byte characters, 66 bytes, is already too
// long.
inline constexpr std::size_t max_entity_field_key_bytes = 64;

enum class EntityFieldKind : std::uint8_t { text, longtext, number, choice, image, link, links };

// key, label and kind must be given; the other members keep their defaults when left out. inverse
// may also be null, while the two lists may not.
struct EntityField {
  std::string key;
  std::string label;
  EntityFieldKind kind = EntityFieldKind::text;
  std::vector<std::string> options;
  std::vector<std::string> targets;
  std::optional<std::string> inverse;
};

struct EntitySection {
  std::string heading;
  bool secret = false;
};

// The optional members accept null as well as absence, while fields, sections and sort refuse null
// and have to be left out to get their defaults.
struct EntityTypeData {
  std::optional<std::string> extends;
  std::optional<std::string> label;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::vector<EntityField> fields;
  std::vector<EntitySection> sections;
  double sort = 0.0;
};

// Reads `data` as an entity type and holds it to the limits; the first failure is named.
std::expected<void, std::string> check_entity_type(const json::Value& data);

}  // namespace kestu::shared

template <>
struct kestu::json::Enum<kestu::shared::EntityFieldKind> {
  using E = kestu::shared::EntityFieldKind;
  // The refusal of an unknown name lists these names in this order, so reordering them changes
  // that text.
  static constexpr std::array names{std::pair{E::text, std::string_view{"text"}},
                                    std::pair{E::longtext, std::string_view{"longtext"}},
                                    std::pair{E::number, std::string_view{"number"}},
                                    std::pair{E::choice, std::string_view{"choice"}},
                                    std::pair{E::image, std::string_view{"image"}},
                                    std::pair{E::link, std::string_view{"link"}},
                                    std::pair{E::links, std::string_view{"links"}}};
};

template <>
struct kestu::json::Record<kestu::shared::EntityField> {
  using T = kestu::shared::EntityField;
  static constexpr std::string_view name = "EntityField";
  // This is also the order of the array form: ["age", "Age", "number"] fills key, label and kind.
  // An entry inserted in the middle would shift the meaning of existing arrays.
  static constexpr auto fields = std::make_tuple(
      required("key", &T::key), required("label", &T::label), required("kind", &T::kind),
      field("options", &T::options), field("targets", &T::targets), field("inverse", &T::inverse));
};

template <>
struct kestu::json::Record<kestu::shared::EntitySection> {
  using T = kestu::shared::EntitySection;
  static constexpr std::string_view name = "EntitySection";
  static constexpr auto fields =
      std::make_tuple(required("heading", &T::heading), field("secret", &T::secret));
};

template <>
struct kestu::json::Record<kestu::shared::EntityTypeData> {
  using T = kestu::shared::EntityTypeData;
  static constexpr std::string_view name = "EntityTypeData";
  // Nothing is required here, so {} reads as an entity type without fields or sections.
  static constexpr auto fields = std::make_tuple(
      field("extends", &T::extends), field("label", &T::label), field("icon", &T::icon),
      field("color", &T::color), field("fields", &T::fields), field("sections", &T::sections),
      field("sort", &T::sort));
};
