/*
 * Holds plain structs for scene data, each paired with a `Record` specialization that lists its
 * JSON keys and the members they fill. The member initializers serve as the defaults for keys
 * absent from the input. Scenes nest a grid and weather, and lights nest the light settings that
 * tokens also use, so a change to one of those shared types reaches several documents.
 */
#pragma once
// The data of a scene and of the simple things placed on it: levels, lights, emitters and
// regions. Coordinates and extents are single precision in scene units.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "shared/grid.hpp"
#include "shared/token.hpp"
#include "shared/wall.hpp"

namespace kestu::shared {

struct Weather {
  std::string preset;
  float intensity = 1.0f;
  float direction = 110.0f;
};

// With the default grid of 100 units per cell, the default 4000 by 3000 scene is 40 by 30 cells.
struct SceneData {
  std::string name = "Scene";
  float width = 4000.0f;
  float height = 3000.0f;
  Grid grid;
  // Optional strings keep "not given" apart from an empty string, which a plain string such as
  // `name` cannot do.
  std::optional<std::string> background;
  std::optional<std::string> foreground;
  float darkness = 0.0f;
  bool daylight_cycle = false;
  bool token_vision = true;
  bool fog_exploration = true;
  std::optional<std::string> initial_level;
  Weather weather;
};

// Both heights start at 0, so a level read from `{}` has its top equal to its bottom.
struct LevelData {
  std::string name = "Ground";
  float bottom = 0.0f;
  float top = 0.0f;
  std::optional<std::string> background;
  std::optional<std::string> foreground;
};

struct LightData {
  float x = 0.0f;
  float y = 0.0f;
  std::optional<std::string> level;
  bool hidden = false;
  LightConfig config;
};

// A missing `radius` or `rate` reads as 0 and cannot be told from a written 0.
struct EmitterData {
  float x = 0.0f;
  float y = 0.0f;
  std::optional<std::string> level;
  bool hidden = false;
  std::string preset = "fire";
  float radius = 0.0f;
  float rate = 0.0f;
  std::optional<std::string> color;
};

struct RegionData {
  std::string name;
  std::optional<std::string> level;
  // Each inner list is one polygon, so a region of two separate triangles holds two lists of three
  // points. The default is no polygons at all.
  std::vector<std::vector<Point>> shapes;  // polygons of [x, y] points
  bool roof = false;
  bool indoors = false;
  bool difficult = false;
};

}  // namespace kestu::shared

// The specializations stand outside `kestu::shared` because a template of `kestu::json` can only
// be specialized from a namespace that encloses it.
template <>
struct kestu::json::Record<kestu::shared::Weather> {
  using T = kestu::shared::Weather;
  static constexpr std::string_view name = "Weather";
  static constexpr auto fields =
      std::make_tuple(field("preset", &T::preset), field("intensity", &T::intensity),
                      field("direction", &T::direction));
};

template <>
struct kestu::json::Record<kestu::shared::SceneData> {
  using T = kestu::shared::SceneData;
  static constexpr std::string_view name = "SceneData";
  // A member added to the struct needs an entry here too. Without one its key counts as unknown
  // and is skipped, leaving the default in place with no error.
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name), field("width", &T::width), field("height", &T::height),
      field("grid", &T::grid), field("background", &T::background),
      field("foreground", &T::foreground), field("darkness", &T::darkness),
      field("daylight_cycle", &T::daylight_cycle), field("token_vision", &T::token_vision),
      field("fog_exploration", &T::fog_exploration), field("initial_level", &T::initial_level),
      field("weather", &T::weather));
};

template <>
struct kestu::json::Record<kestu::shared::LevelData> {
  using T = kestu::shared::LevelData;
  static constexpr std::string_view name = "LevelData";
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("bottom", &T::bottom), field("top", &T::top),
                      field("background", &T::background), field("foreground", &T::foreground));
};

// `config` is read through the `Record` of `LightConfig` in the token header, so that include must
// stay.
template <>
struct kestu::json::Record<kestu::shared::LightData> {
  using T = kestu::shared::LightData;
  static constexpr std::string_view name = "LightData";
  static constexpr auto fields =
      std::make_tuple(field("x", &T::x), field("y", &T::y), field("level", &T::level),
                      field("hidden", &T::hidden), field("config", &T::config));
};

template <>
struct kestu::json::Record<kestu::shared::EmitterData> {
  using T = kestu::shared::EmitterData;
  static constexpr std::string_view name = "EmitterData";
  static constexpr auto fields = std::make_tuple(
      field("x", &T::x), field("y", &T::y), field("level", &T::level), field("hidden", &T::hidden),
      field("preset", &T::preset), field("radius", &T::radius), field("rate", &T::rate),
      field("color", &T::color));
};

// Array input is matched by position, so reordering these entries changes what such input means,
// even though keyed objects read the same.
template <>
struct kestu::json::Record<kestu::shared::RegionData> {
  using T = kestu::shared::RegionData;
  static constexpr std::string_view name = "RegionData";
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name), field("level", &T::level), field("shapes", &T::shapes),
      field("roof", &T::roof), field("indoors", &T::indoors), field("difficult", &T::difficult));
};
