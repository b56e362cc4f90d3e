/*
 * Checks the trap code in two ways: tables of hand-worked cases, and random cases compared with a
 * plain second implementation. The reference functions visit every footprint cell and every sample
 * of a move, so they show whether the filters in the real walk ever drop a hit. They still call
 * area_contains_point for the shapes, which is why the shapes have a table of their own. The
 * remaining tests cover snapping, the order of events, spotting ranges and extreme input.
 */
#include "shared/traps.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace kestu::shared {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

// The size is in game distance, not scene units: on the default grid below, a size of 0.5 gives a
// radius of 10.
AreaData circle(float x, float y, float size) {
  AreaData area;
  area.x = x;
  area.y = y;
  area.size = size;
  return area;
}

// Only rings and lines use the width, and the angle, in degrees, has no effect on circles and
// rings.
AreaData shaped(AreaShape shape, float x, float y, float size, float width = 5, float angle = 0) {
  AreaData area = circle(x, y, size);
  area.shape = shape;
  area.width = width;
  area.angle = angle;
  return area;
}

// The defaults give 100 / 5 = 20 scene units per distance unit, the factor behind most numbers in
// these tests.
Grid square_grid(float size = 100, float distance = 5) { return Grid{GridKind::square, size, distance}; }

// The rules written out plainly, with no skipping: what the filtered walk must agree with.
float reference_snap(float c, float cells, float size) {
  const auto k = static_cast<std::int64_t>(std::round(cells > 1.0f ? cells : 1.0f));
  if (k % 2 != 0) return (std::floor(c / size) + 0.5f) * size;
  return std::round(c / size) * size;
}

// The float expressions follow the same order as the real test. Regrouping them could change the
// rounding and make the two disagree on points at an edge.
bool reference_hit(const AreaData& area, const Grid& grid, Point p, float w, float h) {
  if (grid.size > 0 && grid.kind == GridKind::square) {
    const auto cols = static_cast<std::int64_t>(std::round(w > 1.0f ? w : 1.0f));
    const auto rows = static_cast<std::int64_t>(std::round(h > 1.0f ? h : 1.0f));
    const float left = p.x - static_cast<float>(cols) * grid.size * 0.5f;
    const float top = p.y - static_cast<float>(rows) * grid.size * 0.5f;
    // The cost is rows times columns with neither a cap nor a budget, so callers must keep the
    // sizes modest.
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < cols; ++c)
        if (area_contains_point(area, grid, {left + (static_cast<float>(c) + 0.5f) * grid.size,
                                             top + (static_cast<float>(r) + 0.5f) * grid.size}))
          return true;
    return false;
  }
  // Without snapping, five points stand in for the token. A width of 1 on a grid of 100 puts the
  // side points 25 from the centre, and widths below 0.5 count as 0.5.
  const float a = (w > 0.5f ? w : 0.5f) * grid.size * 0.25f;
  const float b = (h > 0.5f ? h : 0.5f) * grid.size * 0.25f;
  for (const Point q : {p, Point{p.x + a, p.y}, Point{p.x - a, p.y}, Point{p.x, p.y + b}, Point{p.x, p.y - b}})
    if (area_contains_point(area, grid, q)) return true;
  return false;
}

