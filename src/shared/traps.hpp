#pragma once
// Trap areas on a token's move: which trap a straight move runs into (or comes within
// spotting range of) first, and where the token stands when it does.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include "shared/area.hpp"
#include "shared/grid.hpp"
#include "shared/wall.hpp"

namespace kestu::shared {

// One trap as the caller presents it; the list order decides ties at one sample point.
struct TrapEntry {
  std::reference_wrapper<const AreaData> area;
  std::optional<float> passive = std::nullopt;  // the moving token's passive score against this trap
  std::optional<float> detect = std::nullopt;   // the score a passive must reach to spot it
  float range = 2.0f;            // grid cells beyond the footprint it can be spotted from
  bool spotted = false;          // the moving user has spotted it already
};

enum class TrapEvent : std::uint8_t { triggered, spotted };

struct TrapHit {
  std::size_t index = 0;  // position in the caller's list
  TrapEvent kind = TrapEvent::triggered;
  Point point;            // where the token stood when it happened
  bool operator==(const TrapHit&) const = default;
};

// Walks the move from `from` to `to` in steps of a quarter cell (at least one scene unit)
// and answers the first trap triggered or spotted. Width and height are the token's size
// in grid cells. A move with a non-finite end meets nothing.
std::optional<TrapHit> find_triggered_traps(Point from, Point to, float width, float height, const Grid& grid,
                                            std::span<const TrapEntry> traps);

// Whether the footprint of a token of that size, centred at the point, overlaps the area.
bool trap_hit_test(const AreaData& area, const Grid& grid, Point point, float width, float height);

// Whether one point lies in the area's shape.
bool area_contains_point(const AreaData& area, const Grid& grid, Point point);

}  // namespace kestu::shared
