#include "shared/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace kestu::shared {

namespace {

constexpr float min_flatten_tolerance = 0.01f;
constexpr float straight_arc_limit = 0.001f;  // bulge or chord below this: a straight piece
constexpr float min_arc_step_angle = 0.001f;
constexpr std::uint64_t min_arc_steps = 2;
constexpr std::uint64_t max_arc_steps = 256;
constexpr int max_bezier_depth = 12;
constexpr float parallel_limit = 1e-9f;
// Grids up to this many cells keep a table over all of them; larger ones only their
// non-empty cells.
constexpr std::uint64_t dense_cell_limit = 1 << 16;
// A crossing this close to either end of the move (in units of the move) does not count,
// so a token can step onto a wall line and away from it.
constexpr float move_end_margin = 0.0001f;
// A crossing this far beyond either end of a segment (in units of the segment) still
// counts, so two walls meeting at a corner leave no gap.
constexpr float segment_end_margin = 0.0001f;

bool is_finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

float cross(Point u, Point v) { return u.x * v.y - u.y * v.x; }
Point minus(Point u, Point v) { return {u.x - v.x, u.y - v.y}; }
Point midpoint(Point u, Point v) { return {(u.x + v.x) * 0.5f, (u.y + v.y) * 0.5f}; }
float length(Point v) { return std::sqrt(v.x * v.x + v.y * v.y); }

std::vector<Point> flatten_arc(const ArcShape& arc, float tol) {
  const Point a = arc.a;
  const Point b = arc.b;
  const float chord = length(minus(b, a));
  const float bulge = arc.bulge;
  const float abs_bulge = std::fabs(bulge);
  if (abs_bulge < straight_arc_limit || chord < straight_arc_limit) return {a, b};

  const float r = (bulge * bulge + chord * chord / 4.0f) / (2.0f * abs_bulge);
  const Point normal{-(b.y - a.y) / chord, (b.x - a.x) / chord};
  const Point mid = midpoint(a, b);
  const float sign = bulge > 0.0f ? 1.0f : (bulge < 0.0f ? -1.0f : bulge);
  const float offset = sign * (r - abs_bulge);
  const Point centre{mid.x - offset * normal.x, mid.y - offset * normal.y};

  const float theta0 = std::atan2(a.y - centre.y, a.x - centre.x);
  const float half = std::atan2(chord / 2.0f, r - abs_bulge);
  const float sweep = -2.0f * half * sign;
  const float step_angle = std::acos(1.0f - std::min(tol / r, 1.0f));
  const float wanted = std::ceil(std::fabs(sweep) / (2.0f * std::max(step_angle, min_arc_step_angle)));
  const std::uint64_t steps = std::clamp(saturating_u64(wanted), min_arc_steps, max_arc_steps);

  std::vector<Point> points;
  points.reserve(steps + 1);
  const float k = static_cast<float>(steps);
  for (std::uint64_t i = 0; i <= steps; ++i) {
    const float theta = theta0 + static_cast<float>(i) * sweep / k;
    points.push_back({centre.x + r * std::cos(theta), centre.y + r * std::sin(theta)});
  }
  points.front() = a;
  points.back() = b;
  return points;
}

// Splits at the parameter midpoint until each piece's control points lie within tol of its
// chord, at most 12 levels deep; appends the end point of every flat piece in path order.
void subdivide_bezier(Point p0, Point p1, Point p2, Point p3, int depth, float tol,
                      std::vector<Point>& out) {
  while (depth < max_bezier_depth) {
    const Point d = minus(p3, p0);
    const float chord = std::max(length(d), 0.000001f);
    const float dist1 = std::fabs(cross(minus(p1, p0), d)) / chord;
    const float dist2 = std::fabs(cross(minus(p2, p0), d)) / chord;
    if (tol >= std::max(dist1, dist2)) break;
    const Point m01 = midpoint(p0, p1);
    const Point m12 = midpoint(p1, p2);
    const Point m23 = midpoint(p2, p3);
    const Point m012 = midpoint(m01, m12);
    const Point m123 = midpoint(m12, m23);
    const Point m = midpoint(m012, m123);
    ++depth;
    subdivide_bezier(p0, m01, m012, m, depth, tol, out);
    p0 = m;
    p1 = m123;
    p2 = m23;
  }
  out.push_back(p3);
}

// The part of a line inside a rectangle, in double.
struct ClippedLine {
  double px, py, qx, qy;
};

struct Rect {
  double min_x, min_y, max_x, max_y;
};

// Liang-Barsky clipping in double, so that enormous coordinates neither overflow nor lose
// the crossing. The ends are then clamped into the rectangle: with coordinates far larger
// than the rectangle an edge parameter can round to exactly 0 or 1, and an end left outside
// would let the walk's length follow the coordinates instead of the rectangle.
std::optional<ClippedLine> clip_to_rect(Point p, Point q, const Rect& rect) {
  const double dx = double(q.x) - double(p.x);
  const double dy = double(q.y) - double(p.y);
  const std::pair<double, double> edges[4] = {
      {-dx, double(p.x) - rect.min_x},
      {dx, rect.max_x - double(p.x)},
      {-dy, double(p.y) - rect.min_y},
      {dy, rect.max_y - double(p.y)},
  };
  double t0 = 0.0;
  double t1 = 1.0;
  for (const auto& [denominator, distance] : edges) {
    if (denominator == 0.0) {
      if (distance < 0.0) return std::nullopt;
      continue;
    }
    const double t = distance / denominator;
    if (denominator < 0.0) {
      t0 = std::max(t0, t);
    } else {
      t1 = std::min(t1, t);
    }
  }
  if (t0 > t1) return std::nullopt;
  const auto at = [](double from, double to, double delta, double t) {
    return t <= 0.5 ? from + delta * t : to - delta * (1.0 - t);
  };
  const auto clamp_x = [&](double x) { return std::clamp(x, rect.min_x, rect.max_x); };
  const auto clamp_y = [&](double y) { return std::clamp(y, rect.min_y, rect.max_y); };
  return ClippedLine{clamp_x(at(p.x, q.x, dx, t0)), clamp_y(at(p.y, q.y, dy, t0)),
                     clamp_x(at(p.x, q.x, dx, t1)), clamp_y(at(p.y, q.y, dy, t1))};
}

}  // namespace

