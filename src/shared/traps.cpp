#include "shared/traps.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "shared/geometry.hpp"

namespace kestu::shared {

namespace {

constexpr float degrees_to_radians = 0.017453292f;
constexpr float fallback_distance = 5.0f;  // game distance per cell when the grid has none
constexpr float tolerance_per_unit = 0.001f;
// Positions, token sizes and spotting ranges are not bounded by their readers. The walk
// skips samples and footprint cells that cannot meet a trap, which keeps sane moves cheap;
// this caps what is left for absurd input (far-off points, tokens millions of cells wide).
constexpr std::uint64_t work_budget = std::uint64_t{1} << 24;
// Filters below work in double and must never drop a cell or sample the single-precision
// tests would accept; they are widened by this share of the magnitudes involved.
// (Single precision errs by about 1e-7 of those magnitudes.)
constexpr double filter_slack = 4e-6;
// A footprint is at most this many cells along each axis (about six million scene units on
// a 100-unit grid): beyond that single precision cannot tell its cells apart anyway.
constexpr std::int32_t max_footprint_cells = 65536;

struct Budget {
  std::uint64_t left = work_budget;
  bool spend() {
    if (left == 0) return false;
    --left;
    return true;
  }
};

// The grid's values the tests share.
struct Scale {
  float size = 0.0f;        // the grid's size as given
  float per_unit = 1.0f;    // scene units per game distance unit
  float tolerance = 0.0f;
  bool snapping = false;
};

Scale grid_scale(const Grid& grid) {
  Scale scale;
  scale.size = grid.size;
  const float cell = grid.size > 1.0f ? grid.size : 1.0f;  // NaN takes 1 as well
  const float distance = grid.distance > 0.0f ? grid.distance : fallback_distance;
  scale.per_unit = cell / distance;
  scale.tolerance = tolerance_per_unit * scale.per_unit;
  scale.snapping = grid.size > 0.0f && grid.kind == GridKind::square;
  return scale;
}

// A token's extent in whole cells: at least 1, halves rounded away from zero.
std::int32_t cell_count(float cells) { return saturating_i32(std::round(cells > 1.0f ? cells : 1.0f)); }
std::int32_t footprint_cells(float cells) { return std::min(cell_count(cells), max_footprint_cells); }

// Odd counts centre on a cell, even counts on a grid line.
float snap_coordinate(float c, float cells, float size) {
  if (cell_count(cells) % 2 != 0) return (std::floor(c / size) + 0.5f) * size;
  return std::round(c / size) * size;
}

Point snap_point(Point p, float width, float height, const Scale& scale) {
  if (!scale.snapping) return p;
  return {snap_coordinate(p.x, width, scale.size), snap_coordinate(p.y, height, scale.size)};
}

// An area with its measures in scene units, computed once per walk.
struct PreparedArea {
  const AreaData* area = nullptr;
  float radius = 0.0f;  // R: the size in scene units
  float across = 0.0f;  // Wd: the width in scene units
  float tolerance = 0.0f;
  float cos_angle = 1.0f;
  float sin_angle = 0.0f;
  double bound = 0.0;   // every point of the shape lies this close to its origin (NaN: unknown)
};

PreparedArea prepare(const AreaData& area, const Scale& scale) {
  PreparedArea a;
  a.area = &area;
  a.radius = area.size * scale.per_unit;
  a.across = area.width * scale.per_unit;
  a.tolerance = scale.tolerance;
  const float theta = area.angle * degrees_to_radians;
  a.cos_angle = std::cos(theta);
  a.sin_angle = std::sin(theta);
  a.bound = 1.25 * (std::fabs(double(a.radius)) + std::fabs(double(a.across))) + 3.0 * std::fabs(double(a.tolerance));
  return a;
}

bool contains(const PreparedArea& a, Point q) {
  const float r = a.radius;
  const float eps = a.tolerance;
  const float dx = q.x - a.area->x;
  const float dy = q.y - a.area->y;
  switch (a.area->shape) {
    case AreaShape::circle: return dx * dx + dy * dy <= (r + eps) * (r + eps);
    case AreaShape::ring: {
      const float distance = std::sqrt(dx * dx + dy * dy);
      const float inner = r - a.across > 0.0f ? r - a.across : 0.0f;  // NaN counts as 0
      return distance <= r + eps && distance >= inner - eps;
    }
    default: break;
  }
  const float along = dx * a.cos_angle + dy * a.sin_angle;
  const float side = std::fabs(dx * a.sin_angle - dy * a.cos_angle);
  switch (a.area->shape) {
    case AreaShape::cone: return -eps <= along && along <= r + eps && side <= along * 0.5f + eps;
    case AreaShape::line: return -eps <= along && along <= r + eps && side <= a.across * 0.5f + eps;
    case AreaShape::square: return std::fabs(along) <= r * 0.5f + eps && side <= r * 0.5f + eps;
    default: return false;
  }
}

// A range of offsets from the area's x along one row. Conservative: it holds every offset
// the exact test accepts, and is whole (-inf, inf) when it cannot be worked out.
struct Span {
  double low = -std::numeric_limits<double>::infinity();
  double high = std::numeric_limits<double>::infinity();
};

// The spans of the row at offset dy from the area's origin that can hold points of the
// shape: at most two (a ring's row may cross its hole).
std::size_t row_spans(const PreparedArea& a, double dy, double slack, std::array<Span, 2>& spans) {
  const double r = a.radius;
  const double eps = a.tolerance;
  const auto disc_span = [&](double radius) -> std::optional<Span> {
    if (std::isnan(radius)) return Span{};
    const double wide = radius + slack;
    if (std::fabs(dy) > wide) return std::nullopt;
    const double half = std::sqrt(std::max(wide * wide - dy * dy, 0.0));
    return Span{-half, half};
  };
  const AreaShape shape = a.area->shape;
  if (shape == AreaShape::circle || shape == AreaShape::ring) {
    const auto outer = disc_span(std::fabs(r + eps));
    if (!outer) return 0;
    if (shape == AreaShape::ring) {
      const float inner_f = a.radius - a.across > 0.0f ? a.radius - a.across : 0.0f;
      const double hole = double(inner_f) - eps - slack;
      if (hole > std::fabs(dy) && std::isfinite(outer->high)) {
        const double half = std::sqrt(hole * hole - dy * dy);
        spans[0] = {outer->low, -half};
        spans[1] = {half, outer->high};
        return 2;
      }
    }
    spans[0] = *outer;
    return 1;
  }

  // Directed shapes are convex: each is four half-planes af * along + ag * side <= bound,
  // with side signed here, which become bounds on dx for a fixed dy.
  struct HalfPlane {
    double along;
    double side;
    double bound;
  };
  std::array<HalfPlane, 4> planes{};
  if (shape == AreaShape::cone)
    planes = {{{-1, 0, eps}, {1, 0, r + eps}, {-0.5, 1, eps}, {-0.5, -1, eps}}};
  else if (shape == AreaShape::line)
    planes = {{{-1, 0, eps}, {1, 0, r + eps}, {0, 1, double(a.across) * 0.5 + eps}, {0, -1, double(a.across) * 0.5 + eps}}};
  else
    planes = {{{1, 0, r * 0.5 + eps}, {-1, 0, r * 0.5 + eps}, {0, 1, r * 0.5 + eps}, {0, -1, r * 0.5 + eps}}};
  const double c = a.cos_angle;
  const double s = a.sin_angle;
  Span span;
  for (const HalfPlane& plane : planes) {
    const double alpha = plane.along * c + plane.side * s;
    const double beta = plane.bound + slack * (std::fabs(plane.along) + std::fabs(plane.side)) -
                        dy * (plane.along * s - plane.side * c);
    if (std::isnan(alpha) || std::isnan(beta)) continue;
    if (alpha == 0.0) {
      if (beta < 0.0) return 0;
      continue;
    }
    if (alpha > 0.0)
      span.high = std::min(span.high, beta / alpha);
    else
      span.low = std::max(span.low, beta / alpha);
  }
  if (!(span.low <= span.high)) return 0;
  spans[0] = span;
  return 1;
}

// Lattice indices whose centres origin + (i + 0.5) * size can lie in [low, high], widened
// by one on each side and clamped to 0 .. count - 1. NaN bounds give the whole range.
std::pair<std::int64_t, std::int64_t> index_range(double low, double high, double origin, double size,
                                                  std::int64_t count) {
  double first = std::floor((low - origin) / size - 0.5) - 1.0;
  double last = std::ceil((high - origin) / size - 0.5) + 1.0;
  if (std::isnan(first)) first = 0.0;
  if (std::isnan(last)) last = double(count - 1);
  first = std::clamp(first, 0.0, double(count - 1));
  last = std::clamp(last, 0.0, double(count - 1));
  return {std::int64_t(first), std::int64_t(last)};
}

// Footprint mode (square grid): the token covers W x H cells centred at p; a hit is a cell
// centre inside the shape. Only the rows and columns that can reach the shape are visited.
bool footprint_hits(const PreparedArea& a, float size, Point p, float width, float height, Budget& budget) {
  const std::int32_t cols = footprint_cells(width);
  const std::int32_t rows = footprint_cells(height);
  const float left = p.x - static_cast<float>(cols) * size * 0.5f;
  const float top = p.y - static_cast<float>(rows) * size * 0.5f;
  const double ax = a.area->x;
  const double ay = a.area->y;
  const double slack = filter_slack * (1.0 + std::fabs(ax) + std::fabs(ay) + std::fabs(double(p.x)) +
                                       std::fabs(double(p.y)) + std::fabs(double(a.radius)) +
                                       std::fabs(double(a.across)) + (double(cols) + double(rows)) * size) +
                       2.0 * std::fabs(double(a.tolerance));
  const double reach = std::isnan(a.bound) ? std::numeric_limits<double>::infinity() : a.bound + slack;
  const auto [first_row, last_row] = index_range(ay - reach, ay + reach, top, size, rows);
  std::array<Span, 2> spans;
  for (std::int64_t row = first_row; row <= last_row; ++row) {
    if (!budget.spend()) return false;
    const float centre_y = top + (static_cast<float>(row) + 0.5f) * size;
    const std::size_t count = row_spans(a, double(centre_y) - ay, slack, spans);
    for (std::size_t i = 0; i < count; ++i) {
      const auto [first_col, last_col] = index_range(ax + spans[i].low, ax + spans[i].high, left, size, cols);
      for (std::int64_t col = first_col; col <= last_col; ++col) {
        if (!budget.spend()) return false;
        const float centre_x = left + (static_cast<float>(col) + 0.5f) * size;
        if (contains(a, {centre_x, centre_y})) return true;
      }
    }
  }
  return false;
}

// Point mode (no snapping): the centre and four points a quarter of the token's extent
// to either side.
bool points_hit(const PreparedArea& a, float size, Point p, float width, float height) {
  const float half_x = (width > 0.5f ? width : 0.5f) * size * 0.25f;
  const float half_y = (height > 0.5f ? height : 0.5f) * size * 0.25f;
  const Point points[] = {p, {p.x + half_x, p.y}, {p.x - half_x, p.y}, {p.x, p.y + half_y}, {p.x, p.y - half_y}};
  return std::any_of(std::begin(points), std::end(points), [&](Point q) { return contains(a, q); });
}

bool hit_test(const PreparedArea& a, const Scale& scale, Point p, float width, float height, Budget& budget) {
  if (scale.snapping) return footprint_hits(a, scale.size, p, width, height, budget);
  if (!budget.spend()) return false;
  return points_hit(a, scale.size, p, width, height);
}

// How far from its centre a token's tested points can reach.
double footprint_reach(const Scale& scale, float width, float height) {
  const double size = scale.size;
  if (scale.snapping)
    return std::hypot(double(footprint_cells(width)) * size * 0.5, double(footprint_cells(height)) * size * 0.5);
  const double half_x = double(width > 0.5f ? width : 0.5f) * size * 0.25;
  const double half_y = double(height > 0.5f ? height : 0.5f) * size * 0.25;
  return std::hypot(half_x, half_y);
}

// The samples j (1 .. n) of the walk whose point can come within `reach` of `centre`.
struct SampleRange {
  double first = 1.0;
  double last = 0.0;  // empty when last < first
  bool holds(double j) const { return j >= first && j <= last; }
};

SampleRange samples_near(Point from, Point to, double n, double cx, double cy, double reach) {
  if (!(reach < std::numeric_limits<double>::infinity())) return {1.0, n};  // unknown or endless: all
  const double fx = double(from.x) - cx;
  const double fy = double(from.y) - cy;
  const double dx = double(to.x) - double(from.x);
  const double dy = double(to.y) - double(from.y);
  const double a = dx * dx + dy * dy;
  if (a == 0.0) return fx * fx + fy * fy <= reach * reach ? SampleRange{1.0, n} : SampleRange{};
  const double b = dx * fx + dy * fy;
  const double c = fx * fx + fy * fy - reach * reach;
  const double disc = b * b - a * c;
  if (!(disc >= 0.0)) return std::isnan(disc) ? SampleRange{1.0, n} : SampleRange{};
  const double root = std::sqrt(disc);
  const double t0 = (-b - root) / a;
  const double t1 = (-b + root) / a;
  return {std::max(std::floor(t0 * n) - 1.0, 1.0), std::min(std::ceil(t1 * n) + 1.0, n)};
}

struct Candidate {
  std::size_t index = 0;
  PreparedArea area;
  SampleRange trigger;
  bool can_spot = false;
  SampleRange spot;
};

}  // namespace

bool area_contains_point(const AreaData& area, const Grid& grid, Point point) {
  return contains(prepare(area, grid_scale(grid)), point);
}

bool trap_hit_test(const AreaData& area, const Grid& grid, Point point, float width, float height) {
  const Scale scale = grid_scale(grid);
  Budget budget;
  return hit_test(prepare(area, scale), scale, point, width, height, budget);
}

std::optional<TrapHit> find_triggered_traps(Point from, Point to, float width, float height, const Grid& grid,
                                            std::span<const TrapEntry> traps) {
  if (!std::isfinite(from.x) || !std::isfinite(from.y) || !std::isfinite(to.x) || !std::isfinite(to.y))
    return std::nullopt;
  const Scale scale = grid_scale(grid);
  const float quarter = 0.25f * grid.size;
  const float step = quarter > 1.0f ? quarter : 1.0f;
  const float dx = to.x - from.x;
  const float dy = to.y - from.y;
  double n = 1.0;
  if (const float length = std::sqrt(dx * dx + dy * dy); std::isfinite(length)) {
    n = std::max(double(std::ceil(length / step)), 1.0);
  } else {
    // The squares overflowed single precision: count in double instead of walking a
    // saturated number of samples that would jump over every trap.
    const double length_d = std::hypot(double(to.x) - double(from.x), double(to.y) - double(from.y));
    n = std::max(std::ceil(length_d / double(step)), 1.0);
  }

  Budget budget;
  const Point start = snap_point(from, width, height, scale);
  const float spot_width_extra = 2.0f;
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < traps.size(); ++i) {
    const TrapEntry& trap = traps[i];
    Candidate candidate;
    candidate.index = i;
    candidate.area = prepare(trap.area.get(), scale);
    if (hit_test(candidate.area, scale, start, width, height, budget)) continue;  // already inside
    const AreaData& area = trap.area.get();
    const double centre_x = area.x;
    const double centre_y = area.y;
    const double slack = filter_slack * (1.0 + std::fabs(double(from.x)) + std::fabs(double(from.y)) +
                                         std::fabs(centre_x) + std::fabs(centre_y) + candidate.area.bound) +
                         std::fabs(double(scale.size));  // snapping moves a point by at most half a cell per axis
    const double bound = std::isnan(candidate.area.bound) ? std::numeric_limits<double>::infinity()
                                                          : candidate.area.bound;
    candidate.trigger = samples_near(from, to, n, centre_x, centre_y,
                                     bound + slack + footprint_reach(scale, width, height));
    candidate.can_spot = !trap.spotted && trap.passive && trap.detect && *trap.passive >= *trap.detect;
    if (candidate.can_spot) {
      const float spot_w = width + spot_width_extra * trap.range;
      const float spot_h = height + spot_width_extra * trap.range;
      candidate.spot = samples_near(from, to, n, centre_x, centre_y,
                                    bound + slack + footprint_reach(scale, spot_w, spot_h));
    }
    candidates.push_back(candidate);
  }

