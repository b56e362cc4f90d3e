/*
 * Checks how JSON becomes wall data: which forms are accepted, what absent members default to, and
 * what a refusal says. Most tests parse a text into a JSON value and pass it to read_wall_data or
 * read_wall_shape; the last one reads straight from text and expects the same rules. Accepted
 * input is compared as a whole value, refused input by fragments of the message.
 */
#include "shared/wall.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "testing/json_text.hpp"

namespace kestu::shared {
namespace {

using test_support::parse;

TEST(WallData, EmptyObjectTakesEveryDefault) {
  const auto wall = read_wall_data(parse("{}"));
  // ASSERT stops the test here, since the lines below dereference the result. The streamed error()
  // is evaluated only on failure, when there is an error to read.
  ASSERT_TRUE(wall.has_value()) << wall.error();
  EXPECT_EQ(wall->shape, WallShape(SegmentShape{{0, 0}, {100, 0}}));
  EXPECT_EQ(wall->senses, Senses{});
  EXPECT_EQ(wall->senses.move, SenseRestriction::normal);
  EXPECT_EQ(wall->dir, WallDirection::both);
  EXPECT_EQ(wall->door, DoorType::none);
  EXPECT_EQ(wall->door_state, DoorState::closed);
  EXPECT_TRUE(wall->levels.empty());
  EXPECT_FALSE(wall->height.has_value());
}

// Members may come in any order, so "kind" can be last, and unknown keys are skipped, even one
// that belongs to another shape. Shapes and senses may also be arrays in field order, with a
// shape's tag first.
TEST(WallData, AcceptedForms) {
  struct Case {
    const char* data;
    WallData expected;
  };
  using enum SenseRestriction;
  // Starts from a default WallData and applies one change, so each row also checks that the
  // members it does not name keep their defaults.
  const auto with = [](auto change) {
    WallData wall;
    change(wall);
    return wall;
  };
  const Case cases[] = {
      {R"({"shape": {"kind": "segment", "a": [0, 0], "b": [5, 5], "bulge": 3}})",
       with([](WallData& w) { w.shape = SegmentShape{{0, 0}, {5, 5}}; })},
      {R"({"shape": {"b": [10, 0], "bulge": -2.5, "a": [0, 0], "kind": "arc", "c1": [1, 1]}})",
       with([](WallData& w) { w.shape = ArcShape{{0, 0}, {10, 0}, -2.5f}; })},
      {R"({"shape": ["arc", [0, 0], [10, 0], 0.5]})",
       with([](WallData& w) { w.shape = ArcShape{{0, 0}, {10, 0}, 0.5f}; })},
      {R"({"shape": ["bezier", [0, 0], [1, 2], [3, 4], [5, 6]]})",
       with([](WallData& w) { w.shape = BezierShape{{0, 0}, {1, 2}, {3, 4}, {5, 6}}; })},
      {R"({"shape": ["segment", [1, 2], [3, 4]]})",
       with([](WallData& w) { w.shape = SegmentShape{{1, 2}, {3, 4}}; })},
      {R"({"senses": ["none"]})", with([](WallData& w) { w.senses.move = none; })},
      {R"({"senses": {"sound": "limited", "move": "reverse_proximity", "other": 1}})",
       with([](WallData& w) { w.senses = {reverse_proximity, normal, normal, limited}; })},
      {R"({"dir": {"left": null}, "door": "secret", "door_state": "locked"})", with([](WallData& w) {
         // An enum value may also be written as an object with the name as its single key and null
         // as its value.
         w.dir = WallDirection::left;
         w.door = DoorType::secret;
         w.door_state = DoorState::locked;
       })},
      {R"({"levels": ["b", "a", "b"], "height": [0, 1e39], "extra": null})", with([](WallData& w) {
         // Levels keep their order and their duplicates. 1e39 is beyond the largest float, about
         // 3.4e38, and is read as infinity rather than refused.
         w.levels = {"b", "a", "b"};
         w.height = std::array<float, 2>{0.0f, std::numeric_limits<float>::infinity()};
       })},
      {R"({"height": null})", WallData{}},
  };
  for (const Case& c : cases) {
    const auto wall = read_wall_data(parse(c.data));
    ASSERT_TRUE(wall.has_value()) << c.data << ": " << wall.error();
    EXPECT_EQ(*wall, c.expected) << c.data;
  }
}

// Names are case-sensitive, and a shape's tag must be a string in both the object and the array
// form. Arrays for senses may be short but not too long, while a shape array needs exactly its
// variant's fields. Null is refused for shape, senses, dir and levels, although height accepts it.
TEST(WallData, RefusalsNameWhatWasExpected) {
  struct Case {
    const char* data;
    std::vector<std::string> parts;  // each must appear in the message
  };
  // Lists of allowed names are split into fragments, so the words that join the last name to the
  // others are not pinned down.
  const Case cases[] = {
      {R"({"shape": {"kind": "arc", "a": [0, 0], "b": [10, 0]}})", {"missing field `bulge`"}},
      {R"({"shape": {"kind": "bezier", "a": [0, 0], "c2": [1, 1]}})", {"missing field `c1`"}},
      {R"({"shape": {"kind": "Segment", "a": [0, 0], "b": [1, 0]}})", {"Segment", "`segment`, `arc`", "`bezier`"}},
      {R"({"shape": {"kind": "line", "a": [0, 0], "b": [1, 0]}})", {"line", "`segment`, `arc`", "`bezier`"}},
      {R"({"shape": {"a": [0, 0], "b": [1, 0]}})", {"missing field `kind`"}},
      {R"({"shape": []})", {"missing field `kind`"}},
      {R"({"shape": {"kind": true}})", {"variant identifier"}},
      {R"({"shape": {"kind": 1, "a": [0, 0], "b": [1, 0], "bulge": 2}})", {"variant identifier"}},
      {R"({"shape": [1, [0, 0], [1, 0], 2]})", {"variant identifier"}},
      {R"({"shape": ["segment", [0, 0]]})", {"invalid length", "struct variant WallShape::Segment with 2 elements"}},
      {R"({"shape": ["arc", [0, 0], [1, 0]]})", {"struct variant WallShape::Arc with 3 elements"}},
      {R"({"shape": ["bezier", [0, 0]]})", {"struct variant WallShape::Bezier with 4 elements"}},
      {R"({"shape": ["segment", [0, 0], [1, 0], [2, 0]]})", {"invalid length"}},
      {R"({"shape": "segment"})", {"internally tagged enum WallShape"}},
      {R"({"shape": null})", {"internally tagged enum WallShape"}},
      {R"({"shape": {"kind": "segment", "a": [1, 2, 3], "b": [0, 0]}})", {"invalid length"}},
      {R"({"shape": {"kind": "segment", "a": [1], "b": [0, 0]}})", {"invalid length"}},
      {R"({"shape": {"kind": "segment", "a": {"x": 1, "y": 2}, "b": [0, 0]}})", {"an array of length 2"}},
      {R"({"shape": {"kind": "segment", "a": ["1", 2], "b": [0, 0]}})", {"f32"}},
      {R"({"shape": {"kind": "arc", "a": [0, 0], "b": [1, 0], "bulge": "2"}})", {"f32"}},
      {R"({"senses": ["none", "none", "none", "none", "none"]})", {"invalid length 5", "fewer elements in array"}},
      {R"({"senses": null})", {"struct Senses"}},
      {R"({"senses": {"move": "blocked"}})", {"`none`, `limited`, `normal`, `proximity`", "`reverse_proximity`"}},
      {R"({"dir": {"left": 1}})", {"unit"}},
      {R"({"dir": {"left": null, "right": null}})", {"map with a single key"}},
      {R"({"dir": {}})", {"map with a single key"}},
      {R"({"dir": null})", {"string or map"}},
      {R"({"dir": 1, "door": 2})", {"string or map"}},
      {R"({"dir": "both", "door": "gate"})", {"gate", "`none`, `door`", "`secret`"}},
      {R"({"door_state": "Open"})", {"Open", "`closed`, `open`", "`locked`"}},
      {R"({"levels": null})", {"a sequence"}},
      {R"({"levels": [1]})", {"a string"}},
      {R"({"height": [1]})", {"invalid length"}},
  };
  for (const Case& c : cases) {
    const auto wall = read_wall_data(parse(c.data));
    // Reading error() is valid only when there is no value, so an unexpected success must end the
    // test before the loop below.
    ASSERT_FALSE(wall.has_value()) << c.data;
    for (const std::string& part : c.parts)
      EXPECT_NE(wall.error().find(part), std::string::npos) << c.data << " gave: " << wall.error();
  }
}

// Both members are bad and "door" stands first in the text, yet the failure of "dir" must be the
// one reported. `both` tells them apart, as it is a name of WallDirection and not of DoorType.
TEST(WallData, FirstFailingMemberInNameOrderIsReported) {
  const auto wall = read_wall_data(parse(R"({"door": "x", "dir": "y"})"));
  ASSERT_FALSE(wall.has_value());
  EXPECT_NE(wall.error().find("`both`"), std::string::npos) << wall.error();
}

TEST(WallShape, ReadDirectly) {
  const auto shape = read_wall_shape(parse(R"({"kind": "segment", "a": [1, 2], "b": [3, 4]})"));
  ASSERT_TRUE(shape.has_value()) << shape.error();
  EXPECT_EQ(*shape, WallShape(SegmentShape{{1, 2}, {3, 4}}));
  // An empty array has no first element to serve as the tag, so no shape can be chosen.
  EXPECT_FALSE(read_wall_shape(parse("[]")).has_value());
}

}  // namespace
}  // namespace kestu::shared

namespace kestu::shared {
namespace {

// Unlike read_wall_data, read_text returns an error object, with the bare message in one member
// and a printable form from text().
TEST(WallData, ReadsFromTextWithTheSameRules) {
  const auto wall = json::read_text<WallData>(R"({"shape": ["arc", [0, 0], [10, 0], 0.5], "dir": "left"})");
  ASSERT_TRUE(wall.has_value()) << wall.error().text();
  EXPECT_EQ(wall->shape, WallShape(ArcShape{{0, 0}, {10, 0}, 0.5f}));
  EXPECT_EQ(wall->dir, WallDirection::left);
  // 2 is the index of the bezier variant, so this shows that a tag given as a number is refused on
  // this path too.
  const auto refused = json::read_text<WallData>(R"({"shape": {"kind": 2}})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("variant identifier"), std::string::npos) << refused.error().text();
}

}  // namespace
}  // namespace kestu::shared
