#pragma once
// A wall document's data: where the wall runs, what it stops, which side it acts on,
// whether it is a door and in which state, its levels and its height.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace kestu::shared {

// A position in scene units. Walls, moves and traps all work in single precision so the
// same numbers come out on every machine.
struct Point {
  float x = 0.0f;
  float y = 0.0f;
  bool operator==(const Point&) const = default;
};

enum class SenseRestriction : std::uint8_t { none, limited, normal, proximity, reverse_proximity };
enum class WallDirection : std::uint8_t { both, left, right };
enum class DoorType : std::uint8_t { none, door, secret };
enum class DoorState : std::uint8_t { closed, open, locked };

struct Senses {
  SenseRestriction move = SenseRestriction::normal;
  SenseRestriction sight = SenseRestriction::normal;
  SenseRestriction light = SenseRestriction::normal;
  SenseRestriction sound = SenseRestriction::normal;
  bool operator==(const Senses&) const = default;
};

struct SegmentShape {
  Point a;
  Point b;
  bool operator==(const SegmentShape&) const = default;
};

// The bulge is the signed distance of the arc's middle from its chord.
struct ArcShape {
  Point a;
  Point b;
  float bulge = 0.0f;
  bool operator==(const ArcShape&) const = default;
};

// Members in path order: the curve runs from a past c1 and c2 to b.
struct BezierShape {
  Point a;
  Point c1;
  Point c2;
  Point b;
  bool operator==(const BezierShape&) const = default;
};

// Tagged by "kind": segment, arc, bezier (the variant index is the tag's index).
using WallShape = std::variant<SegmentShape, ArcShape, BezierShape>;

struct WallData {
  WallShape shape = SegmentShape{{0.0f, 0.0f}, {100.0f, 0.0f}};
  Senses senses;
  WallDirection dir = WallDirection::both;
  DoorType door = DoorType::none;
  DoorState door_state = DoorState::closed;
  std::vector<std::string> levels;
  std::optional<std::array<float, 2>> height;
  bool operator==(const WallData&) const = default;
};

}  // namespace kestu::shared
