/*
 * Defines token data as one large struct built from smaller ones, with a JSON field table for each
 * and reader functions that return either the value or a line of error text. The nested parts also
 * have readers of their own, so a single part can be checked without a whole token. Absent keys
 * keep the initializers written in the structs, which makes those initializers part of the data
 * format.
 */
#pragma once
// A token document's data and the records nested in it. The browser client writes these;
// the server reads them to check their form (and, elsewhere, to place and move tokens).

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "json/json.hpp"
#include "json/record.hpp"

namespace kestu::shared {

// Vision is off by default, and the angle defaults to a full circle, so input that gives only
// `enabled` and `range` is not narrowed to a cone.
struct VisionData {
  bool enabled = false;
  float range = 0.0f;
  float angle = 360.0f;
};

// Also the `config` of a light document.
struct LightConfig {
  // Both radii default to 0 while `alpha` and `angle` do not, so a light read from `{}` has no
  // extent but is otherwise ready for use.
  float dim = 0.0f;
  float bright = 0.0f;
  std::optional<std::string> color;
  float alpha = 0.5f;
  float angle = 360.0f;
  std::optional<std::string> animation;
};

struct CreatureSenses {
  float darkvision = 0.0f;
  float blindsight = 0.0f;
  float truesight = 0.0f;
  float tremorsense = 0.0f;
};

struct TurnMove {
  std::string key;
  float used = 0.0f;
};

struct TokenModel {
  std::string src;
  // An ordered map, so iteration follows the sorted keys and not the order in which they were
  // written.
  std::map<std::string, std::string> anims;
  float scale = 1.0f;
  float rotation = 0.0f;
  float offset = 0.0f;
};

// Parts held by value, such as `vision` and `light`, exist in each token with their own defaults.
// Parts held as optionals, such as `model` and `turn_move`, may be missing, and code must test
// them before use.
struct TokenData {
  std::string name = "Token";
  float x = 0.0f;
  float y = 0.0f;
  float elevation = 0.0f;
  float rotation = 0.0f;  // degrees clockwise from facing down the map
  float width = 1.0f;     // grid cells
  float height = 1.0f;
  std::optional<std::string> img;
  std::optional<std::string> actor;
  bool link = false;
  // Kept as raw JSON, so its inner structure is not tied to any record here.
  std::optional<json::Value> delta;
  bool hidden = false;
  std::optional<std::string> level;
  VisionData vision;
  LightConfig light;
  // The type holds -128 to 127, wider than the four values listed, so code that switches on it
  // needs a case for the rest.
  std::int8_t disposition = 0;  // -2 secret, -1 hostile, 0 neutral, 1 friendly
  std::optional<std::string> entry;
  std::optional<TokenModel> model;
  bool framed = false;
  bool show_facing = true;
  std::optional<TurnMove> turn_move;
  CreatureSenses senses;
  // Unlike `light`, this can be absent, which differs from a light whose radii are 0.
  std::optional<LightConfig> auto_light;
};

// The text on failure is the reader's message alone, so a caller that handles several values must
// add which one was refused.
std::expected<TokenData, std::string> read_token_data(const json::Value& value);
std::expected<VisionData, std::string> read_vision_data(const json::Value& value);
std::expected<LightConfig, std::string> read_light_config(const json::Value& value);
std::expected<CreatureSenses, std::string> read_creature_senses(const json::Value& value);
// Null reads as absent.
std::expected<std::optional<TurnMove>, std::string> read_turn_move(const json::Value& value);
std::expected<std::optional<TokenModel>, std::string> read_token_model(const json::Value& value);

}  // namespace kestu::shared

// The tables for the nested types come before the one for `TokenData`. A specialization must be
// declared before anything makes the compiler instantiate it, so keep that order when adding a
// type.
template <>
struct kestu::json::Record<kestu::shared::VisionData> {
  using T = kestu::shared::VisionData;
  static constexpr std::string_view name = "VisionData";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled), field("range", &T::range), field("angle", &T::angle));
};

template <>
struct kestu::json::Record<kestu::shared::LightConfig> {
  using T = kestu::shared::LightConfig;
  // This name goes into error messages: a JSON value of the wrong kind is refused with text such
  // as "struct LightConfig".
  static constexpr std::string_view name = "LightConfig";
  static constexpr auto fields = std::make_tuple(
      field("dim", &T::dim), field("bright", &T::bright), field("color", &T::color),
      field("alpha", &T::alpha), field("angle", &T::angle), field("animation", &T::animation));
};

template <>
struct kestu::json::Record<kestu::shared::CreatureSenses> {
  using T = kestu::shared::CreatureSenses;
  static constexpr std::string_view name = "CreatureSenses";
  static constexpr auto fields =
      std::make_tuple(field("darkvision", &T::darkvision), field("blindsight", &T::blindsight),
                      field("truesight", &T::truesight), field("tremorsense", &T::tremorsense));
};

template <>
struct kestu::json::Record<kestu::shared::TurnMove> {
  using T = kestu::shared::TurnMove;
  static constexpr std::string_view name = "TurnMove";
  static constexpr auto fields = std::make_tuple(field("key", &T::key), field("used", &T::used));
};

// `src` has no special mark as required in this table; its initializer is the empty string.
template <>
struct kestu::json::Record<kestu::shared::TokenModel> {
  using T = kestu::shared::TokenModel;
  static constexpr std::string_view name = "TokenModel";
  static constexpr auto fields =
      std::make_tuple(field("src", &T::src), field("anims", &T::anims), field("scale", &T::scale),
                      field("rotation", &T::rotation), field("offset", &T::offset));
};

template <>
struct kestu::json::Record<kestu::shared::TokenData> {
  using T = kestu::shared::TokenData;
  static constexpr std::string_view name = "TokenData";
  // Order matters for array input: `disposition` is the sixteenth entry, so a new field placed
  // before it would shift it and all that follow. Adding new entries at the end keeps existing
  // positions valid.
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name), field("x", &T::x), field("y", &T::y),
      field("elevation", &T::elevation), field("rotation", &T::rotation), field("width", &T::width),
      field("height", &T::height), field("img", &T::img), field("actor", &T::actor),
      field("link", &T::link), field("delta", &T::delta), field("hidden", &T::hidden),
      field("level", &T::level), field("vision", &T::vision), field("light", &T::light),
      field("disposition", &T::disposition), field("entry", &T::entry), field("model", &T::model),
      field("framed", &T::framed), field("show_facing", &T::show_facing),
      field("turn_move", &T::turn_move), field("senses", &T::senses),
      field("auto_light", &T::auto_light));
};