std::int32_t saturating_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (value >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::uint64_t saturating_u64(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  // 2^64 is the first double past the range.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::vector<Point> flatten_wall_shape(const WallShape& shape, float tolerance) {
  // A NaN tolerance fails the comparison and takes the floor too.
  const float tol = tolerance > min_flatten_tolerance ? tolerance : min_flatten_tolerance;
  if (const auto* segment = std::get_if<SegmentShape>(&shape)) return {segment->a, segment->b};
  if (const auto* arc = std::get_if<ArcShape>(&shape)) return flatten_arc(*arc, tol);
  const auto& curve = std::get<BezierShape>(shape);
  std::vector<Point> points{curve.a};
  subdivide_bezier(curve.a, curve.c1, curve.c2, curve.b, 0, tol, points);
  return points;
}

WallGrid build_wall_grid(std::vector<WallSegment> segments, float cell_size) {
  WallGrid grid;
  grid.segments = std::move(segments);
  const float cell = cell_size > min_wall_grid_cell_size ? cell_size : min_wall_grid_cell_size;
  grid.cell_size = cell;

  // Non-finite coordinates are left out of the extent: such a segment can never be hit,
  // and an infinite corner would push every other wall out of the grid.
  constexpr float inf = std::numeric_limits<float>::infinity();
  Point low{inf, inf};
  Point high{-inf, -inf};
  for (const WallSegment& segment : grid.segments) {
    for (const Point end : {segment.a, segment.b}) {
      if (std::isfinite(end.x)) {
        low.x = std::min(low.x, end.x);
        high.x = std::max(high.x, end.x);
      }
      if (std::isfinite(end.y)) {
        low.y = std::min(low.y, end.y);
        high.y = std::max(high.y, end.y);
      }
    }
  }
  if (low.x > high.x) {
    low.x = 0.0f;
    high.x = cell;
  }
  if (low.y > high.y) {
    low.y = 0.0f;
    high.y = cell;
  }
  grid.origin = low;
  grid.extent_corner = high;
  const auto cells_along = [cell](float from, float to) {
    const std::int64_t count = std::int64_t(saturating_i32(std::floor((to - from) / cell))) + 1;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 1, max_wall_grid_cells_per_axis));
  };
  grid.cols = cells_along(low.x, high.x);
  grid.rows = cells_along(low.y, high.y);

  const std::uint64_t cell_count = std::uint64_t(grid.cols) * grid.rows;
  if (cell_count <= dense_cell_limit) {
    // A scene-sized grid: a table over every cell, counted in one walk and filled in a
    // second, so no list of pairs is built on the way.
    grid.dense = true;
    grid.cell_starts.assign(cell_count + 1, 0);
    for (const WallSegment& segment : grid.segments)
      for (const std::uint32_t cell_id : wall_grid_cells(grid, segment.a, segment.b)) ++grid.cell_starts[cell_id + 1];
    for (std::uint64_t i = 0; i < cell_count; ++i) grid.cell_starts[i + 1] += grid.cell_starts[i];
    grid.cell_segments.resize(grid.cell_starts.back());
    std::vector<std::uint32_t> fill(grid.cell_starts.begin(), grid.cell_starts.end() - 1);
    for (std::uint32_t i = 0; i < grid.segments.size(); ++i)
      for (const std::uint32_t cell_id : wall_grid_cells(grid, grid.segments[i].a, grid.segments[i].b))
        grid.cell_segments[fill[cell_id]++] = i;
    return grid;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // (cell, segment), segments ascending
  for (std::uint32_t i = 0; i < grid.segments.size(); ++i) {
    for (const std::uint32_t cell_id : wall_grid_cells(grid, grid.segments[i].a, grid.segments[i].b))
      entries.emplace_back(cell_id, i);
  }
  // A grid stretched by far-off walls: only the cells that hold segments.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [cell_id, segment] : entries) {
    if (grid.cell_ids.empty() || grid.cell_ids.back() != cell_id) {
      grid.cell_ids.push_back(cell_id);
      grid.cell_starts.push_back(static_cast<std::uint32_t>(grid.cell_segments.size()));
    }
    grid.cell_segments.push_back(segment);
  }
  grid.cell_starts.push_back(static_cast<std::uint32_t>(grid.cell_segments.size()));
  return grid;
}

