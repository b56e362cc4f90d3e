/*
 * Pins down how area data is read and which message refuses it. The limit cases go through
 * check_area_data as JSON text, so they cover the conversion to float as well as the comparisons.
 * Several cases break two rules at once to fix the order of the checks: reading, then ranges, then
 * size.
 */
#include "shared/area.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "shared/read_record.hpp"
#include "testing/json_text.hpp"

namespace kestu::shared {
namespace {

// Written out again because the originals are local to area.cpp; a change of wording there has to
// be repeated here.
constexpr std::string_view range_message = "an area's place, size, width and opacity must be numbers in range";
constexpr std::string_view size_message = "an area is limited to 16 KB";

using test_support::parse;

TEST(AreaData, DefaultsAndReading) {
  const auto area = read_record<AreaData>(parse("{}"));
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(area->shape, AreaShape::circle);
  EXPECT_EQ(area->size, 20.0f);
  EXPECT_EQ(area->width, 5.0f);
  EXPECT_EQ(area->opacity, 0.5f);
  EXPECT_FALSE(area->trap.has_value());

  // A shape may also be given as an object with its name as the key and null as the value. A null
  // member reads as absent.
  const auto cone = read_record<AreaData>(parse(R"({"shape": {"cone": null}, "trap": {"detect": 12}, "rules": null})"));
  ASSERT_TRUE(cone.has_value());
  EXPECT_EQ(cone->shape, AreaShape::cone);
  ASSERT_TRUE(cone->trap.has_value());
  EXPECT_TRUE(json::equal(*cone->trap, parse(R"({"detect": 12})")));
  EXPECT_FALSE(cone->rules.has_value());
}

TEST(AreaData, Limits) {
  struct Case {
    const char* data;
    std::optional<std::string_view> refusal;  // none: accepted
  };
  // The edges depend on float rounding: 100000.5 is still distinct from 100000 and is refused,
  // while 1.00000001 rounds to exactly 1 and passes. 3e38 fits in a float, 1e39 does not.
  const Case cases[] = {
      {"{}", std::nullopt},
      {R"({"size": 100000})", std::nullopt},
      {R"({"size": 100000.5})", range_message},
      {R"({"size": -1})", range_message},
      {R"({"size": -0.0, "width": 0})", std::nullopt},
      {R"({"size": 0, "width": 100000})", std::nullopt},
      {R"({"width": 100001})", range_message},
      {R"({"opacity": 1})", std::nullopt},
      {R"({"opacity": 1.5})", range_message},
      {R"({"opacity": 1.00000001})", std::nullopt},
      {R"({"opacity": -0.01})", range_message},
      {R"({"x": 3e38})", std::nullopt},
      {R"({"x": 1e39})", range_message},
      {R"({"y": -1e39})", range_message},
      {R"({"angle": -1e39})", range_message},
      {R"({"trap": null, "level": null, "color": null, "follows": null})", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto checked = check_area_data(parse(c.data));
    if (c.refusal)
      EXPECT_EQ(checked, std::unexpected(std::string(*c.refusal))) << c.data;
    else
      EXPECT_TRUE(checked.has_value()) << c.data << ": " << checked.error();
  }
}

TEST(AreaData, ReadingFailuresPassTheReadersMessage) {
  struct Case {
    const char* data;
    std::vector<std::string> parts;
  };
  // Only fragments of the reader's messages are listed, so the wording around them may change
  // freely.
  const Case cases[] = {
      {R"({"shape": "hexagon"})", {"hexagon", "`circle`, `cone`, `line`, `square`", "`ring`"}},
      {R"({"shape": {"cone": 1}})", {"unit"}},
      {R"({"look": null})", {"a string"}},
      {R"({"size": "20"})", {"f32"}},
      {R"({"hidden": 1})", {"a boolean"}},
      // Reading comes first: a wrong member beats an out-of-range one.
      {R"({"size": -1, "name": 5})", {"a string"}},
  };
  for (const Case& c : cases) {
    const auto checked = check_area_data(parse(c.data));
    ASSERT_FALSE(checked.has_value()) << c.data;
    for (const std::string& part : c.parts)
      EXPECT_NE(checked.error().find(part), std::string::npos) << c.data << " gave: " << checked.error();
  }
}

// {"rules":"xxx…"} is 12 bytes around the text: the text fills the rest.
json::Value area_of_compact_size(std::size_t bytes, std::string extra_members = "") {
  // The extra members must end in a comma, since they are placed before "rules". The size asked
  // for must be at least the frame, or the unsigned subtraction wraps.
  const std::size_t frame = std::string(R"({"rules":""})").size() + extra_members.size();
  return parse("{" + extra_members + R"("rules":")" + std::string(bytes - frame, 'x') + "\"}");
}

TEST(AreaData, CompactSizeLimit) {
  // 16384 bytes means 16372 letters in a 12 byte frame; one letter more is the first size refused.
  EXPECT_TRUE(check_area_data(area_of_compact_size(16384)).has_value());
  EXPECT_EQ(check_area_data(area_of_compact_size(16385)), std::unexpected(std::string(size_message)));
  // Whitespace in the submitted text does not count: the value is measured compact.
  const auto spaced = parse("{ \"rules\" :   \"" + std::string(16384 - 12, 'x') + "\"  }");
  // The text submitted is longer than 16384 bytes, but its compact form is exactly at the limit.
  EXPECT_TRUE(check_area_data(spaced).has_value());
  // The range check comes first.
  EXPECT_EQ(check_area_data(area_of_compact_size(20000, R"("size":-1,)")),
            std::unexpected(std::string(range_message)));
}

}  // namespace
}  // namespace kestu::shared
