/*
 * Reads weather through the shared record reader, passing its error line on.
 */
#include "shared/scene.hpp"

#include "shared/read_record.hpp"

namespace kestu::shared {

std::expected<Weather, std::string> read_weather(const json::Value& value) {
  return read_record<Weather>(value);
}

}  // namespace kestu::shared
