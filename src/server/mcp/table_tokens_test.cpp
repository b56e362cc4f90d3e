/*
 * Checks grid snapping, the reading of positions and the place_token and update_token bodies
 * against small worlds built in memory. The two placement functions are called directly with
 * tables of worked numbers. The tools are run through a session for a chosen user, and both their
 * answer and the token then found in the world are compared. Refusal tests share one world over
 * all their cases and end by checking that its sequence number is still 0, while the update cases
 * each start from a new world because a success changes it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/mcp/table_shared.hpp"
#include "server/mcp/table_test_support.hpp"
#include "server/mcp/tool_bodies.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;
using shared::GridKind;
using shared::Point;

// Goes through each grid kind, with halves, negative points and sizes below 1 as the edge cases.
TEST(SnapToGrid, WorkedExamples) {
  struct Case {
    Point point;
    float size;
    GridKind kind;
    float width;
    float height;
    Point expected;
  };
  // With a size of 0 the cell counts as 1, so 260 gives 260 - 0.5 = 259.5, which rounds away from
  // zero to 260 and ends at 260.5. In the hex_cols row the expected 86.6025390625 is half of 100
  // times the square root of 3 as a float holds it.
  const Case cases[] = {
      {{260, 340}, 100, GridKind::square, 1, 1, {250, 350}},
      {{150, 250}, 100, GridKind::square, 2, 2, {200, 300}},   // halves away from zero
      {{-150, -250}, 100, GridKind::square, 2, 2, {-200, -300}},
      {{2.4f, 2.6f}, 0.5f, GridKind::square, 1, 1, {2.5f, 2.5f}},  // size below 1 counts as 1
      {{260, 340}, 0, GridKind::square, 1, 1, {260.5f, 340.5f}},
      {{310, 310}, 100, GridKind::square, 3, 2, {350, 300}},  // odd on cell centres, even on lines
      {{80, 50}, 100, GridKind::hex_cols, 1, 1, {86.6025390625f, 50}},
      {{50, 80}, 100, GridKind::hex_rows, 1, 1, {50, 86.6025390625f}},
      {{0, 0}, 100, GridKind::hex_cols, 1, 1, {0, 0}},
      {{12.5f, 40}, 100, GridKind::gridless, 1, 1, {12.5f, 40}},
  };
  for (const Case& c : cases) {
    Point snapped = snap_to_grid(c.point, c.size, c.kind, c.width, c.height);
    // Compared exactly, not within a tolerance, so that a change from single to double precision
    // or another order of operations shows up.
    EXPECT_EQ(snapped.x, c.expected.x) << c.point.x << "," << c.point.y << " size " << c.size;
    EXPECT_EQ(snapped.y, c.expected.y) << c.point.x << "," << c.point.y << " size " << c.size;
  }
}

// Covers both ways to give a position, which of them wins, and the incomplete or mistyped pairs
// that give none.
TEST(ReadTokenPosition, CellsPointsAndMissingPairs) {
  struct Case {
    std::string_view args;
    GridKind kind;
    // Used for both width and height, so these tokens are square.
    float size;  // of the token, in cells
    std::optional<Point> expected;
  };
  // In the third row a 2 by 2 token at cell 0, 0 has its centre at (1 + 0) * 100 = 100, on a grid
  // line, and snapping leaves it there. The last row takes the largest unsigned 64-bit integer,
  // which a float rounds to 2 to the power of 64.
  const Case cases[] = {
      {R"({"col":2,"row":3})", GridKind::square, 1, Point{250, 350}},
      {R"({"col":2,"row":3})", GridKind::square, 2, Point{300, 400}},
      {R"({"col":0,"row":0})", GridKind::square, 2, Point{100, 100}},
      {R"({"x":260,"y":340})", GridKind::square, 1, Point{250, 350}},
      {R"({"col":1,"row":1})", GridKind::gridless, 1, Point{150, 150}},
      {R"({"col":1,"row":1,"x":900,"y":900})", GridKind::square, 1, Point{150, 150}},  // col/row win
      {R"({"col":1})", GridKind::square, 1, std::nullopt},
      {R"({"x":1})", GridKind::square, 1, std::nullopt},
      {R"({"x":"100","y":100})", GridKind::square, 1, std::nullopt},  // a text is no number
      {R"({"x":-1.5e2,"y":18446744073709551615})", GridKind::gridless, 1, Point{-150, 1.8446744e19f}},
  };
  for (const Case& c : cases) {
    auto position = read_token_position(parse_json(c.args), 100, c.kind, c.size, c.size);
    // Ends the test on a mismatch, so the expected point below is read only when there is one.
    ASSERT_EQ(position.has_value(), c.expected.has_value()) << c.args;
    if (position) {
      EXPECT_EQ(position->x, c.expected->x) << c.args;
      EXPECT_EQ(position->y, c.expected->y) << c.args;
    }
  }
}

// A square scene of cell 100, a hex scene and an actor the player owns, one they may only see
// and one hidden from them.
std::vector<Document> placement_world() {
  Document scene = visible_scene("scene", R"({"name":"Cave","grid":{"size":100}})");
  // The parts of this actor are picked to tell the fallbacks apart: an empty prototype name, a
  // texture that is no asset beside a picture that is, a disposition of 0 that must not be taken
  // for missing, and a size of 2 that snaps to grid lines.
  Document hero = doc("hero", DocKind::actor,
                      R"({"name":"Hero","img":"asset:abc.png","prototypeToken":{"name":"","width":2,"height":2,
                          "disposition":0,"texture":{"src":"tokens/hero.png"},"framed":true,"show_facing":false,
                          "model":{"src":"asset:m.glb","scale":2}}})");
  hero.type = "character";
  hero.ownership = owned_by(player_user.id);
  // Visible to everyone through the default level but owned by nobody, which separates "not yours"
  // from "no such actor".
  Document seen = doc("seen", DocKind::actor, R"({"name":"Seen"})");
  seen.type = "npc";
  seen.ownership.default_level = AccessLevel::observer;
  Document secret = doc("secret", DocKind::actor, R"({"name":"Secret"})");
  secret.type = "npc";
  // Stands on the centre of cell 2, 3, so a whole step lands on another centre without any
  // correction by the snapping.
  Document token = doc("tok", DocKind::token, R"({"actor":"x","x":250,"y":350})", "scene");
  token.ownership = owned_by(player_user.id);
  // Holds no position, size or owner, so it shows the defaults of update_token and the refusal to
  // a player.
  Document bare = doc("bare", DocKind::token, R"({})", "scene");
  // Its parent id belongs to no document in this world.
  Document orphan = doc("orphan", DocKind::token, R"({})", "gone");
  return {scene, hero, seen, secret, token, bare, orphan};
}

// The hero is 2 cells wide and high, so col 2 and row 3 give (1 + 2) * 100 = 300 and (1 + 3) * 100
// = 400. The text "yes" for hidden is no boolean and ends as false.
TEST(PlaceToken, WritesTheTokenFromThePrototype) {
  WorldFixture fx(placement_world());
  auto placed = tool_place_token(fx.world, session_of(gm_user), "mcp:key:b1",
                                 parse_json(fmt::format(R"({{"actor":"{}","col":2,"row":3,"hidden":"yes"}})", id16("hero"))));
  ASSERT_TRUE(placed) << placed.error().message;
  // The id is random, so it is taken from the answer and set into the expected text.
  const std::string id = (*placed)["token"].get<std::string>();
  EXPECT_EQ(json::write(*placed), fmt::format(R"({{"token":"{}","x":300.0,"y":400.0}})", id));
  const Document* token = find_doc(fx.world, id);
  // Has to stop the test, as the pointer is used right after.
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->version, 1u);
  EXPECT_EQ(token->parent, id16("scene"));
  EXPECT_EQ(token->ownership, owned_by(player_user.id));
  // An empty prototype name falls back to the actor's; the texture is no asset, so the actor's
  // picture is used and `framed` is not written.
  EXPECT_EQ(json::write(token->data),
            fmt::format(R"({{"actor":"{}","disposition":0,"height":2.0,"hidden":false,"img":"asset:abc.png",)"
                        R"("link":true,"model":{{"scale":2,"src":"asset:m.glb"}},"name":"Hero","show_facing":false,)"
                        R"("vision":{{"enabled":true}},"width":2.0,"x":300.0,"y":400.0}})",
                        id16("hero")));
}

// Each case fails at a different check or for a different user. The one with an unknown scene
// gives no position either, which fixes that the scene is looked at first.
TEST(PlaceToken, Refusals) {
  WorldFixture fx(placement_world());
  struct Case {
    const SessionUser* user;
    std::string args;
    std::string_view expected;
  };
  const Case cases[] = {
      {&gm_user, R"({"col":1,"row":1})", "actor is required"},
      {&gm_user, fmt::format(R"({{"actor":"{}","col":1,"row":1}})", id16("scene")), "no such actor"},
      {&gm_user, fmt::format(R"({{"actor":"{}","scene":"{}"}})", id16("seen"), id16("nothing")), "no such scene"},
      {&gm_user, fmt::format(R"({{"actor":"{}","col":1}})", id16("seen")), "give col and row, or x and y"},
      // Below assistant GM: an actor hidden from the player is not confirmed to exist.
      {&player_user, fmt::format(R"({{"actor":"{}","col":1,"row":1}})", id16("secret")), "no such actor"},
      {&player_user, fmt::format(R"({{"actor":"{}","col":1,"row":1}})", id16("seen")), "you do not own this actor"},
      {&observer_user, fmt::format(R"({{"actor":"{}","col":1,"row":1}})", id16("hero")), "no such actor"},
      // The op engine's refusal reaches the agent unchanged.
      {&player_user, fmt::format(R"({{"actor":"{}","col":1,"row":1}})", id16("hero")),
       "players cannot create token documents"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_text(tool_place_token(fx.world, session_of(*c.user), "b", parse_json(c.args))), c.expected)
        << c.args;
  }
  // No refused call may have changed the world, including the one that got as far as the op
  // engine.
  EXPECT_EQ(fx.world.seq, 0u);
}

// An npc without a prototype gets size 1, no link, no vision and disposition -1. The point 12, 40
// lies in the first cell and snaps to its centre 50, 50; without any asset picture, no img is
// written.
TEST(PlaceToken, DefaultsWithoutPrototype) {
  WorldFixture fx(placement_world());
  auto placed = tool_place_token(fx.world, session_of(gm_user), "b",
                                 parse_json(fmt::format(R"({{"actor":"{}","x":12,"y":40,"name":"Guard"}})", id16("secret"))));
  ASSERT_TRUE(placed) << placed.error().message;
  const Document* token = find_doc(fx.world, (*placed)["token"].get<std::string>());
  EXPECT_EQ(json::write(token->data),
            fmt::format(R"({{"actor":"{}","disposition":-1,"height":1.0,"hidden":false,"link":false,"name":"Guard",)"
                        R"("vision":{{"enabled":false}},"width":1.0,"x":50.0,"y":50.0}})",
                        id16("secret")));
}

// Fixes the answer for steps, positions, turns and mixed arguments, and that the token then holds
// the same values.
TEST(UpdateToken, StepsPositionsAndFacing) {
  struct Case {
    std::string_view token;
    std::string_view args;
    std::string_view expected;  // the answer without "token"
  };
  // A step of 0.4 from 250 gives 290, which is 2.9 - 0.5 = 2.4 cells, so 2, so 250 again. For the
  // bare token x is 0, and 0 - 0.5 rounds away from zero to -1, which gives -50.
  const Case cases[] = {
      {"tok", R"({"dcol":1})", R"({"x":350.0,"y":350.0})"},
      {"tok", R"({"dcol":-1,"drow":-1})", R"({"x":150.0,"y":250.0})"},
      {"tok", R"({"dcol":0.4})", R"({"x":250.0,"y":350.0})"},  // snaps back, still written
      {"tok", R"({"dcol":1,"col":7,"row":7})", R"({"x":350.0,"y":350.0})"},
      {"tok", R"({"col":0,"row":0,"hidden":true})", R"({"hidden":true,"x":50.0,"y":50.0})"},
      {"bare", R"({"drow":2})", R"({"x":-50.0,"y":250.0})"},  // a step from 0, 0
      {"tok", R"({"rotation":450})", R"({"rotation":90.0})"},
      {"tok", R"({"rotation":-90})", R"({"rotation":270.0})"},
      {"tok", R"({"rotation":-450})", R"({"rotation":270.0})"},
      {"tok", R"({"rotation":360})", R"({"rotation":0.0})"},
      {"tok", R"({"rotation":45.5})", R"({"rotation":45.5})"},
      {"tok", R"({"col":3,"rotation":90})", R"({"rotation":90.0})"},
      {"tok", R"({"elevation":-10})", R"({"elevation":-10.0})"},
  };
  for (const Case& c : cases) {
    // A new world for every case, since an earlier move would change where the next one starts.
    WorldFixture fx(placement_world());
    // The id is put in front of the case's arguments by leaving out their opening brace.
    auto answer = tool_update_token(fx.world, session_of(gm_user), "b",
                                    parse_json(fmt::format(R"({{"id":"{}",{})", id16(c.token), c.args.substr(1))));
    ASSERT_TRUE(answer) << c.args << ": " << answer.error().message;
    // Parsed and written again, so that both sides of the comparison have the same form and key
    // order.
    json::Value expected = parse_json(c.expected);
    expected["token"] = id16(c.token);
    EXPECT_EQ(json::write(*answer), json::write(expected)) << c.args;
    // What the answer shows is what the token now holds.
    const Document* token = find_doc(fx.world, id16(c.token));
    for (const auto& [key, value] : expected.items()) {
      // The id is part of the answer but not of the token's data.
      if (key == "token") continue;
      EXPECT_EQ(json::write(token->data[key]), json::write(value)) << c.args << " " << key;
    }
  }
}

// The fourth case gives two arguments that are both unusable, a text for hidden and a col without
// a row, and so ends with nothing to change. The hero's id exists but is an actor's, which reads
// as no such token.
TEST(UpdateToken, Refusals) {
  WorldFixture fx(placement_world());
  struct Case {
    const SessionUser* user;
    std::string args;
    std::string_view expected;
  };
  const Case cases[] = {
      {&gm_user, R"({"id":""})", "id is required"},
      {&gm_user, fmt::format(R"({{"id":"{}","dcol":1}})", id16("hero")), "no such token"},
      {&gm_user, fmt::format(R"({{"id":"{}","dcol":1}})", id16("orphan")), "the token has no scene"},
      {&gm_user, fmt::format(R"({{"id":"{}","hidden":"true","col":1}})", id16("tok")),
       "nothing to change: give a position, rotation, elevation or hidden"},
      {&player_user, fmt::format(R"({{"id":"{}","dcol":1}})", id16("bare")), "you do not own this token"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_text(tool_update_token(fx.world, session_of(*c.user), "b", parse_json(c.args))), c.expected)
        << c.args;
  }
  EXPECT_EQ(fx.world.seq, 0u);
}

}  // namespace
}  // namespace kestu::server
