#pragma once
// A scene's grid: the kind of cells, their size in scene units, the distance a cell stands
// for and its unit, and the rule for diagonal steps. Reading applies no range check.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/record.hpp"

namespace kestu::shared {

enum class GridKind : std::uint8_t { square, hex_rows, hex_cols, gridless };
enum class DiagonalRule : std::uint8_t { equidistant, alternating };

struct Grid {
  GridKind kind = GridKind::square;
  float size = 100.0f;     // scene units per cell
  float distance = 5.0f;   // game distance per cell
  std::string units = "ft";
  DiagonalRule diagonals = DiagonalRule::equidistant;
  bool operator==(const Grid&) const = default;
};

}  // namespace kestu::shared

template <>
struct kestu::json::Enum<kestu::shared::GridKind> {
  using K = kestu::shared::GridKind;
  static constexpr std::array names{
      std::pair{K::square, std::string_view{"square"}},
      std::pair{K::hex_rows, std::string_view{"hex_rows"}},
      std::pair{K::hex_cols, std::string_view{"hex_cols"}},
      std::pair{K::gridless, std::string_view{"gridless"}},
  };
};

template <>
struct kestu::json::Enum<kestu::shared::DiagonalRule> {
  using D = kestu::shared::DiagonalRule;
  static constexpr std::array names{
      std::pair{D::equidistant, std::string_view{"equidistant"}},
      std::pair{D::alternating, std::string_view{"alternating"}},
  };
};

template <>
struct kestu::json::Record<kestu::shared::Grid> {
  using G = kestu::shared::Grid;
  static constexpr std::string_view name = "Grid";
  static constexpr auto fields = std::make_tuple(
      field("kind", &G::kind), field("size", &G::size), field("distance", &G::distance),
      field("units", &G::units), field("diagonals", &G::diagonals));
};
