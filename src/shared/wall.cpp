/*
 * Instantiates the generic record reader for both wall types, so callers need only the
 * declarations in the header.
 */
#include "shared/wall.hpp"

#include "shared/read_record.hpp"

namespace kestu::shared {

std::expected<WallShape, std::string> read_wall_shape(const json::Value& value) {
  return read_record<WallShape>(value);
}

std::expected<WallData, std::string> read_wall_data(const json::Value& value) {
  return read_record<WallData>(value);
}

}  // namespace kestu::shared