// Must mirror the real walk sample by sample, including the returned point, because whole results
// are compared.
std::optional<TrapHit> reference_walk(Point from, Point to, float w, float h, const Grid& grid,
                                      std::span<const TrapEntry> traps) {
  const bool snapping = grid.size > 0 && grid.kind == GridKind::square;
  const auto snap = [&](Point p) {
    return snapping ? Point{reference_snap(p.x, w, grid.size), reference_snap(p.y, h, grid.size)} : p;
  };
  const float step = std::max(0.25f * grid.size, 1.0f);
  const float length = std::sqrt((to.x - from.x) * (to.x - from.x) + (to.y - from.y) * (to.y - from.y));
  // At least one sample is taken, so a move of no length still tests its destination. The length
  // must be finite in single precision for the cast to be valid.
  const auto n = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(length / step)), 1);
  std::vector<std::size_t> candidates;
  // Traps that already hold the snapped start are left out for the whole move, even if the token
  // leaves and returns.
  for (std::size_t i = 0; i < traps.size(); ++i)
    if (!reference_hit(traps[i].area, grid, snap(from), w, h)) candidates.push_back(i);
  for (std::int64_t j = 1; j <= n; ++j) {
    const float f = static_cast<float>(j) / static_cast<float>(n);
    // The end point is used exactly as given; only the samples before it are snapped.
    const Point p = j == n ? to : snap({(to.x - from.x) * f + from.x, (to.y - from.y) * f + from.y});
    // All candidates are tested for triggering before any is tested for spotting, so at one sample
    // a trigger wins whatever the list order.
    for (std::size_t i : candidates)
      if (reference_hit(traps[i].area, grid, p, w, h)) return TrapHit{i, TrapEvent::triggered, p};
    for (std::size_t i : candidates) {
      const TrapEntry& t = traps[i];
      if (t.spotted || !t.passive || !t.detect || *t.passive < *t.detect) continue;
      // The range counts on both sides, hence the doubling: width 1 with range 2 becomes 5 cells.
      if (reference_hit(t.area, grid, p, w + 2 * t.range, h + 2 * t.range)) return TrapHit{i, TrapEvent::spotted, p};
    }
  }
  return std::nullopt;
}

