/*
 * Checks wall flattening, the bucket grid and the move test, first against values worked out by
 * hand and then against slower reference versions of the same rules. sampled_blocks recomputes
 * grid coverage without clipping, and unbounded_move_is_clear builds on it to recompute the
 * verdict on a move. That second reference still reads its segment lists from the grid under test,
 * so it relies on the BuildWallGrid tests having checked those lists. The remaining tests feed in
 * huge, infinite and NaN coordinates to pin down both the answers and the running time. No state
 * is shared between tests, and the random inputs come from fixed seeds.
 */
#include "shared/geometry.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <random>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <gtest/gtest.h>

namespace kestu::shared {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(FlattenWallShape, SegmentIsItsTwoEnds) {
  const auto points = flatten_wall_shape(SegmentShape{{1, 2}, {3, 4}}, 1.0f);
  EXPECT_EQ(points, (std::vector<Point>{{1, 2}, {3, 4}}));
}

// With chord 200 and bulge 100 the radius is (100 * 100 + 200 * 200 / 4) / 200 = 100, the centre
// is (100, 0) and the sweep is half a turn. Tolerance 1 gives a step angle of acos(0.99), about
// 0.1415, and pi / 0.283 is about 11.1, which rounds up to 12 steps and so 13 points. Point 6 is
// therefore the middle of the arc, at (100, 100).
TEST(FlattenWallShape, SemicircleFollowsTheWorkedExample) {
  const ArcShape arc{{0, 0}, {200, 0}, 100};
  const auto points = flatten_wall_shape(arc, 1.0f);
  ASSERT_EQ(points.size(), 13u);
  EXPECT_EQ(points.front(), (Point{0, 0}));
  EXPECT_EQ(points.back(), (Point{200, 0}));
  EXPECT_NEAR(points[6].x, 100.0f, 1e-3f);
  EXPECT_NEAR(points[6].y, 100.0f, 1e-3f);
  for (const Point p : points) EXPECT_NEAR(std::hypot(p.x - 100.0f, p.y), 100.0f, 1e-3f);
  // A positive bulge lies on the side of the normal (-(b.y - a.y), b.x - a.x): here +y.
  for (const Point p : points) EXPECT_GE(p.y, -1e-3f);
}

// Covers both limits on the step count and the straight-line shortcut. The shallow arc has a
// radius of about 12.5 million and a sweep of 0.00008, which asks for one step and is raised to
// two. The nearly full circle has a radius of about 500 and asks for roughly 497 steps, which is
// cut to 256.
TEST(FlattenWallShape, ArcStepCounts) {
  struct Case {
    const char* name;
    ArcShape arc;
    float tolerance;
    // Vertices of the polyline, so one more than the number of steps.
    std::size_t points;
  };
  const Case cases[] = {
      {"semicircle, tolerance 0.01", {{0, 0}, {200, 0}, 100}, 0.01f, 113},
      {"tolerance 0 behaves as 0.01", {{0, 0}, {200, 0}, 100}, 0.0f, 113},
      {"NaN tolerance behaves as 0.01", {{0, 0}, {200, 0}, 100}, nan, 113},
      {"negative bulge, same count", {{0, 0}, {200, 0}, -100}, 1.0f, 13},
      {"bulge below 0.001 is straight", {{0, 0}, {200, 0}, 0.0009f}, 1.0f, 2},
      {"bulge 0 is straight", {{0, 0}, {200, 0}, 0.0f}, 1.0f, 2},
      {"chord below 0.001 is straight", {{0, 0}, {0.0009f, 0}, 50}, 1.0f, 2},
      {"very shallow arc keeps two steps", {{0, 0}, {1000, 0}, 0.01f}, 1.0f, 3},
      {"nearly full circle caps at 256 steps", {{0, 0}, {1, 0}, 1000}, 0.01f, 257},
  };
  for (const Case& c : cases) {
    const auto points = flatten_wall_shape(c.arc, c.tolerance);
    EXPECT_EQ(points.size(), c.points) << c.name;
    // Exact equality holds because the computed first and last points are overwritten with the
    // shape's own ends; cosine and sine alone would leave rounding errors, and neighbouring walls
    // would no longer share a corner exactly.
    EXPECT_EQ(points.front(), c.arc.a) << c.name;
    EXPECT_EQ(points.back(), c.arc.b) << c.name;
  }
}

TEST(FlattenWallShape, NegativeBulgeBendsTheOtherWay) {
  const auto points = flatten_wall_shape(ArcShape{{0, 0}, {200, 0}, -100}, 1.0f);
  EXPECT_NEAR(points[6].y, -100.0f, 1e-3f);
}

// When the two ends coincide, the chord vector is zero, so both control distances come out as 0
// and the curve counts as flat however far its control points reach. A curve that never becomes
// flat is halved 12 times, giving 2^12 = 4096 pieces and 4097 points. The NaN case ends there too,
// since a comparison with a NaN distance is false and never stops the splitting early.
TEST(FlattenWallShape, BezierCases) {
  struct Case {
    const char* name;
    BezierShape curve;
    float tolerance;
    // Equal bounds demand an exact count; the curved case only gets a range.
    std::size_t min_points;
    std::size_t max_points;
  };
  const Case cases[] = {
      {"control points on the ends", {{0, 0}, {0, 0}, {100, 50}, {100, 50}}, 1.0f, 2, 2},
      {"control points on the chord", {{0, 0}, {25, 0}, {75, 0}, {100, 0}}, 1.0f, 2, 2},
      {"coinciding ends", {{5, 5}, {500, -300}, {-200, 900}, {5, 5}}, 0.01f, 2, 2},
      {"curved, coarse", {{0, 0}, {0, 100}, {100, 100}, {100, 0}}, 1.0f, 5, 64},
      {"depth stops at 12", {{0, 0}, {0, 1e7f}, {1e7f, 1e7f}, {1e7f, 0}}, 0.01f, 4097, 4097},
      {"NaN control point stops at depth 12", {{0, 0}, {nan, 0}, {1, 1}, {2, 0}}, 1.0f, 4097, 4097},
  };
  for (const Case& c : cases) {
    const auto points = flatten_wall_shape(c.curve, c.tolerance);
    EXPECT_GE(points.size(), c.min_points) << c.name;
    EXPECT_LE(points.size(), c.max_points) << c.name;
    EXPECT_EQ(points.front(), c.curve.a) << c.name;
    EXPECT_EQ(points.back(), c.curve.b) << c.name;
  }
}

// For this curve x is 100 * (3t^2 - 2t^3), which rises all the way, so increasing x proves that
// the first half of every split is emitted before the second. The exact comparison with (50, 75)
// works because the halving gives (25, 75) and (75, 75) and then their midpoint, all of them exact
// in a float.
TEST(FlattenWallShape, BezierPointsLieOnTheCurveInPathOrder) {
  const BezierShape curve{{0, 0}, {0, 100}, {100, 100}, {100, 0}};
  const auto points = flatten_wall_shape(curve, 0.5f);
  for (std::size_t i = 1; i < points.size(); ++i) EXPECT_GT(points[i].x, points[i - 1].x);
  // The curve's top, at parameter 0.5, is (50, 75); a split there makes it a vertex.
  EXPECT_NE(std::find(points.begin(), points.end(), Point{50, 75}), points.end());
}

// The order of the ends matters for a one-way wall: its left is the side where the cross product
// of (b - a) and (point - a) is positive. For a wall from (0, 0) to (100, 0) that is +y.
std::vector<WallSegment> one_wall(Point a, Point b, WallDirection dir = WallDirection::both) {
  return {WallSegment{a, b, dir}};
}

// An axis gets floor(extent / cell) + 1 cells, so 100 units at cell 16 give 6 + 1 = 7. With no
// segments the extent defaults to one cell per axis, and 200 / 200 + 1 gives 2. A million units at
// cell 200 would need 5001 columns and stop at 4096. The infinite end contributes only its y, so x
// runs from 300 to 300 and takes one column.
TEST(BuildWallGrid, SizeAndCellFloor) {
  struct Case {
    const char* name;
    std::vector<WallSegment> segments;
    float cell;
    float expected_cell;
    std::uint32_t cols;
    std::uint32_t rows;
  };
  const Case cases[] = {
      {"inside one cell", one_wall({10, 10}, {150, 120}), 200, 200, 1, 1},
      {"cell 10 raised to 16", one_wall({0, 0}, {100, 0}), 10, 16, 7, 1},
      {"NaN cell becomes 16", one_wall({0, 0}, {100, 0}), nan, 16, 7, 1},
      {"no segments", {}, 200, 200, 2, 2},
      {"a million units long", one_wall({0, 0}, {1000000, 0}), 200, 200, 4096, 1},
      {"infinite end left out of the extent", one_wall({-inf, 0}, {300, 450}), 200, 200, 1, 3},
  };
  for (const Case& c : cases) {
    const WallGrid grid = build_wall_grid(c.segments, c.cell);
    EXPECT_EQ(grid.cell_size, c.expected_cell) << c.name;
    EXPECT_EQ(grid.cols, c.cols) << c.name;
    EXPECT_EQ(grid.rows, c.rows) << c.name;
  }
}

// Runs the same checks on both storage forms. The plain scene spans about 1000 by 1047 units, or
// 16 x 17 cells, well within the 65536 cells allowed for a table. The far wall stretches the grid
// to 4096 x 1563 cells, which switches it to the sparse form.
TEST(BuildWallGrid, EveryCellListsItsSegmentsInOrder) {
  std::vector<WallSegment> scene;
  for (int i = 0; i < 20; ++i)
    scene.push_back({{float(i * 37), 0}, {float(1000 - i * 41), float(800 + i * 13)}});
  std::vector<WallSegment> stretched = scene;  // a far wall makes the grid too big for a table
  stretched.push_back({{0, 0}, {1000000, 100000}});
  for (const auto& segments : {scene, stretched}) {
    const WallGrid grid = build_wall_grid(segments, 64);
    // Rebuilt from wall_grid_cells with ascending segment indices, so a stored list has to match
    // in order as well as in content.
    std::map<std::uint32_t, std::vector<std::uint32_t>> expected;
    for (std::uint32_t i = 0; i < segments.size(); ++i)
      for (const std::uint32_t cell : wall_grid_cells(grid, segments[i].a, segments[i].b)) expected[cell].push_back(i);
    std::size_t listed = 0;
    for (const auto& [cell, list] : expected) {
      ASSERT_LT(cell, grid.cols * grid.rows);
      const auto stored = wall_grid_cell_segments(grid, cell);
      EXPECT_EQ(std::vector<std::uint32_t>(stored.begin(), stored.end()), list) << "cell " << cell;
      listed += list.size();
    }
    // The loop above visits only cells that should hold something. Comparing totals also catches
    // entries stored under any other cell.
    EXPECT_EQ(grid.cell_segments.size(), listed);
    // The index one past the last cell must give an empty list in both forms instead of reading
    // beyond the table.
    EXPECT_TRUE(wall_grid_cell_segments(grid, grid.cols * grid.rows).empty());
  }
  EXPECT_TRUE(build_wall_grid(scene, 64).dense);
  EXPECT_FALSE(build_wall_grid(stretched, 64).dense);
}

// The cells of every sample's 3 x 3 block, as a set: what the coverage must equal.
std::set<std::uint32_t> sampled_blocks(const WallGrid& grid, Point p, Point q) {
  // Needs finite ends of moderate size: nothing is clipped or saturated here, so the casts to
  // integers would be undefined for NaN or enormous values, and the number of samples grows with
  // the length of the line.
  std::set<std::uint32_t> cells;
  const float cell = grid.cell_size;
  auto n = static_cast<std::uint64_t>(std::ceil(std::sqrt((q.x - p.x) * (q.x - p.x) + (q.y - p.y) * (q.y - p.y)) / (0.5f * cell)));
  if (n == 0) n = 1;
  for (std::uint64_t k = 0; k <= n; ++k) {
    const float f = float(k) / float(n);
    const auto cx = std::int64_t(std::floor((p.x + (q.x - p.x) * f - grid.origin.x) / cell));
    const auto cy = std::int64_t(std::floor((p.y + (q.y - p.y) * f - grid.origin.y) / cell));
    for (std::int64_t row = cy - 1; row <= cy + 1; ++row)
      for (std::int64_t col = cx - 1; col <= cx + 1; ++col)
        if (row >= 0 && col >= 0 && row < grid.rows && col < grid.cols) cells.insert(std::uint32_t(row * grid.cols + col));
  }
  return cells;
}

// The lines all stay within one cell of the 21 x 16 grid, so clipping leaves their ends alone and
// both walks take the same samples. Past that margin the sample positions could differ, and exact
// equality of the sets would no longer be the right demand.
TEST(WallGridCells, EqualTheUnionOfTheSampleBlocks) {
  const WallGrid grid = build_wall_grid(one_wall({0, 0}, {2000, 1500}), 100);
  const Point lines[][2] = {
      {{0, 0}, {2000, 1500}}, {{1999, 3}, {7, 1490}}, {{1500, 40}, {10, 41}},
      {{300, 1400}, {310, 20}}, {{-90, -90}, {2090, 1590}}, {{800, 800}, {800, 800}},
  };
  for (const auto& line : lines) {
    const auto cells = wall_grid_cells(grid, line[0], line[1]);
    EXPECT_EQ(std::set<std::uint32_t>(cells.begin(), cells.end()), sampled_blocks(grid, line[0], line[1]));
  }
}

TEST(WallGridCells, CoverEveryCellTheLinePassesThroughOnce) {
  const WallGrid grid = build_wall_grid(one_wall({0, 0}, {2000, 1500}), 100);
  const Point lines[][2] = {
      {{-50, -50}, {2050, 1550}},  // leaves the grid on both ends
      {{1999, 3}, {7, 1490}},
      {{500, 500}, {500, 500}},
      {{-1e30f, 700}, {1e30f, 710}},
  };
  for (const auto& line : lines) {
    const auto cells = wall_grid_cells(grid, line[0], line[1]);
    const std::set<std::uint32_t> unique(cells.begin(), cells.end());
    // Repeats would matter to build_wall_grid, which would then list the same segment twice in a
    // cell.
    EXPECT_EQ(unique.size(), cells.size());
    // Walk the line finely in double and check each cell on it is in the answer.
    for (int i = 0; i <= 100000; ++i) {
      const double f = i / 100000.0;
      // Computed in double because the difference of the ends of the longest line, and the small
      // offsets within the grid, need more precision than a float. On that line a step is 2e25
      // units, so only i = 50000, at x = 0 and y = 705, lands in the grid and is checked.
      const double x = double(line[0].x) + (double(line[1].x) - double(line[0].x)) * f;
      const double y = double(line[0].y) + (double(line[1].y) - double(line[0].y)) * f;
      const double col = std::floor((x - grid.origin.x) / grid.cell_size);
      const double row = std::floor((y - grid.origin.y) / grid.cell_size);
      if (col < 0 || row < 0 || col >= grid.cols || row >= grid.rows) continue;
      EXPECT_TRUE(unique.contains(std::uint32_t(row * grid.cols + col))) << col << "," << row;
    }
  }
}

// The first line is rejected by clipping, as its y lies beyond the rectangle around the grid; the
// second is rejected earlier, by the test for finite ends.
TEST(WallGridCells, LineFarFromTheGridCoversNothing) {
  const WallGrid grid = build_wall_grid(one_wall({0, 0}, {100, 0}), 200);
  EXPECT_TRUE(wall_grid_cells(grid, {1e30f, 1e30f}, {-1e30f, 1e30f}).empty());
  EXPECT_TRUE(wall_grid_cells(grid, {0, 0}, {nan, 0}).empty());
}

// The near-miss cases sit on either side of the segment margin of 0.0001: x = 100.005 gives u =
// 1.00005 and still hits, while x = 100.05 gives u = 1.0005 and misses. Ending on the wall gives t
// = 1, past the limit of 0.9999, so the move is allowed. Parallel moves, zero-length moves and
// zero-length walls all have a zero denominator and are skipped before any division.
TEST(MoveIsClear, SidesEndsCornersAndParallels) {
  using enum WallDirection;
  struct Case {
    const char* name;
    std::vector<WallSegment> walls;
    Point from;
    Point to;
    bool clear;
  };
  // The diagonal move in the corner case passes exactly through (100, 0), which is u = 1 on the
  // first wall and u = 0 on the second. The margin at segment ends keeps rounding from opening a
  // gap there.
  const std::vector<WallSegment> corner{{{0, 0}, {100, 0}, both}, {{100, 0}, {100, 100}, both}};
  const Case cases[] = {
      {"both wall, down", one_wall({0, 0}, {100, 0}), {50, 10}, {50, -10}, false},
      {"both wall, up", one_wall({0, 0}, {100, 0}), {50, -10}, {50, 10}, false},
      {"left wall blocks from its left", one_wall({0, 0}, {100, 0}, left), {50, 10}, {50, -10}, false},
      {"left wall lets the way back", one_wall({0, 0}, {100, 0}, left), {50, -10}, {50, 10}, true},
      {"right wall lets from its left", one_wall({0, 0}, {100, 0}, right), {50, 10}, {50, -10}, true},
      {"right wall blocks the way back", one_wall({0, 0}, {100, 0}, right), {50, -10}, {50, 10}, false},
      {"ends exactly on the wall", one_wall({0, 0}, {100, 0}), {50, 10}, {50, 0}, true},
      {"starts exactly on the wall", one_wall({0, 0}, {100, 0}), {50, 0}, {50, -10}, true},
      {"passes just beyond the end", one_wall({0, 0}, {100, 0}), {100.005f, 10}, {100.005f, -10}, false},
      {"passes clearly beyond the end", one_wall({0, 0}, {100, 0}), {100.05f, 10}, {100.05f, -10}, true},
      {"passes just before the start", one_wall({0, 0}, {100, 0}), {-0.005f, 10}, {-0.005f, -10}, false},
      {"along the wall", one_wall({0, 0}, {100, 0}), {-50, 0}, {150, 0}, true},
      {"parallel to the wall", one_wall({0, 0}, {100, 0}), {-50, 5}, {150, 5}, true},
      {"zero-length move", one_wall({0, 0}, {100, 0}), {50, 0}, {50, 0}, true},
      {"zero-length wall", one_wall({50, 0}, {50, 0}), {50, 10}, {50, -10}, true},
      {"through a corner", corner, {150, -50}, {50, 50}, false},
      {"missing the wall", one_wall({0, 0}, {100, 0}), {150, 10}, {150, -10}, true},
      {"no walls", {}, {0, 0}, {1000, 1000}, true},
  };
  for (const Case& c : cases) {
    const WallGrid grid = build_wall_grid(c.walls, 200);
    EXPECT_EQ(move_is_clear(grid, c.from, c.to), c.clear) << c.name;
  }
}

// The first move crosses at (100, 100), the vertex shared by two pieces, so it also exercises the
// margin at segment ends. The chord itself is no wall, only the curve is.
TEST(MoveIsClear, FlattenedArcBlocksAlongItsCurve) {
  const auto points = flatten_wall_shape(ArcShape{{0, 0}, {200, 0}, 100}, 1.0f);
  std::vector<WallSegment> segments;
  for (std::size_t i = 1; i < points.size(); ++i) segments.push_back({points[i - 1], points[i]});
  const WallGrid grid = build_wall_grid(segments, 200);
  EXPECT_FALSE(move_is_clear(grid, {100, 50}, {100, 150}));  // through the top of the arc
  EXPECT_TRUE(move_is_clear(grid, {100, 10}, {100, 90}));     // inside the arc
  EXPECT_TRUE(move_is_clear(grid, {100, -10}, {100, -90}));   // below the chord
}

// 4096 columns of 200 units reach x = 819200. A move at 800000 falls in column 4000 and finds the
// wall; one at 900000 is clipped away entirely, so no segment is examined and the move counts as
// clear.
TEST(MoveIsClear, PartsBeyondTheGridsLastColumnAreNotFound) {
  const WallGrid grid = build_wall_grid(one_wall({0, 0}, {1000000, 0}), 200);
  EXPECT_FALSE(move_is_clear(grid, {800000, 10}, {800000, -10}));
  EXPECT_TRUE(move_is_clear(grid, {900000, 10}, {900000, -10}));
}

TEST(MoveIsClear, HostileCoordinatesNeitherPassNorHang) {
  const WallGrid grid = build_wall_grid(one_wall({0, 0}, {100, 0}), 200);
  struct Case {
    const char* name;
    Point from;
    Point to;
  };
  const Case cases[] = {
      {"from -3e38 to 3e38: longer than a float", {50, -3e38f}, {50, 3e38f}},
      {"to infinity", {50, -10}, {50, inf}},
      {"to NaN", {50, -10}, {nan, 10}},
      {"from NaN", {nan, nan}, {50, 10}},
  };
  for (const Case& c : cases) EXPECT_FALSE(move_is_clear(grid, c.from, c.to)) << c.name;
  // The line y = 500 passes above the clipping rectangle, which ends at y = 400 for this one-cell
  // grid, so there is nothing to test.
  EXPECT_TRUE(move_is_clear(grid, {-1e30f, 500}, {1e30f, 500}));
  // The finiteness test has to come before the shortcut for a grid without walls, or this move
  // would pass.
  EXPECT_FALSE(move_is_clear(build_wall_grid({}, 200), {0, 0}, {inf, 0}));
  // The end margins are shares of the whole move: a crossing 10 units from an end of a
  // move 1e30 long lies within them.
  EXPECT_TRUE(move_is_clear(grid, {50, -10}, {50, 1e30f}));
  EXPECT_TRUE(move_is_clear(grid, {50, -1e30f}, {50, 10}));
}

// Guards against measuring t on the clipped piece of a move. The grid's rectangle ends at x =
// 4400, so the first move would get 0.5 / 4400.5, about 0.00011, and count as a hit; over its
// whole length of 10000 it gets 0.00005, which lies within the margin.
TEST(MoveIsClear, EndMarginsAreSharesOfTheWholeMove) {
  // The second wall only widens the grid, away from the moves' line.
  const std::vector<WallSegment> walls{{{0, -100}, {0, 100}}, {{4000, 300}, {4000, 400}}};
  const WallGrid grid = build_wall_grid(walls, 200);
  struct Case {
    Point from;
    Point to;
    bool clear;
  };
  const Case cases[] = {
      // The wall at t = 0.00005 of the move (t = 0.99995 for the last), inside a margin.
      {{-0.5f, 0}, {9999.5f, 0}, true},
      {{-50, 0}, {1e6f, 0}, true},
      {{-1e6f, 0}, {50, 0}, true},
      // The same wall at t = 0.0005: a crossing.
      {{-0.5f, 0}, {999.5f, 0}, false},
      {{-50, 0}, {1e5f, 0}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(move_is_clear(grid, c.from, c.to), c.clear) << c.from.x << " -> " << c.to.x;
}

// The answer as the rules give it with no bound on the work: every cell of every sample's
// block along the whole move, each segment there tested against the whole move.
bool unbounded_move_is_clear(const WallGrid& grid, Point p, Point q) {
  // The limits further down are written out as numbers instead of shared with the tested code, so
  // changing a margin there makes the two answers disagree until this reference is changed as
  // well.
  const Point d{q.x - p.x, q.y - p.y};
  std::set<std::uint32_t> examined;
  for (const std::uint32_t cell : sampled_blocks(grid, p, q)) {
    for (const std::uint32_t index : wall_grid_cell_segments(grid, cell)) {
      // insert reports false for an index already seen; a segment is listed in several cells but
      // needs only one test.
      if (!examined.insert(index).second) continue;
      const WallSegment& s = grid.segments[index];
      const Point e{s.b.x - s.a.x, s.b.y - s.a.y};
      const float den = d.x * e.y - d.y * e.x;
      if (std::fabs(den) < 1e-9f) continue;
      const Point ap{s.a.x - p.x, s.a.y - p.y};
      const float t = (ap.x * e.y - ap.y * e.x) / den;
      const float u = (ap.x * d.y - ap.y * d.x) / den;
      if (!(t >= 0.0001f && t <= 0.9999f && u >= -0.0001f && u <= 1.0001f)) continue;
      if (s.dir == WallDirection::both) return false;
      const float side = e.x * (p.y - s.a.y) - e.y * (p.x - s.a.x);
      if (s.dir == WallDirection::left ? side > 0.0f : !(side > 0.0f)) return false;
    }
  }
  return true;
}

// Compares the two answers over 3000 random moves through a scene of 40 walls with mixed
// directions. The fixed seed lets a failing move be reproduced with the same standard library.
TEST(MoveIsClear, BoundedWalkGivesTheUnboundedAnswers) {
  std::mt19937 random(20261217);
  std::uniform_real_distribution<float> scene_coordinate(0, 5000);
  std::uniform_real_distribution<float> unit(0, 1);
  std::vector<WallSegment> walls;
  for (int i = 0; i < 40; ++i) {
    const Point a{scene_coordinate(random), scene_coordinate(random)};
    const float angle = unit(random) * 6.2831853f;
    const float length = 20 + unit(random) * 600;
    walls.push_back({a, {a.x + length * std::cos(angle), a.y + length * std::sin(angle)},
                     static_cast<WallDirection>(random() % 3)});
  }
  const WallGrid grid = build_wall_grid(walls, 200);
  int blocked = 0;
  for (int i = 0; i < 3000; ++i) {
    // Starts range from -1000 to 6000 on both axes, so some lie outside the walls' area and their
    // moves enter or miss the grid from there.
    Point from{scene_coordinate(random) * 1.4f - 1000, scene_coordinate(random) * 1.4f - 1000};
    const float angle = unit(random) * 6.2831853f;
    // The exponent is uniform, so each power of ten gets about the same share of moves; a uniform
    // length would make nearly all of them longer than the scene.
    const float length = std::pow(10.0f, unit(random) * 6);  // 1 to 1e6
    Point to{from.x + length * std::cos(angle), from.y + length * std::sin(angle)};
    if (random() % 2) std::swap(from, to);  // long moves that end in the scene too
    const bool expected = unbounded_move_is_clear(grid, from, to);
    blocked += !expected;
    ASSERT_EQ(move_is_clear(grid, from, to), expected)
        << "(" << from.x << ", " << from.y << ") -> (" << to.x << ", " << to.y << ")";
  }
  // Both answers are well represented.
  EXPECT_GT(blocked, 300);
  // The bounds are a tenth and nine tenths of the moves. If almost every move had the same answer,
  // agreement between the two versions would show little.
  EXPECT_LT(blocked, 2700);
}

// Each call must return promptly whatever the coordinates: the walk's work follows the
// grid, never the size of the numbers.
template <class F>
void expect_prompt(const char* what, F&& call) {
  // The steady clock is unaffected by changes to the system time. The limit is compared only after
  // the call returns, so a very slow walk is reported late, not interrupted.
  const auto started = std::chrono::steady_clock::now();
  call();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(1)) << what;
}

TEST(WallGridCells, HugeFiniteCoordinatesDoNotStretchTheWalk) {
  expect_prompt("grid over walls far apart", [] {
    // The width divided by 16 is far beyond a 32-bit integer. It saturates first, one is added in
    // 64 bits so that the sum cannot wrap, and the result is then clamped to 4096 columns.
    const WallGrid grid = build_wall_grid({{{-1e22f, 0}, {-1e22f, 0}}, {{3e38f, 0}, {0, 0}}}, 16);
    EXPECT_EQ(grid.cols, 4096u);
  });
  const WallGrid scene = build_wall_grid({{{0, 0}, {1000, 0}}, {{0, 1000}, {1000, 1000}}}, 200);
  const Point moves[][2] = {
      {{3e38f, 500}, {-1e22f, 500}},
      {{1e25f, 500}, {-1e9f, 500}},
      {{-1e22f, 500}, {3e38f, 500}},
  };
  // These moves are clear because they run parallel to both walls, halfway between them, whatever
  // their length.
  for (const auto& move : moves) expect_prompt("move", [&] { EXPECT_TRUE(move_is_clear(scene, move[0], move[1])); });

  // Mixes ordinary values with the largest finite floats, tiny ones and 4097 * 16 = 65552, which
  // is where the clipping rectangle ends for a full-width grid of cell 16 starting at 0.
  const float extremes[] = {0,     1,      -1,     16,     1000,   -1000,   1e9f,   -1e9f,   1e22f,   -1e22f,
                            1e25f, -1e25f, 3e38f,  -3e38f, 3.4028235e38f, -3.4028235e38f, 1e-30f, -1e-45f,
                            4097 * 16.0f, 5e-17f};
  constexpr std::size_t count = std::size(extremes);
  std::mt19937 random(7);
  const auto pick = [&] { return extremes[random() % count]; };
  for (int i = 0; i < 400; ++i) {
    const std::vector<WallSegment> walls{{{pick(), pick()}, {pick(), pick()}}, {{pick(), pick()}, {pick(), pick()}}};
    const float cell = (i % 2) ? 16.0f : 200.0f;
    const Point from{pick(), pick()};
    const Point to{pick(), pick()};
    // The verdict is ignored, since no simple reference exists for such inputs; only the time to
    // build the grid and test the move is checked.
    expect_prompt("random extremes", [&] {
      const WallGrid grid = build_wall_grid(walls, cell);
      (void)move_is_clear(grid, from, to);
    });
  }
}

TEST(MoveIsClear, WallsWithNonFiniteEndsDoNotHideTheOthers) {
  // Each coordinate is judged on its own, so the end (NaN, 5) still adds y = 5 to the extent. The
  // first two walls keep their indices in the grid but appear in no cell's list, and the third
  // still blocks at y = 100.
  std::vector<WallSegment> segments{{{-inf, 0}, {0, 0}}, {{nan, 5}, {3, nan}}, {{0, 100}, {100, 100}}};
  const WallGrid grid = build_wall_grid(segments, 200);
  EXPECT_FALSE(move_is_clear(grid, {50, 50}, {50, 150}));
  EXPECT_TRUE(move_is_clear(grid, {50, 10}, {50, -10}));  // the infinite wall itself never hits
}

}  // namespace
}  // namespace kestu::shared
