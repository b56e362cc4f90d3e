/*
 * Pins down how the token readers turn JSON into token data. Each test parses literal text and
 * hands it to a reader, which answers with either a value or an error message, and the messages
 * are compared word for word. The tests go from an empty object through refusals and nested values
 * to float narrowing, and finally call the readers for a token's parts directly. They share no
 * state, so their order does not matter.
 */
#include "shared/token.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "json/json.hpp"
#include "testing/json_text.hpp"

namespace kestu::shared {
namespace {

using test_support::parse;

// With no member present every field falls back, so this fixes the defaults that later tests lean
// on, such as a vision angle of 360 or a light alpha of 0.5.
TEST(TokenData, EmptyObjectReadsAsDefaults) {
  auto token = read_token_data(parse("{}"));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->name, "Token");
  EXPECT_EQ(token->x, 0.0f);
  EXPECT_EQ(token->y, 0.0f);
  EXPECT_EQ(token->elevation, 0.0f);
  EXPECT_EQ(token->rotation, 0.0f);
  EXPECT_EQ(token->width, 1.0f);
  EXPECT_EQ(token->height, 1.0f);
  // Optional members must stay unset here instead of holding a default value, because an absent
  // model and an empty one are different things.
  EXPECT_FALSE(token->img || token->actor || token->level || token->entry || token->delta ||
               token->model || token->turn_move || token->auto_light);
  EXPECT_FALSE(token->link || token->hidden || token->framed);
  EXPECT_TRUE(token->show_facing);
  EXPECT_EQ(token->disposition, 0);
  EXPECT_FALSE(token->vision.enabled);
  EXPECT_EQ(token->vision.range, 0.0f);
  EXPECT_EQ(token->vision.angle, 360.0f);
  EXPECT_EQ(token->light.dim, 0.0f);
  EXPECT_EQ(token->light.bright, 0.0f);
  EXPECT_FALSE(token->light.color || token->light.animation);
  EXPECT_EQ(token->light.alpha, 0.5f);
  EXPECT_EQ(token->light.angle, 360.0f);
  // One sum covers the four senses: it is zero when all of them are, short of values that cancel
  // out.
  EXPECT_EQ(token->senses.darkvision + token->senses.blindsight + token->senses.truesight +
                token->senses.tremorsense,
            0.0f);
}

TEST(TokenData, RefusalsAndAcceptances) {
  struct Case {
    const char* data;
    const char* expected;  // "" means accepted
  };
  // A plain struct member refuses null, while an optional one such as model takes it as unset.
  // Structs may also come as arrays filled by position, where surplus items are an error:
  // turn_move has room for two, so three give "invalid length 3". Disposition must be an integer
  // from -128 to 127, so 128 is an invalid value but 1.0 an invalid type. Unknown members such as
  // extra are skipped, and delta need not be an object.
  const Case cases[] = {
      {R"({"light": null})", "invalid type: unit value, expected struct LightConfig"},
      {R"({"vision": null})", "invalid type: unit value, expected struct VisionData"},
      {R"({"senses": null})", "invalid type: unit value, expected struct CreatureSenses"},
      {R"({"vision": true})", "invalid type: boolean `true`, expected struct VisionData"},
      {R"({"auto_light": null, "model": null, "turn_move": null, "img": null, "delta": null})", ""},
      {R"({"model": {"anims": {"idle": 3}}})", "invalid type: integer `3`, expected a string"},
      {R"({"model": {"anims": null}})", "invalid type: unit value, expected a map"},
      {R"({"model": {"src": null}})", "invalid type: unit value, expected a string"},
      {R"({"model": "ogre.glb"})",
       R"(invalid type: string "ogre.glb", expected struct TokenModel)"},
      {R"({"turn_move": 5})", "invalid type: integer `5`, expected struct TurnMove"},
      {R"({"turn_move": ["Cb1:2:0", 10, 1]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"disposition": -2})", ""},
      {R"({"disposition": 127})", ""},
      {R"({"disposition": -128})", ""},
      {R"({"disposition": 1.0})", "invalid type: floating point `1.0`, expected i8"},
      {R"({"disposition": 1e0})", "invalid type: floating point `1.0`, expected i8"},
      {R"({"disposition": 128})", "invalid value: integer `128`, expected i8"},
      {R"({"disposition": -129})", "invalid value: integer `-129`, expected i8"},
      {R"({"width": "2"})", R"(invalid type: string "2", expected f32)"},
      {R"({"hidden": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"name": null})", "invalid type: unit value, expected a string"},
      {R"({"img": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"vision": [true, 30, 90, 1]})", "invalid length 4, expected fewer elements in array"},
      {R"({"senses": [1, 2, 3, 4, 5]})", "invalid length 5, expected fewer elements in array"},
      {R"({"senses": {"darkvision": "far"}})", R"(invalid type: string "far", expected f32)"},
      {R"({"light": {"color": 7}})", "invalid type: integer `7`, expected a string"},
      {R"({"auto_light": {"alpha": "x"}})", R"(invalid type: string "x", expected f32)"},
      {R"({"delta": 5, "x": 1e39, "extra": {"deep": [null]}})", ""},
      // The bad member whose name sorts first is the one reported.
      {R"({"y": "a", "height": true})", "invalid type: boolean `true`, expected f32"},
      {R"({"x": "a", "vision": {"enabled": 1}})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    auto token = read_token_data(parse(c.data));
    // An accepted document yields an empty string, which matches the empty expected text. Both
    // kinds of row thus share one comparison, and an unexpected refusal shows its message.
    EXPECT_EQ(token ? std::string() : token.error(), c.expected) << c.data;
  }
}

TEST(TokenData, NestedValues) {
  // Arrays shorter than the struct leave the rest at its defaults: [true, 30] sets enabled and
  // range, and angle stays 360. The names smell and x_extra match no field and must not disturb
  // the others.
  auto token = read_token_data(parse(R"({
      "x": 12.5, "y": -3, "disposition": -2, "vision": [true, 30],
      "senses": {"darkvision": 60, "smell": "keen"}, "model": {},
      "delta": {"system": {}}, "auto_light": [10, 5, "#fff"], "x_extra": 1e39,
      "turn_move": {"key": "round-2", "used": 7.5}})"));
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(token->x, 12.5f);
  EXPECT_EQ(token->y, -3.0f);
  EXPECT_EQ(token->disposition, -2);
  EXPECT_TRUE(token->vision.enabled);
  EXPECT_EQ(token->vision.range, 30.0f);
  EXPECT_EQ(token->vision.angle, 360.0f);
  EXPECT_EQ(token->senses.darkvision, 60.0f);
  EXPECT_EQ(token->senses.truesight, 0.0f);
  // An empty object makes the model present with default contents, unlike null, which leaves it
  // unset.
  ASSERT_TRUE(token->model.has_value());
  EXPECT_EQ(token->model->src, "");
  EXPECT_TRUE(token->model->anims.empty());
  EXPECT_EQ(token->model->scale, 1.0f);
  ASSERT_TRUE(token->delta.has_value());
  // The delta is kept as JSON, so it is compared by writing it back to text.
  EXPECT_EQ(json::write(*token->delta), R"({"system":{}})");
  ASSERT_TRUE(token->auto_light.has_value());
  EXPECT_EQ(token->auto_light->dim, 10.0f);
  EXPECT_EQ(token->auto_light->color, "#fff");
  EXPECT_EQ(token->auto_light->alpha, 0.5f);
  ASSERT_TRUE(token->turn_move.has_value());
  EXPECT_EQ(token->turn_move->key, "round-2");
  EXPECT_EQ(token->turn_move->used, 7.5f);

  auto scalar_delta = read_token_data(parse(R"({"delta": 5})"));
  ASSERT_TRUE(scalar_delta.has_value());
  EXPECT_EQ(json::write(*scalar_delta->delta), "5");
}

TEST(TokenData, NumbersNarrowToSinglePrecision) {
  // The largest float is about 3.4e38, so 1e39 becomes infinity with its sign kept and is not
  // refused. The width is 2^64 - 1, which needs 64 significant bits; a float has 24, so it rounds
  // to 2^64, just as the literal in the check does.
  auto token = read_token_data(
      parse(R"({"x": 1e39, "y": -1e39, "rotation": 0.1, "width": 18446744073709551615})"));
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(std::isinf(token->x) && token->x > 0);
  EXPECT_TRUE(std::isinf(token->y) && token->y < 0);
  EXPECT_EQ(token->rotation, 0.1f);
  EXPECT_EQ(token->width, 18446744073709551615.0f);
}

TEST(TokenData, NestedReaders) {
  EXPECT_EQ(read_light_config(parse("[1, 2]"))->bright, 2.0f);
  EXPECT_EQ(read_vision_data(parse(R"({"angle": 90})"))->angle, 90.0f);
  EXPECT_EQ(read_vision_data(parse("[]"))->angle, 360.0f);
  EXPECT_EQ(read_creature_senses(parse("[0, 10]"))->blindsight, 10.0f);
  // Two layers are at work: the outer one tells whether reading succeeded, the inner one whether
  // there was a value. Null succeeds as "no value" here, whereas the light reader below reports it
  // as an error.
  EXPECT_FALSE(read_turn_move(parse("null"))->has_value());
  EXPECT_EQ(read_turn_move(parse(R"(["k", 3])"))->value().used, 3.0f);
  EXPECT_FALSE(read_token_model(parse("null"))->has_value());
  // The anims are iterated in key order, so a comes first although the text names b first.
  EXPECT_EQ(
      read_token_model(parse(R"({"anims": {"b": "B", "a": "A"}})"))->value().anims.begin()->first,
      "a");
  EXPECT_EQ(read_light_config(parse("null")).error(),
            "invalid type: unit value, expected struct LightConfig");
}

}  // namespace
}  // namespace kestu::shared
