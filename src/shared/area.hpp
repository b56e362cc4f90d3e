#pragma once
// An area document's data: a shape placed on a scene (circle, cone, line, square or ring),
// which may carry a trap, and the limits an area's data is held to.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/json.hpp"
#include "json/record.hpp"

namespace kestu::shared {

enum class AreaShape : std::uint8_t { circle, cone, line, square, ring };

// x and y are the shape's origin in scene units, angle its direction in degrees; size is
// its main measure and width the width of a line or thickness of a ring, both in the
// game's distance units. rules, ends, source and trap are kept as given; null is absent.
struct AreaData {
  std::string name;
  float x = 0.0f;
  float y = 0.0f;
  std::optional<std::string> level;
  bool hidden = false;
  AreaShape shape = AreaShape::circle;
  float angle = 0.0f;
  float size = 20.0f;
  float width = 5.0f;
  std::string look;
  std::optional<std::string> color;
  float opacity = 0.5f;
  std::optional<std::string> follows;
  std::optional<json::Value> rules;
  std::optional<json::Value> ends;
  std::optional<json::Value> source;
  std::optional<json::Value> trap;
};

inline constexpr float max_area_measure = 100000.0f;
inline constexpr std::size_t max_area_data_bytes = 16384;

// Reads an area's data and holds it to the area limits; the failure is the text the
// batch is refused with. Only reads: nothing in the data is changed.
std::expected<void, std::string> check_area_data(const json::Value& data);

}  // namespace kestu::shared

template <>
struct kestu::json::Enum<kestu::shared::AreaShape> {
  using S = kestu::shared::AreaShape;
  static constexpr std::array names{
      std::pair{S::circle, std::string_view{"circle"}}, std::pair{S::cone, std::string_view{"cone"}},
      std::pair{S::line, std::string_view{"line"}},     std::pair{S::square, std::string_view{"square"}},
      std::pair{S::ring, std::string_view{"ring"}},
  };
};

template <>
struct kestu::json::Record<kestu::shared::AreaData> {
  using A = kestu::shared::AreaData;
  static constexpr std::string_view name = "AreaData";
  static constexpr auto fields = std::make_tuple(
      field("name", &A::name), field("x", &A::x), field("y", &A::y), field("level", &A::level),
      field("hidden", &A::hidden), field("shape", &A::shape), field("angle", &A::angle),
      field("size", &A::size), field("width", &A::width), field("look", &A::look),
      field("color", &A::color), field("opacity", &A::opacity), field("follows", &A::follows),
      field("rules", &A::rules), field("ends", &A::ends), field("source", &A::source),
      field("trap", &A::trap));
};