std::span<const std::uint32_t> wall_grid_cell_segments(const WallGrid& grid, std::uint32_t cell) {
  const std::uint32_t* base = grid.cell_segments.data();
  if (grid.dense) {
    if (std::uint64_t(cell) + 1 >= grid.cell_starts.size()) return {};
    return {base + grid.cell_starts[cell], base + grid.cell_starts[cell + 1]};
  }
  const auto found = std::lower_bound(grid.cell_ids.begin(), grid.cell_ids.end(), cell);
  if (found == grid.cell_ids.end() || *found != cell) return {};
  const auto slot = static_cast<std::size_t>(found - grid.cell_ids.begin());
  return {base + grid.cell_starts[slot], base + grid.cell_starts[slot + 1]};
}

std::vector<std::uint32_t> wall_grid_cells(const WallGrid& grid, Point p, Point q) {
  std::vector<std::uint32_t> found;
  // A line with a non-finite end can never be crossed or cross anything: no cell.
  if (!is_finite(p) || !is_finite(q)) return found;
  const float cell = grid.cell_size;

  // Samples farther out than one cell beyond the grid bring no cell of it, so the walk is
  // clipped to that rectangle: its length is bounded by the grid, not by the coordinates.
  const Rect rect{double(grid.origin.x) - cell, double(grid.origin.y) - cell,
                  double(grid.origin.x) + double(grid.cols + 1) * cell,
                  double(grid.origin.y) + double(grid.rows + 1) * cell};
  const auto clipped = clip_to_rect(p, q, rect);
  if (!clipped) return found;
  p = Point{static_cast<float>(clipped->px), static_cast<float>(clipped->py)};
  q = Point{static_cast<float>(clipped->qx), static_cast<float>(clipped->qy)};

  // Half a cell between samples; the clipped piece is at most the rectangle's diagonal, so
  // the count stays below twice the rectangle's width plus its height in cells.
  const double clipped_length = std::hypot(clipped->qx - clipped->px, clipped->qy - clipped->py);
  const std::uint64_t most_samples = 2 * (std::uint64_t(grid.cols) + grid.rows + 4);
  std::uint64_t n = std::min(saturating_u64(std::ceil(clipped_length / (0.5 * double(cell)))), most_samples);
  if (n == 0) n = 1;
  // Along a straight line the sample's column and row only ever move one way, so the
  // samples whose block holds a given cell form one run: a cell is new exactly when the
  // previous sample's block did not hold it.
  std::int64_t previous_cx = 0;
  std::int64_t previous_cy = 0;
  bool have_previous = false;
  const float nf = static_cast<float>(n);
  for (std::uint64_t k = 0; k <= n; ++k) {
    const float f = static_cast<float>(k) / nf;
    const float sx = p.x + (q.x - p.x) * f;
    const float sy = p.y + (q.y - p.y) * f;
    const std::int64_t cx = saturating_i32(std::floor((sx - grid.origin.x) / cell));
    const std::int64_t cy = saturating_i32(std::floor((sy - grid.origin.y) / cell));
    if (have_previous && cx == previous_cx && cy == previous_cy) continue;
    for (std::int64_t row = cy - 1; row <= cy + 1; ++row) {
      if (row < 0 || row >= std::int64_t(grid.rows)) continue;
      for (std::int64_t col = cx - 1; col <= cx + 1; ++col) {
        if (col < 0 || col >= std::int64_t(grid.cols)) continue;
        if (have_previous && std::abs(col - previous_cx) <= 1 && std::abs(row - previous_cy) <= 1) continue;
        found.push_back(static_cast<std::uint32_t>(row * grid.cols + col));
      }
    }
    previous_cx = cx;
    previous_cy = cy;
    have_previous = true;
  }
  return found;
}

