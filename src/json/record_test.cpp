#include "json/record.hpp"

#include <gtest/gtest.h>

namespace {

enum class GridKind { square, hex_rows, hex_cols, gridless };

struct Grid {
  GridKind kind = GridKind::square;
  float size = 100.0f;
  std::optional<std::string> units;
};

struct Wall {
  std::string id;
  Grid grid;
  std::vector<float> points;
  std::uint8_t level = 0;
};

struct Segment {
  std::array<float, 2> a{};
  std::array<float, 2> b{};
};
struct Arc {
  std::array<float, 2> a{};
  std::array<float, 2> b{};
  float bulge = 0;
};
using WallShape = std::variant<Segment, Arc>;

struct Shaped {
  WallShape shape;
  int count = 0;
};

}  // namespace

template <>
struct kestu::json::Enum<GridKind> {
  static constexpr std::array names{
      std::pair{GridKind::square, std::string_view{"square"}},
      std::pair{GridKind::hex_rows, std::string_view{"hex_rows"}},
      std::pair{GridKind::hex_cols, std::string_view{"hex_cols"}},
      std::pair{GridKind::gridless, std::string_view{"gridless"}},
  };
};
template <>
struct kestu::json::Record<Grid> {
  static constexpr std::string_view name = "Grid";
  static constexpr auto fields = std::make_tuple(field("kind", &Grid::kind), field("size", &Grid::size),
                                                 field("units", &Grid::units, omit_when_empty));
};
template <>
struct kestu::json::Record<Wall> {
  static constexpr std::string_view name = "Wall";
  static constexpr auto fields = std::make_tuple(required("id", &Wall::id), field("grid", &Wall::grid),
                                                 field("points", &Wall::points), field("level", &Wall::level));
};
template <>
struct kestu::json::Record<Segment> {
  static constexpr std::string_view name = "Segment";
  static constexpr auto fields = std::make_tuple(required("a", &Segment::a), required("b", &Segment::b));
};
template <>
struct kestu::json::Record<Arc> {
  static constexpr std::string_view name = "Arc";
  static constexpr auto fields =
      std::make_tuple(required("a", &Arc::a), required("b", &Arc::b), required("bulge", &Arc::bulge));
};
template <>
struct kestu::json::Union<WallShape> {
  static constexpr std::string_view name = "WallShape";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array variants{variant("segment", "Segment"), variant("arc", "Arc")};
};
template <>
struct kestu::json::Record<Shaped> {
  static constexpr std::string_view name = "Shaped";
  static constexpr auto fields = std::make_tuple(required("shape", &Shaped::shape), field("count", &Shaped::count));
};

namespace kestu::json {
namespace {

std::string text_error(std::string_view text) {
  auto r = read_text<Wall>(text);
  return r ? "ok" : r.error().text();
}

TEST(Record, Smoke) {
  auto wall = read_text<Wall>(R"({"id":"w","grid":{"kind":"hex_rows","size":50},"points":[1,2.5]})");
  ASSERT_TRUE(wall) << wall.error().text();
  EXPECT_EQ(wall->grid.kind, GridKind::hex_rows);
  EXPECT_EQ(to_text(*wall), R"({"id":"w","grid":{"kind":"hex_rows","size":50.0},"points":[1.0,2.5],"level":0})");
  EXPECT_EQ(text_error(R"({"grid":{}})"), "missing field `id` at line 1 column 11");
  auto shaped = read_text<Shaped>(R"({"shape":{"a":[0,0],"kind":"arc","b":[1,1],"bulge":2}})");
  ASSERT_TRUE(shaped) << shaped.error().text();
  EXPECT_EQ(to_text(*shaped), R"({"shape":{"kind":"arc","a":[0.0,0.0],"b":[1.0,1.0],"bulge":2.0},"count":0})");
}

}  // namespace
}  // namespace kestu::json
