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
#include "json/record.hpp"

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

// Readers with the JSON reader's message as the failure text.
std::expected<WallShape, std::string> read_wall_shape(const json::Value& value);
std::expected<WallData, std::string> read_wall_data(const json::Value& value);

}  // namespace kestu::shared

// A point is written [x, y]: an array of exactly two numbers.
template <>
struct kestu::json::Custom<kestu::shared::Point> {
  template <class Node>
  static Status read(const Node& node, kestu::shared::Point& out) {
    std::array<float, 2> pair{};
    Status status = read_into(node, pair);
    if (!status) return status;
    out = {pair[0], pair[1]};
    return {};
  }
  static void write(Writer& writer, const kestu::shared::Point& point) {
    writer.begin_array();
    writer.f32(point.x);
    writer.f32(point.y);
    writer.end_array();
  }
};

template <>
struct kestu::json::Enum<kestu::shared::SenseRestriction> {
  using S = kestu::shared::SenseRestriction;
  static constexpr std::array names{
      std::pair{S::none, std::string_view{"none"}},
      std::pair{S::limited, std::string_view{"limited"}},
      std::pair{S::normal, std::string_view{"normal"}},
      std::pair{S::proximity, std::string_view{"proximity"}},
      std::pair{S::reverse_proximity, std::string_view{"reverse_proximity"}},
  };
};

template <>
struct kestu::json::Enum<kestu::shared::WallDirection> {
  using D = kestu::shared::WallDirection;
  static constexpr std::array names{
      std::pair{D::both, std::string_view{"both"}},
      std::pair{D::left, std::string_view{"left"}},
      std::pair{D::right, std::string_view{"right"}},
  };
};

template <>
struct kestu::json::Enum<kestu::shared::DoorType> {
  using D = kestu::shared::DoorType;
  static constexpr std::array names{
      std::pair{D::none, std::string_view{"none"}},
      std::pair{D::door, std::string_view{"door"}},
      std::pair{D::secret, std::string_view{"secret"}},
  };
};

template <>
struct kestu::json::Enum<kestu::shared::DoorState> {
  using D = kestu::shared::DoorState;
  static constexpr std::array names{
      std::pair{D::closed, std::string_view{"closed"}},
      std::pair{D::open, std::string_view{"open"}},
      std::pair{D::locked, std::string_view{"locked"}},
  };
};

template <>
struct kestu::json::Record<kestu::shared::Senses> {
  using S = kestu::shared::Senses;
  static constexpr std::string_view name = "Senses";
  static constexpr auto fields = std::make_tuple(field("move", &S::move), field("sight", &S::sight),
                                                 field("light", &S::light), field("sound", &S::sound));
};

template <>
struct kestu::json::Record<kestu::shared::SegmentShape> {
  using S = kestu::shared::SegmentShape;
  static constexpr std::string_view name = "Segment";
  static constexpr auto fields = std::make_tuple(required("a", &S::a), required("b", &S::b));
};

template <>
struct kestu::json::Record<kestu::shared::ArcShape> {
  using A = kestu::shared::ArcShape;
  static constexpr std::string_view name = "Arc";
  static constexpr auto fields =
      std::make_tuple(required("a", &A::a), required("b", &A::b), required("bulge", &A::bulge));
};

template <>
struct kestu::json::Record<kestu::shared::BezierShape> {
  using B = kestu::shared::BezierShape;
  static constexpr std::string_view name = "Bezier";
  static constexpr auto fields = std::make_tuple(required("a", &B::a), required("c1", &B::c1),
                                                 required("c2", &B::c2), required("b", &B::b));
};

template <>
struct kestu::json::Union<kestu::shared::WallShape> {
  static constexpr std::string_view name = "WallShape";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array variants{variant("segment", "Segment"), variant("arc", "Arc"),
                                       variant("bezier", "Bezier")};
};

// The tag must be one of the three names: the generic union reader would also take a
// variant's number, which a wall's "kind" never is.
template <>
struct kestu::json::Custom<kestu::shared::WallShape> {
  template <class Node>
  static Status read(const Node& node, kestu::shared::WallShape& out) {
    std::optional<Node> tag;
    const Kind kind = kind_of(node);
    if (kind == Kind::object) {
      Status found = for_each_member(node, [&](std::string_view key, const Node& member) -> Status {
        if (key == Union<kestu::shared::WallShape>::tag && !tag) tag = member;
        return {};
      });
      if (!found) return found;
    } else if (kind == Kind::array && size_of(node) > 0) {
      Status found = for_each_element(node, [&](const Node& element, std::size_t index) -> Status {
        if (index == 0) tag = element;
        return {};
      });
      if (!found) return found;
    }
    if (tag && kind_of(*tag) != Kind::string) {
      Failure failure = invalid_type(*tag, "variant identifier");
      place(node, failure);
      return std::unexpected(std::move(failure));
    }
    return detail::read_union(node, out);
  }
  static void write(Writer& writer, const kestu::shared::WallShape& shape) {
    using U = Union<kestu::shared::WallShape>;
    writer.begin_object();
    writer.key(U::tag);
    writer.string(U::variants[shape.index()].tag);
    std::visit([&](const auto& alternative) { write_members(writer, alternative); }, shape);
    writer.end_object();
  }
};

template <>
struct kestu::json::Record<kestu::shared::WallData> {
  using W = kestu::shared::WallData;
  static constexpr std::string_view name = "WallData";
  static constexpr auto fields = std::make_tuple(
      field("shape", &W::shape), field("senses", &W::senses), field("dir", &W::dir), field("door", &W::door),
      field("door_state", &W::door_state), field("levels", &W::levels), field("height", &W::height));
};