bool move_is_clear(const WallGrid& grid, Point start, Point end) {
  // A move to or from a non-finite point has no path to test; it must not pass.
  if (!is_finite(start) || !is_finite(end)) return false;
  if (grid.segments.empty()) return true;

  // Hits are judged along the whole move, so the end margins are a share of its full
  // length; only the walk that finds the nearby cells is bounded by the grid.
  const Point p = start;
  const Point d = minus(end, start);
  if (!is_finite(d)) return false;  // a move too long for a float has no length to measure
  const float t_low = move_end_margin;
  const float t_high = 1.0f - move_end_margin;

  std::vector<bool> examined(grid.segments.size(), false);
  for (const std::uint32_t cell_id : wall_grid_cells(grid, start, end)) {
    for (const std::uint32_t index : wall_grid_cell_segments(grid, cell_id)) {
      if (examined[index]) continue;
      examined[index] = true;
      const WallSegment& segment = grid.segments[index];
      const Point e = minus(segment.b, segment.a);
      const float den = cross(d, e);
      if (std::fabs(den) < parallel_limit) continue;
      const Point from_start = minus(segment.a, p);
      const float t = cross(from_start, e) / den;
      const float u = cross(from_start, d) / den;
      // Written so that NaN fails every comparison and never hits.
      if (!(t >= t_low && t <= t_high && u >= -segment_end_margin && u <= 1.0f + segment_end_margin))
        continue;
      if (segment.dir != WallDirection::both) {
        const float side = e.x * (p.y - segment.a.y) - e.y * (p.x - segment.a.x);
        const bool blocks = segment.dir == WallDirection::left ? side > 0.0f : !(side > 0.0f);
        if (!blocks) continue;
      }
      return false;
    }
  }
  return true;
}

}  // namespace kestu::shared