  // The samples worth visiting, in walk order: the union of every candidate's ranges.
  std::vector<SampleRange> ranges;
  for (const Candidate& candidate : candidates) {
    if (candidate.trigger.first <= candidate.trigger.last) ranges.push_back(candidate.trigger);
    if (candidate.can_spot && candidate.spot.first <= candidate.spot.last) ranges.push_back(candidate.spot);
  }
  std::sort(ranges.begin(), ranges.end(), [](const SampleRange& a, const SampleRange& b) { return a.first < b.first; });

  const float nf = static_cast<float>(n);
  double next = 1.0;  // first sample not yet visited
  for (const SampleRange& range : ranges) {
    for (double j = std::max(range.first, next); j <= range.last; j += 1.0) {
      if (j + 1.0 == j || !budget.spend()) return std::nullopt;  // beyond counting: give up
      next = j + 1.0;
      Point p = to;
      if (j != n) {
        const float f = static_cast<float>(j) / nf;
        p = snap_point({dx * f + from.x, dy * f + from.y}, width, height, scale);
      }
      for (const Candidate& candidate : candidates) {
        if (candidate.trigger.holds(j) && hit_test(candidate.area, scale, p, width, height, budget))
          return TrapHit{candidate.index, TrapEvent::triggered, p};
      }
      for (const Candidate& candidate : candidates) {
        if (!candidate.can_spot || !candidate.spot.holds(j)) continue;
        const float range_cells = traps[candidate.index].range;
        if (hit_test(candidate.area, scale, p, width + spot_width_extra * range_cells,
                     height + spot_width_extra * range_cells, budget))
          return TrapHit{candidate.index, TrapEvent::spotted, p};
      }
    }
  }
  return std::nullopt;
}

}  // namespace kestu::shared