TEST(AreaContainsPoint, ShapesAtTheirEdges) {
  const Grid grid = square_grid();  // 20 scene units per distance unit, tolerance 0.02
  struct Case {
    const char* name;
    AreaData area;
    Point point;
    bool inside;
  };
  // The cone's half-width is half the distance along it, so at 600 it reaches 300. The ring spans
  // 300 to 400, and the tolerance stretches that to 299.98 and 400.02. The line is 40 wide, so 20
  // to the side is in and 20.1 is out. Turned by 45 degrees, the square sees its former corner
  // about 141 off its axis, beyond its half side of 100.
  const Case cases[] = {
      {"cone edge within tolerance", shaped(AreaShape::cone, 0, 0, 30), {600, 300}, true},
      {"cone behind its apex", shaped(AreaShape::cone, 0, 0, 30), {-10, 0}, false},
      {"cone past its length", shaped(AreaShape::cone, 0, 0, 30), {601, 0}, false},
      {"cone turned 90 degrees points along +y", shaped(AreaShape::cone, 0, 0, 30, 5, 90), {0, 500}, true},
      {"ring inner edge through tolerance", shaped(AreaShape::ring, 0, 0, 20, 5), {299.99f, 0}, true},
      {"ring outer edge through tolerance", shaped(AreaShape::ring, 0, 0, 20, 5), {400.01f, 0}, true},
      {"ring hole", shaped(AreaShape::ring, 0, 0, 20, 5), {0, 0}, false},
      {"ring beyond", shaped(AreaShape::ring, 0, 0, 20, 5), {400.1f, 0}, false},
      {"circle rim", circle(100, 100, 1), {120, 100}, true},
      {"circle outside", circle(100, 100, 1), {100, 120.1f}, false},
      {"line within its width", shaped(AreaShape::line, 0, 0, 10, 2, 0), {150, 20}, true},
      {"line beside its width", shaped(AreaShape::line, 0, 0, 10, 2, 0), {150, 20.1f}, false},
      {"square corner", shaped(AreaShape::square, 0, 0, 10), {100, -100}, true},
      {"square turned 45 degrees loses its corner", shaped(AreaShape::square, 0, 0, 10, 5, 45), {100, -100}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(area_contains_point(c.area, grid, c.point), c.inside) << c.name;
}

TEST(AreaContainsPoint, GridDistanceZeroOrNegativeMeansFive) {
  const AreaData area = circle(0, 0, 5);  // radius 5 distance units
  // Both values fall back to 5, which gives a radius of 5 x 20 = 100; 101 lies outside even with
  // the tolerance of 0.02.
  for (const float distance : {0.0f, -3.0f}) {
    EXPECT_TRUE(area_contains_point(area, square_grid(100, distance), {100, 0})) << distance;
    EXPECT_FALSE(area_contains_point(area, square_grid(100, distance), {101, 0})) << distance;
  }
}

TEST(TrapHitTest, FootprintCellsAndPointMode) {
  struct Case {
    const char* name;
    Grid grid;
    Point point;
    float width;
    float height;
    bool hit;
  };
  // A small circle (radius 10 scene units) centred on (250, 50), a cell centre.
  const AreaData area = circle(250, 50, 0.5f);
  // At x 150, three columns have their centres at 50, 150 and 250, and the last one hits. Two
  // columns have them at 100 and 200, which is 50 short. Grid size 0 switches snapping off and
  // shrinks all offsets to zero, so a width of 9 makes no difference.
  const Case cases[] = {
      {"1x1 two cells away", square_grid(), {50, 50}, 1, 1, false},
      {"3x1 reaches it", square_grid(), {150, 50}, 3, 1, true},
      {"2.5 wide counts as 3", square_grid(), {150, 50}, 2.5f, 1, true},
      {"2.4 wide counts as 2", square_grid(), {150, 50}, 2.4f, 1, false},
      {"0.4 wide counts as 1", square_grid(), {250, 50}, 0.4f, 0.4f, true},
      {"gridless: centre far, side points short", Grid{GridKind::gridless}, {200, 50}, 1, 1, false},
      {"gridless: a side point inside", Grid{GridKind::gridless}, {230, 50}, 1, 1, true},
      {"hex: point mode too", Grid{GridKind::hex_rows}, {225, 50}, 1, 1, true},
      {"size 0: all five points the centre", Grid{GridKind::square, 0}, {250, 50}, 9, 9, true},
  };
  for (const Case& c : cases) EXPECT_EQ(trap_hit_test(area, c.grid, c.point, c.width, c.height), c.hit) << c.name;
}

TEST(TrapHitTest, AgreesWithTheFullFootprintLoop) {
  // A fixed seed repeats the same sequence of engine values on each run, so a failing case number
  // can be looked into again.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-1500, 1500);
  std::uniform_real_distribution<float> measure(0, 40);
  std::uniform_real_distribution<float> cells(0, 12);
  std::uniform_real_distribution<float> angle(-360, 360);
  const Grid grids[] = {square_grid(), square_grid(70, 3), square_grid(1, 0.1f)};
  int hits = 0;
  for (int i = 0; i < 8000; ++i) {
    // The remainders by 5, 3 and 2 have no common factor, so every mix of shape, grid and base
    // turns up within 30 cases. Near 3e6 neighbouring floats are 0.25 apart, a quarter of a cell
    // on the grid of size 1.
    const auto shape = static_cast<AreaShape>(i % 5);
    // Every other case far from the origin, where single precision is coarse.
    const float base = i % 2 ? 3e6f : 0.0f;
    const AreaData area = shaped(shape, base + coordinate(random), base - coordinate(random), measure(random),
                                 measure(random) / 4, angle(random));
    const Grid& grid = grids[i % 3];
    const Point p{base + coordinate(random), base - coordinate(random)};
    const float w = cells(random);
    const float h = cells(random);
    const bool expected = reference_hit(area, grid, p, w, h);
    hits += expected;
    ASSERT_EQ(trap_hit_test(area, grid, p, w, h), expected) << "case " << i;
  }
  EXPECT_GT(hits, 400);  // the sample is not all misses
}

TEST(FindTriggeredTraps, SamplesAreSnappedExceptTheLast) {
  const Grid grid = square_grid();
  // 230 units on a 100 grid: step 25, ten samples; sample 4 is at x 142, snapped to 150.
  const AreaData middle = circle(150, 50, 0.25f);
  const TrapEntry at_middle[] = {{middle}};
  // Sample 2, at 96, still snaps back to 50; sample 3, at 119, is the first to land on 150.
  EXPECT_EQ(find_triggered_traps({50, 50}, {280, 50}, 1, 1, grid, at_middle),
            (TrapHit{0, TrapEvent::triggered, {150, 50}}));
  // A trap right at the destination is met at the exact, unsnapped end point.
  const AreaData end = circle(280, 50, 0.25f);
  const TrapEntry at_end[] = {{end}};
  // Snapping would move the end point to 250, which is 30 away from a circle of radius 5, so this
  // hit depends on the exact end.
  EXPECT_EQ(find_triggered_traps({50, 50}, {280, 50}, 1, 1, grid, at_end),
            (TrapHit{0, TrapEvent::triggered, {280, 50}}));
}

TEST(FindTriggeredTraps, ZeroLengthMoveTestsTheDestinationOnly) {
  const AreaData area = circle(110, 50, 1.25f);  // radius 25: holds (130, 50), not (150, 50)
  const TrapEntry traps[] = {{area}};
  // The start is snapped to (150, 50), 40 from the circle's centre, so the trap stays a candidate.
  // The only sample is the unsnapped end, 20 from the centre.
  EXPECT_EQ(find_triggered_traps({130, 50}, {130, 50}, 1, 1, square_grid(), traps),
            (TrapHit{0, TrapEvent::triggered, {130, 50}}));
}

TEST(FindTriggeredTraps, SmallGridStepsOneUnit) {
  // Grid size 2 (no snapping on a hex grid): 0.25 x 2 is below 1, so the step is 1 and a
  // 10-unit move samples the whole numbers 2 .. 11. Point mode with a half-cell token
  // tests a quarter unit to either side.
  const Grid grid{GridKind::hex_rows, 2, 1};
  const AreaData between = circle(6.5f, 0, 0.05f);  // radius 0.1, between two samples' reach
  const AreaData reached = circle(6.2f, 0, 0.05f);
  const TrapEntry missed[] = {{between}};
  const TrapEntry met[] = {{reached}};
  // Sample 6 tests x up to 6.25 and sample 7 from 6.75 on, so a circle of radius 0.1 at 6.5 slips
  // between them. The one at 6.2 is touched by the point at 6.25, yet the hit reports the token's
  // centre, 6.
  EXPECT_EQ(find_triggered_traps({1, 0}, {11, 0}, 0.5f, 0.5f, grid, missed), std::nullopt);
  EXPECT_EQ(find_triggered_traps({1, 0}, {11, 0}, 0.5f, 0.5f, grid, met), (TrapHit{0, TrapEvent::triggered, {6, 0}}));
}

TEST(FindTriggeredTraps, OrderOfEvents) {
  const Grid grid = square_grid();
  const AreaData start_area = circle(50, 50, 5);  // holds the start
  const AreaData near = circle(450, 50, 0.5f);
  const AreaData far = circle(850, 50, 0.5f);
  // Two cells below the path at x 650: a 5x5 spotting footprint reaches it from x 450.
  const AreaData spot_far_side = circle(650, 250, 0.5f);
  const auto entry = [](const AreaData& area, std::optional<float> passive = {}, std::optional<float> detect = {},
                        float range = 2, bool spotted = false) {
    return TrapEntry{area, passive, detect, range, spotted};
  };
  struct Case {
    const char* name;
    std::vector<TrapEntry> traps;
    std::optional<TrapHit> expected;
  };
  const Point to{1050, 50};
  // With range 2 at (450, 50), the tested cell centres run from x 250 to 650 and y -150 to 250, so
  // the trap at (650, 250) is just reached. Range 1 ends at y 150 and misses it.
  const Case cases[] = {
      {"starting inside never triggers", {entry(start_area)}, std::nullopt},
      {"earlier on the path first", {entry(far), entry(near)}, TrapHit{1, TrapEvent::triggered, {450, 50}}},
      {"same sample: list order", {entry(circle(450, 50, 0.25f)), entry(near)}, TrapHit{0, TrapEvent::triggered, {450, 50}}},
      {"same sample: list order, equal", {entry(near), entry(near)}, TrapHit{0, TrapEvent::triggered, {450, 50}}},
      {"trigger before spotting at one sample",
       {entry(spot_far_side, 20, 10), entry(near)},
       TrapHit{1, TrapEvent::triggered, {450, 50}}},
      {"spotting earlier on the path first",
       {entry(far), entry(spot_far_side, 20, 10)},
       TrapHit{1, TrapEvent::spotted, {450, 50}}},
      {"passive equal to detect spots", {entry(spot_far_side, 12, 12)}, TrapHit{0, TrapEvent::spotted, {450, 50}}},
      {"passive below detect does not", {entry(spot_far_side, 11, 12)}, std::nullopt},
      {"no detect does not", {entry(spot_far_side, 12, std::nullopt)}, std::nullopt},
      {"already spotted is not spotted again", {entry(spot_far_side, 12, 10, 2, true)}, std::nullopt},
      {"already spotted can still trigger", {entry(near, 12, 10, 2, true)}, TrapHit{0, TrapEvent::triggered, {450, 50}}},
      {"range 1 falls short", {entry(spot_far_side, 12, 10, 1)}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_triggered_traps({50, 50}, to, 1, 1, grid, c.traps), c.expected) << c.name;
    // Holding the reference to the same table keeps it honest before the random comparison relies
    // on it.
    EXPECT_EQ(reference_walk({50, 50}, to, 1, 1, grid, c.traps), c.expected) << c.name << " (reference)";
  }
}

TEST(FindTriggeredTraps, SpottingUsesAFootprintWidenedByTheRange) {
  // A 1x1 token with range 2 is tested as 5x5: a trap two cells to the side is spotted,
  // one three cells to the side is not.
  const Grid grid = square_grid();
  const AreaData two_off = circle(650, 250, 0.5f);
  const AreaData three_off = circle(650, 350, 0.5f);
  const TrapEntry near[] = {{two_off, 15, 10, 2}};
  const TrapEntry far[] = {{three_off, 15, 10, 2}};
  // The widening works along the path too, so the trap at x 650 is spotted from 450, two cells
  // ahead.
  EXPECT_EQ(find_triggered_traps({50, 50}, {850, 50}, 1, 1, grid, near), (TrapHit{0, TrapEvent::spotted, {450, 50}}));
  EXPECT_EQ(find_triggered_traps({50, 50}, {850, 50}, 1, 1, grid, far), std::nullopt);
}

TEST(FindTriggeredTraps, EvenTokensSnapToGridLines) {
  const AreaData area = circle(300, 100, 0.25f);  // on a grid crossing
  const TrapEntry traps[] = {{area}};
  const auto hit = find_triggered_traps({100, 100}, {500, 100}, 2, 2, square_grid(), traps);
  // A 2x2 footprint centred on (300, 100) has cell centres 50 away: not in a 5-unit circle.
  EXPECT_EQ(hit, std::nullopt);
  const AreaData cell_corner = circle(350, 150, 0.25f);
  const TrapEntry corner_traps[] = {{cell_corner}};
  // The centre goes to the nearest grid line, so x 250 already rounds to 300. From there one of
  // the four cell centres is (350, 150), exactly on the trap.
  EXPECT_EQ(find_triggered_traps({100, 100}, {500, 100}, 2, 2, square_grid(), corner_traps),
            (TrapHit{0, TrapEvent::triggered, {300, 100}}));
}

TEST(FindTriggeredTraps, AgreesWithThePlainWalk) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> coordinate(-800, 800);
  std::uniform_real_distribution<float> measure(0, 15);
  std::uniform_real_distribution<float> cells(0, 4);
  const Grid grids[] = {square_grid(), Grid{GridKind::gridless}, square_grid(50, 2)};
  int events = 0;
  for (int i = 0; i < 600; ++i) {
    std::vector<AreaData> areas;
    for (int t = 0; t < 4; ++t)
      areas.push_back(shaped(static_cast<AreaShape>((i + t) % 5), coordinate(random), coordinate(random),
                             measure(random), measure(random) / 3, coordinate(random)));
    // Entries only refer to their areas, so the vector of areas must be complete first; growing it
    // later would move the elements away.
    std::vector<TrapEntry> traps;
    for (std::size_t t = 0; t < areas.size(); ++t)
      traps.push_back({areas[t], measure(random), measure(random), cells(random), t % 3 == 0});
    const Grid& grid = grids[i % 3];
    const Point from{coordinate(random), coordinate(random)};
    const Point to{coordinate(random), coordinate(random)};
    const float w = cells(random);
    const float h = cells(random);
    const auto expected = reference_walk(from, to, w, h, grid, traps);
    events += expected.has_value();
    // The comparison is exact, down to the trap index, the kind of event and the point.
    ASSERT_EQ(find_triggered_traps(from, to, w, h, grid, traps), expected) << "case " << i;
  }
  // Guards against a sample in which nearly every move meets nothing and agreement would prove
  // little.
  EXPECT_GT(events, 100);
}

TEST(FindTriggeredTraps, HostileMovesStayBoundedAndStillMeetTraps) {
  const Grid grid = square_grid();
  const AreaData area = circle(450, 50, 0.5f);
  const TrapEntry traps[] = {{area}};
  // Far beyond any map: the trap near the start is still met where the token reaches it.
  EXPECT_EQ(find_triggered_traps({50, 50}, {1e30f, 50}, 1, 1, grid, traps), (TrapHit{0, TrapEvent::triggered, {450, 50}}));
  // This diagonal passes the trap at a distance of about 283, far outside its radius of 10.
  EXPECT_EQ(find_triggered_traps({50, 50}, {3e38f, 3e38f}, 1, 1, grid, traps), std::nullopt);
  // Samples near the trap have numbers around 1e37, where adding 1 to a double changes nothing, so
  // the walk gives up without a hit.
  EXPECT_EQ(find_triggered_traps({-3e38f, 50}, {3e38f, 50}, 1, 1, grid, traps), std::nullopt);
  // Non-finite ends meet nothing.
  EXPECT_EQ(find_triggered_traps({50, 50}, {inf, 50}, 1, 1, grid, traps), std::nullopt);
  EXPECT_EQ(find_triggered_traps({50, 50}, {std::nanf(""), 50}, 1, 1, grid, traps), std::nullopt);
  // A token a billion cells wide: the footprint is filtered, not walked cell by cell.
  const AreaData far_area = circle(100050, 50, 0.5f);
  const TrapEntry far_traps[] = {{far_area}};
  // The even cell count snaps the start to (100, 100). There the footprint, capped at 65536 cells,
  // has a cell centre right on the trap, which therefore counts as entered already and cannot
  // trigger.
  EXPECT_EQ(find_triggered_traps({50, 50}, {60, 50}, 1e9f, 1e9f, grid, far_traps), std::nullopt);
  const AreaData far_wide = circle(100050, 50, 250);
  // The cap still leaves over 3.2 million scene units on each side, well past this trap. The
  // reference gets a smaller width because it may visit each cell.
  EXPECT_TRUE(trap_hit_test(far_wide, grid, {50, 50}, 3e9f, 1));
  EXPECT_TRUE(reference_hit(far_wide, grid, {50, 50}, 3e5f, 1));
  // Spotting ranges of any size end too.
  const TrapEntry wide_range[] = {{far_area, 20, 10, 1e30f}};
  // The widened footprint is capped at 65536 cells, an even number, so around a token on a cell
  // centre the tested points fall on grid crossings. The nearest are 50 away on each axis from a
  // circle of radius 10.
  EXPECT_EQ(find_triggered_traps({50, 50}, {450, 50}, 1, 1, grid, wide_range), std::nullopt);
}

}  // namespace
}  // namespace kestu::shared
