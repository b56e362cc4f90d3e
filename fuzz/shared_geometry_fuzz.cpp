// Wall geometry over arbitrary floats: flattening, the grid and the move test must return
// promptly with bounded output whatever the coordinates (the run's -timeout catches a hang).
//
// Input: cell size, tolerance and the move (6 floats), then records of 9 floats and a byte:
// a shape's a, b, c1, c2 and bulge, and the shape kind with the wall's direction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/geometry.hpp"

using namespace kestu::shared;

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  float f() {
    float value = 0;
    if (size >= sizeof value) {
      std::memcpy(&value, data, sizeof value);
      data += sizeof value;
      size -= sizeof value;
    }
    return value;
  }
  Point point() {
    const float x = f();
    return {x, f()};
  }
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

constexpr std::size_t max_points = 4097;
constexpr std::size_t record_size = 9 * sizeof(float) + 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const float cell = in.f();
  const float tolerance = in.f();
  const Point from = in.point();
  const Point to = in.point();
  std::vector<WallSegment> segments;
  while (in.size >= record_size && segments.size() < 2000) {
    const Point a = in.point();
    const Point b = in.point();
    const Point c1 = in.point();
    const Point c2 = in.point();
    const float bulge = in.f();
    const std::uint8_t kind = in.byte();
    const WallShape shape = kind % 3 == 0   ? WallShape{SegmentShape{a, b}}
                            : kind % 3 == 1 ? WallShape{ArcShape{a, b, bulge}}
                                            : WallShape{BezierShape{a, c1, c2, b}};
    const std::vector<Point> points = flatten_wall_shape(shape, tolerance);
    if (points.size() < 2 || points.size() > max_points) std::abort();
    if (std::memcmp(&points.front(), &a, sizeof a) != 0 || std::memcmp(&points.back(), &b, sizeof b) != 0) std::abort();
    const auto dir = static_cast<WallDirection>((kind / 3) % 3);
    for (std::size_t i = 1; i < points.size(); ++i) segments.push_back({points[i - 1], points[i], dir});
  }
  const WallGrid grid = build_wall_grid(std::move(segments), cell);
  if (grid.cols < 1 || grid.cols > 4096 || grid.rows < 1 || grid.rows > 4096) std::abort();
  const std::uint64_t cells = std::uint64_t(grid.cols) * grid.rows;
  for (const std::uint32_t id : wall_grid_cells(grid, from, to))
    if (id >= cells) std::abort();
  (void)move_is_clear(grid, from, to);
  return 0;
}
