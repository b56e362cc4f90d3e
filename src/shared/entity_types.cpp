/*
 * Checks an entity type in the order of reading, stored size, field count and then each field's
 * key, and returns the first failure. Only a value that the record reader accepted reaches the
 * later steps.
 */
#include "shared/entity_types.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

#include "shared/read_record.hpp"

namespace kestu::shared {

std::expected<void, std::string> check_entity_type(const json::Value& data) {
  auto entity_type = read_record<EntityTypeData>(data);
  if (!entity_type) return std::unexpected(std::move(entity_type.error()));
  // The stored value is measured, not the record: members the record ignores count too.
  if (json::compact_size(data) > max_entity_type_bytes) {
    return std::unexpected(
        fmt::format("an entity type is limited to {} KB", max_entity_type_bytes / 1024));
  }
  const std::vector<EntityField>& fields = entity_type->fields;
  if (fields.size() > max_entity_type_fields) {
    return std::unexpected(
        fmt::format("an entity type has at most {} fields", max_entity_type_fields));
  }
  // The views point into the strings of entity_type, which outlives the set and is not changed
  // meanwhile.
  std::unordered_set<std::string_view> keys;
  keys.reserve(fields.size());
  for (const EntityField& field : fields) {
    if (field.key.empty() || field.key.size() > max_entity_field_key_bytes) {
      return std::unexpected(
          fmt::format("a field needs a key of at most {} characters", max_entity_field_key_bytes));
    }
    // insert reports false in second for a key already present. Keys compare by bytes, so "A" and
    // "a" may coexist.
    if (!keys.insert(field.key).second) {
      return std::unexpected(fmt::format("two fields share the key {}", field.key));
    }
  }
  return {};
}

}  // namespace kestu::shared
