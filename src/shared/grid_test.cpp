/*
 * Feeds JSON text through the parser and then the record reader for `Grid`. One table lists texts
 * that must give an exact grid, the other texts that must be refused, along with fragments the
 * error line must contain. Both go through one helper, so parsing and reading are exercised
 * together.
 */
#include "shared/grid.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "shared/read_record.hpp"

namespace kestu::shared {
namespace {

// Text that does not parse fails the test here, and the read goes on with a default value, so an
// empty result is never dereferenced.
std::expected<Grid, std::string> read_grid_text(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return read_record<Grid>(value ? *value : json::Value{});
}

TEST(GridData, AcceptedForms) {
  struct Case {
    const char* text;
    Grid expected;
  };
  // An array fills the fields by position, and those it does not reach keep their defaults:
  // `["hex_rows", 50]` leaves the distance at 5 and the units at "ft". The unknown key `cell` is
  // ignored, and 1e39, beyond the largest float, becomes infinity.
  const Case cases[] = {
      {"{}", Grid{}},
      {"[]", Grid{}},
      {R"(["hex_rows", 50])", Grid{GridKind::hex_rows, 50.0f}},
      {R"(["square", 1, 2, "m", "alternating"])", Grid{GridKind::square, 1, 2, "m", DiagonalRule::alternating}},
      {R"({"kind": {"gridless": null}})", Grid{GridKind::gridless}},
      {R"({"size": 0, "distance": -5, "units": ""})", Grid{GridKind::square, 0, -5, ""}},
      {R"({"size": 70, "cell": 3})", Grid{GridKind::square, 70}},
      {R"({"size": 1e39})", Grid{GridKind::square, std::numeric_limits<float>::infinity()}},
  };
  for (const Case& c : cases) {
    const auto grid = read_grid_text(c.text);
    ASSERT_TRUE(grid.has_value()) << c.text << ": " << grid.error();
    EXPECT_EQ(*grid, c.expected) << c.text;
  }
}

TEST(GridData, RefusalsNameWhatWasExpected) {
  struct Case {
    const char* text;
    std::vector<std::string> parts;
  };
  // In the last row both members are bad, and the error must quote "y" although `size` comes first
  // in the text.
  const Case cases[] = {
      {R"({"kind": "hex"})", {"hex", "`square`, `hex_rows`, `hex_cols`", "`gridless`"}},
      {R"({"kind": {"gridless": 0}})", {"unit"}},
      {R"({"kind": {}})", {"map with a single key"}},
      {R"({"kind": null})", {"string or map"}},
      {R"({"diagonals": "manhattan"})", {"`equidistant`", "`alternating`"}},
      {R"({"size": "100"})", {"f32"}},
      {R"({"size": null})", {"f32"}},
      {R"({"units": null})", {"a string"}},
      {"null", {"struct Grid"}},
      {R"("square")", {"struct Grid"}},
      {R"(["square", 1, 2, "m", "alternating", 6])", {"invalid length", "fewer elements in array"}},
      {R"({"size": "x", "distance": "y"})", {"\"y\""}},
  };
  for (const Case& c : cases) {
    const auto grid = read_grid_text(c.text);
    ASSERT_FALSE(grid.has_value()) << c.text;
    for (const std::string& part : c.parts)
      EXPECT_NE(grid.error().find(part), std::string::npos) << c.text << " gave: " << grid.error();
  }
}

}  // namespace
}  // namespace kestu::shared
