// Wall and trap geometry on a scene of typical size: what one token move costs the op engine.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "shared/geometry.hpp"
#include "shared/traps.hpp"

namespace {

using namespace kestu::shared;

// 500 walls over a 4000 x 3000 scene: segments, arcs and curves in turn.
std::vector<WallShape> scene_walls() {
  // The fixed seed repeats the same walls from run to run, so timings taken before and after a
  // change are of the same scene.
  std::mt19937 random(42);
  std::uniform_real_distribution<float> x(0, 4000);
  std::uniform_real_distribution<float> y(0, 3000);
  std::uniform_real_distribution<float> offset(-150, 150);
  std::vector<WallShape> walls;
  for (int i = 0; i < 500; ++i) {
    // Braced lists evaluate their elements left to right, which keeps the random draws in a fixed
    // order; plain function arguments could be evaluated in either order. The second point lies
    // within 150 of the first on both axes and may fall outside the scene.
    const Point a{x(random), y(random)};
    const Point b{a.x + offset(random), a.y + offset(random)};
    // Taken in turn, 500 shapes make 167 segments, 167 arcs and 166 curves.
    switch (i % 3) {
      case 0: walls.push_back(SegmentShape{a, b}); break;
      case 1: walls.push_back(ArcShape{a, b, offset(random) / 3}); break;
      default:
        walls.push_back(BezierShape{a, {a.x + offset(random), a.y + offset(random)},
                                    {b.x + offset(random), b.y + offset(random)}, b});
    }
  }
  return walls;
}

// A shape flattened to n points gives n - 1 segments, so four points give three. Starting at 1
// also lets an empty or one-point result add nothing, with no unsigned size() - 1 to wrap at zero.
std::vector<WallSegment> flatten_all(const std::vector<WallShape>& walls) {
  std::vector<WallSegment> segments;
  for (const WallShape& wall : walls) {
    const auto points = flatten_wall_shape(wall, 1.0f);
    for (std::size_t i = 1; i < points.size(); ++i) segments.push_back({points[i - 1], points[i], WallDirection::both});
  }
  return segments;
}

std::vector<std::pair<Point, Point>> moves() {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> x(0, 4000);
  std::uniform_real_distribution<float> y(0, 3000);
  std::uniform_real_distribution<float> step(-600, 600);
  std::vector<std::pair<Point, Point>> list;
  for (int i = 0; i < 256; ++i) {
    const Point from{x(random), y(random)};
    list.push_back({from, {from.x + step(random), from.y + step(random)}});
  }
  return list;
}

// What the op engine does per move: flatten, index, test.
void BM_MoveCheckFromWalls(benchmark::State& state) {
  const auto walls = scene_walls();
  const auto list = moves();
  std::size_t i = 0;
  for (auto _ : state) {
    const WallGrid grid = build_wall_grid(flatten_all(walls), 200.0f);
    // The index wraps after 256 iterations, so a long run cycles through the same moves instead of
    // timing a single one.
    const auto& [from, to] = list[i++ % list.size()];
    benchmark::DoNotOptimize(move_is_clear(grid, from, to));
  }
}
BENCHMARK(BM_MoveCheckFromWalls);

void BM_MoveIsClear(benchmark::State& state) {
  // The grid is built before the loop, so the time here is the test alone; the gap to
  // BM_MoveCheckFromWalls is the flattening and indexing.
  const WallGrid grid = build_wall_grid(flatten_all(scene_walls()), 200.0f);
  const auto list = moves();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [from, to] = list[i++ % list.size()];
    benchmark::DoNotOptimize(move_is_clear(grid, from, to));
  }
  state.counters["segments"] = double(grid.segments.size());
  state.counters["cells"] = double(grid.cols * grid.rows);
  state.counters["entries"] = double(grid.cell_segments.size());
}
BENCHMARK(BM_MoveIsClear);

void BM_FindTriggeredTraps(benchmark::State& state) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> x(0, 4000);
  std::uniform_real_distribution<float> y(0, 3000);
  std::vector<AreaData> areas(40);
  for (std::size_t i = 0; i < areas.size(); ++i) {
    areas[i].x = x(random);
    areas[i].y = y(random);
    areas[i].shape = static_cast<AreaShape>(i % 5);
    areas[i].size = 15;
    // The product is taken first: area 10 gets 370 % 360 = 10, so neighbouring areas differ widely
    // in angle.
    areas[i].angle = float(i * 37 % 360);
  }
  std::vector<TrapEntry> traps;
  for (const AreaData& area : areas) traps.push_back({area, 12.0f, 14.0f});
  const Grid grid;
  const auto list = moves();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [from, to] = list[i++ % list.size()];
    benchmark::DoNotOptimize(find_triggered_traps(from, to, 1, 1, grid, traps));
  }
}
BENCHMARK(BM_FindTriggeredTraps);

}  // namespace
