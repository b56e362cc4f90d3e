/*
 * Checks an area's data in three steps, reading, number ranges, then compact size, and returns the
 * message of the first that fails.
 */
#include "shared/area.hpp"

#include <cmath>

#include "shared/read_record.hpp"

namespace kestu::shared {

namespace {

constexpr std::string_view out_of_range_message =
    "an area's place, size, width and opacity must be numbers in range";
constexpr std::string_view too_large_message = "an area is limited to 16 KB";

// Zero or positive (negative zero counts as zero) and at most the limit; NaN fails.
bool within(float value, float limit) { return value >= 0.0f && value <= limit; }

}  // namespace

std::expected<void, std::string> check_area_data(const json::Value& data) {
  auto area = read_record<AreaData>(data);
  if (!area) return std::unexpected(std::move(area.error()));
  // Position and angle have no limit but must be finite: 1e39 overflows a float and is refused
  // here.
  const bool in_range = std::isfinite(area->x) && std::isfinite(area->y) && std::isfinite(area->angle) &&
                        within(area->size, max_area_measure) && within(area->width, max_area_measure) &&
                        within(area->opacity, 1.0f);
  if (!in_range) return std::unexpected(std::string(out_of_range_message));
  // Measures the submitted value, so the free-form members count towards the limit as well.
  if (json::compact_size(data) > max_area_data_bytes) return std::unexpected(std::string(too_large_message));
  return {};
}

}  // namespace kestu::shared
