#pragma once
// Wall geometry for token moves: walls flattened to polylines, the pieces indexed in a
// uniform bucket grid, and the test whether a straight move crosses a blocking piece.
// Everything is single precision; the constants are floats.

#include <cstdint>
#include <span>
#include <vector>

#include "shared/wall.hpp"

namespace kestu::shared {

// One straight piece of a flattened wall, carrying the wall's direction.
struct WallSegment {
  Point a;
  Point b;
  WallDirection dir = WallDirection::both;
};

inline constexpr float min_wall_grid_cell_size = 16.0f;
inline constexpr std::int32_t max_wall_grid_cells_per_axis = 4096;

// Segments indexed by the cells their coverage touches. A grid may span 4096 x 4096 cells,
// and a table of that many lists would dwarf any scene: a large grid stores only its
// non-empty cells, a scene-sized one a table over all of them.
struct WallGrid {
  std::vector<WallSegment> segments;
  Point origin;            // minimum x and y over the segments' finite end points
  Point extent_corner;     // maximum x and y over the same points
  float cell_size = min_wall_grid_cell_size;
  std::uint32_t cols = 1;
  std::uint32_t rows = 1;
  // Cell (col, row) has index row * cols + col. Dense: the segments of cell c are
  // cell_segments[cell_starts[c] .. cell_starts[c + 1]]. Sparse: cell_ids is ascending and
  // the segments of cell_ids[i] are cell_segments[cell_starts[i] .. cell_starts[i + 1]].
  // Either way each list is ascending.
  bool dense = false;
  std::vector<std::uint32_t> cell_ids;
  std::vector<std::uint32_t> cell_starts;
  std::vector<std::uint32_t> cell_segments;
};

// Float to integer conversions that never overflow: NaN gives 0, values beyond the range
// hold at its ends. Coordinates come from clients, so no cast may be undefined.
std::int32_t saturating_i32(double value);
std::uint64_t saturating_u64(double value);

// The polyline of a shape: at least two points, first the shape's a, last its b.
std::vector<Point> flatten_wall_shape(const WallShape& shape, float tolerance);

// Takes the segments over; the cell size is raised to at least 16.
WallGrid build_wall_grid(std::vector<WallSegment> segments, float cell_size);

// The cells the straight line from p to q covers (every cell it passes through plus about
// a cell of margin), without repeats, in the order found.
std::vector<std::uint32_t> wall_grid_cells(const WallGrid& grid, Point p, Point q);

// The segment indices stored in one cell (empty for a cell without segments).
std::span<const std::uint32_t> wall_grid_cell_segments(const WallGrid& grid, std::uint32_t cell);

// True when the straight move from start to end crosses no segment that blocks it.
// A move with a non-finite end is never clear.
bool move_is_clear(const WallGrid& grid, Point start, Point end);

}  // namespace kestu::shared
