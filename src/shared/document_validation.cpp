/*
 * Decides whether the JSON data of a document fits its kind, without keeping anything it read.
 * validate_document runs validate_kind_data first and adds the entity type rules for matching
 * settings; the first failure ends the check and its text is returned.
 */
#include "shared/document_validation.hpp"

#include "shared/area.hpp"
#include "shared/entity_types.hpp"
#include "shared/entry.hpp"
#include "shared/read_record.hpp"
#include "shared/scene.hpp"
#include "shared/token.hpp"
#include "shared/wall.hpp"

namespace kestu::shared {
namespace {

// Validation keeps only the outcome of a reading; the record is dropped at once.
template <class T>
std::expected<void, std::string> outcome_of(std::expected<T, std::string> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

template <class T>
std::expected<void, std::string> readable_as(const json::Value& data) {
  return outcome_of(read_record<T>(data));
}

}  // namespace

std::expected<void, std::string> validate_kind_data(DocKind kind, const json::Value& data) {
  if (!data.is_object()) return std::unexpected(std::string("document data must be an object"));
  // With no default label, a compiler that warns about unhandled enumerators can point to a kind
  // added without a decision here.
  switch (kind) {
    case DocKind::scene:
      return readable_as<SceneData>(data);
    case DocKind::level:
      return readable_as<LevelData>(data);
    case DocKind::token:
      return readable_as<TokenData>(data);
    case DocKind::wall:
      // Walls have their own reader that returns a record, while the area and entry checks below
      // already return a bare outcome.
      return outcome_of(read_wall_data(data));
    case DocKind::light:
      return readable_as<LightData>(data);
    case DocKind::emitter:
      return readable_as<EmitterData>(data);
    case DocKind::region:
      return readable_as<RegionData>(data);
    case DocKind::area:
      return check_area_data(data);
    case DocKind::entry:
      return check_entry_data(data);
    // For these kinds being an object is enough; settings get their further rule in
    // validate_document, which knows the type.
    case DocKind::actor:
    case DocKind::item:
    case DocKind::chat_message:
    case DocKind::combat:
    case DocKind::combatant:
    case DocKind::setting:
    case DocKind::fog:
    case DocKind::effect:
    case DocKind::journal:
    case DocKind::page:
    case DocKind::roll_table:
    case DocKind::macro:
    case DocKind::playlist:
    case DocKind::folder:
      return {};
  }
  return {};
}

std::expected<void, std::string> validate_document(DocKind kind,
                                                   std::optional<std::string_view> type,
                                                   const json::Value& data) {
  if (auto checked = validate_kind_data(kind, data); !checked) return checked;
  // An absent type compares unequal to the string, so a setting without a type is accepted here.
  if (kind != DocKind::setting || type != entity_type_setting) return {};
  return check_entity_type(data);
}

}  // namespace kestu::shared
