/*
 * Exercises movement rules by sending whole batches through a live world and comparing the result
 * text, the token's final position and the trap and settings documents. Most scenarios build a
 * fresh world, let a player move a token or open a door, and use a GM's batch to edit the scene or
 * show the exemption. A refused batch leaves the token where it was, and several sequences rely on
 * this for the start of their next move. Other tests keep one world through many edits, to show
 * that wall grids and area data held between moves follow the documents.
 */
#include "server/world/token_moves.hpp"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/world/scene_walls.hpp"
#include "server/world/test_world.hpp"
#include "server/world/trap_areas.hpp"

namespace kestu::server {
namespace {

using namespace testing;

// "ok", or the refusal: readable in a failed expectation.
std::string outcome(const std::expected<std::uint64_t, std::string>& applied) {
  return applied ? std::string("ok") : applied.error();
}

// A scene the players see.
Document player_scene(std::string_view data = "{}") {
  Document d = doc("scene", DocKind::scene, data);
  d.ownership.default_level = AccessLevel::observer;
  return d;
}

Document system_setting(std::string_view values_json) {
  // The argument is the inner object of values: {"core.paused":true} is stored as
  // {"values":{"core.paused":true}}.
  Document d = doc("settings", DocKind::setting, std::string(R"({"values":)") + std::string(values_json) + "}");
  d.type = "system";
  return d;
}

Document token_at(float x, float y, std::string_view extra = "") {
  // The extra text must begin with a comma, as in ,"level":"a", because it is spliced in right
  // after the y value.
  std::string data = fmt::format(R"({{"x":{},"y":{}{}}})", x, y, extra);
  return owned(doc("pcToken", DocKind::token, data, "scene"), player_user);
}

const json::Value& data_of(const WorldFixture& fixture, std::string_view stem) {
  // Refers to the document inside the world, not to a copy, so fetch it again after a further
  // batch. An unknown stem throws.
  return fixture.world.docs.at(S(stem)).data;
}

std::string move_patch(float x, float y) { return fmt::format(R"({{"x":{},"y":{}}})", x, y); }

// Walls from (0,0) to (100,0) unless the data says otherwise; moves across it at x = 50.
TEST(TokenMoveWalls, WhichWallsStopAMove) {
  struct Case {
    const char* wall;
    float from_y, to_y;
    bool blocked;
  };
  // An empty wall object blocks, so the defaults amount to a plain wall. A door's state matters
  // only if the wall is a door: "none" with "open" still blocks. With a at (0,0) and b at (100,0),
  // "left" stops a move from y = 10 to -10 and "right" stops the reverse. A bulge of 30 puts the
  // top of the arc at (50,30), so 40 to 10 crosses it while 10 to -10 crosses only the chord.
  // Walls whose data cannot be read block nothing.
  const Case cases[] = {
      {R"({})", 10, -10, true},
      {R"({"senses":{"move":"none"}})", 10, -10, false},
      {R"({"senses":{"move":"proximity"}})", 10, -10, true},
      {R"({"senses":{"move":"reverse_proximity"}})", 10, -10, true},
      {R"({"senses":{"sight":"none","move":"normal"}})", 10, -10, true},
      {R"({"door":"door","door_state":"open"})", 10, -10, false},
      {R"({"door":"secret","door_state":"open"})", 10, -10, false},
      {R"({"door":"door","door_state":"closed"})", 10, -10, true},
      {R"({"door":"secret","door_state":"locked"})", 10, -10, true},
      {R"({"door":"door"})", 10, -10, true},
      {R"({"door":"none","door_state":"open"})", 10, -10, true},
      {R"({"levels":null})", 10, -10, false},                                     // unreadable
      {R"({"shape":{"kind":"bezier","a":[0,0],"c1":[1,1],"b":[100,0]}})", 10, -10, false},  // no c2
      {R"({"shape":{"kind":"segment","a":[0,0,0],"b":[100,0]}})", 10, -10, false},
      {R"({"extra":1,"levels":["other"],"height":[0,1]})", 10, -10, true},
      {R"({"dir":"left"})", 10, -10, true},
      {R"({"dir":"left"})", -10, 10, false},
      {R"({"dir":"right"})", 10, -10, false},
      {R"({"dir":"right"})", -10, 10, true},
      {R"({"shape":{"kind":"arc","a":[0,0],"b":[100,0],"bulge":0}})", 10, -10, true},
      {R"({"shape":{"kind":"arc","a":[0,0],"b":[100,0],"bulge":30}})", 40, 10, true},
      {R"({"shape":{"kind":"arc","a":[0,0],"b":[100,0],"bulge":30}})", 10, -10, false},
      {R"({})", 10, 0, false},   // ends on the wall line
      {R"({})", 0, 10, false},   // starts on it and moves away
      {R"({})", 0, 0, false},    // no move at all
  };
  for (const Case& c : cases) {
    // Each case needs its own world, since an allowed move would leave the token at a different
    // start for the next case.
    WorldFixture fixture({player_scene(), doc("wall", DocKind::wall, c.wall, "scene"), token_at(50, c.from_y)});
    auto applied = fixture.apply(player_user, {update("pcToken", move_patch(50, c.to_y))});
    if (c.blocked) {
      // The start is printed with the wall because some walls appear twice, once for each
      // direction.
      EXPECT_EQ(outcome(applied), "blocked by a wall") << c.wall << " " << c.from_y;
    } else {
      EXPECT_EQ(outcome(applied), "ok") << c.wall << " " << c.from_y;
    }
  }
}

TEST(TokenMoveWalls, ArcBlocksAlongItsCurveNotItsChord) {
  // The arc bulges 30 units towards negative y (the normal of a -> b is (0, 1), bulge -30).
  WorldFixture fixture({player_scene(),
                        doc("wall", DocKind::wall, R"({"shape":{"kind":"arc","a":[0,0],"b":[100,0],"bulge":-30}})", "scene"),
                        token_at(50, -10)});
  // The path from y = -10 to -50 crosses the curve at y = -30. The refusal leaves the token at
  // -10, which the next move starts from.
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", move_patch(50, -50))})), "blocked by a wall");
  // Going from y = -10 to 10 crosses the straight line between the arc's ends at y = 0 but not the
  // curve itself.
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", move_patch(50, 10))})), "ok");
}

TEST(TokenMoveWalls, GmMovesAreNotTested) {
  WorldFixture fixture({player_scene(), doc("wall", DocKind::wall, "{}", "scene"), token_at(50, 10),
                        owned(doc("looseToken", DocKind::token, R"({"x":50,"y":10})"), player_user)});
  EXPECT_EQ(outcome(fixture.apply(gm_user, {update("pcToken", move_patch(50, -10))})), "ok");
  // This token has no parent scene; the GM's move passes for it as well.
  EXPECT_EQ(outcome(fixture.apply(gm_user, {update("looseToken", move_patch(50, -10))})), "ok");
}

TEST(TokenMoveWalls, EarlierOperationsOfTheBatchCount) {
  const std::string door = R"({"door":"door","door_state":"closed"})";
  Document shared_door = doc("wall", DocKind::wall, door, "scene");
  // The player does not own the door, and visibility at observer level is enough to open it in
  // this test.
  shared_door.ownership.default_level = AccessLevel::observer;
  {
    WorldFixture fixture({player_scene(), shared_door, token_at(50, 10)});
    // The order within the batch matters: the move is checked against the staged door, which the
    // first operation has already opened.
    EXPECT_TRUE(fixture.apply(player_user, {update("wall", R"({"door_state":"open"})"), update("pcToken", move_patch(50, -10))})
                    .has_value());
  }
  {
    WorldFixture fixture({player_scene(), owned(doc("wall", DocKind::wall, "{}", "scene"), player_user),
                          token_at(50, 10)});
    // A removal is staged as an empty overlay entry that hides the stored wall, so the path is
    // clear for the second operation.
    EXPECT_EQ(outcome(fixture.apply(player_user, {remove("wall"), update("pcToken", move_patch(50, -10))})), "ok");
  }
}

TEST(TokenMovePause, PausedGameStopsMovesOnly) {
  WorldFixture fixture({player_scene(), system_setting(R"({"core.paused":true})"), token_at(50, 10)});
  const std::string paused = "the GM has paused the game";
  // The patch holds neither x nor y, so it is not a move and the pause does not concern it.
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", R"({"name":"Scout"})")})), "ok");
  // The token already stands at x = 50. The presence of the member makes it a move, not a change
  // of value.
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", R"({"x":50})")})), paused);
  // A null coordinate counts as present too, so it is refused like a number.
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", R"({"y":null})")})), paused);
  EXPECT_EQ(outcome(fixture.apply(gm_user, {update("pcToken", R"({"x":500})")})), "ok");
}

TEST(TokenMovePause, PauseFollowsSettingsMadeAndRemovedInBatches) {
  WorldFixture fixture({player_scene(), token_at(50, 10)});
  const std::string paused = "the GM has paused the game";
  // The world starts without a settings document, so this shows that a pause created while it runs
  // takes effect on the next batch.
  ASSERT_EQ(outcome(fixture.apply(gm_user, {create(system_setting(R"({"core.paused":true})"))})), "ok");
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", R"({"x":60})")})), paused);
  ASSERT_EQ(outcome(fixture.apply(gm_user, {remove("settings")})), "ok");
  // Deleting the settings document lifts the pause, because no stored value is left to say the
  // game is paused.
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", R"({"x":60})")})), "ok");
}

TEST(TokenMoveRange, HostileCoordinatesAreRefusedPromptly) {
  // A grid large enough that a far move would cost real time if it were ever walked.
  WorldFixture fixture({player_scene(), doc("wall", DocKind::wall, R"({"shape":{"kind":"segment","a":[0,-1000],"b":[0,1000]}})", "scene"),
                        doc("trap", DocKind::area, R"({"x":5000,"y":0,"trap":{}})", "scene"), token_at(-50, 0)});
  const auto started = std::chrono::steady_clock::now();
  // These values fail in different ways: 1e39 and -1e300 do not fit a 32-bit float, 3e38 fits but
  // is far beyond the limit, and 10000001 is just one past it and still exact as a float.
  for (const char* patch : {R"({"x":1e39})", R"({"x":-1e300})", R"({"y":3e38})", R"({"x":10000001})",
                            R"({"x":1e39,"y":1e39})"}) {
    auto applied = fixture.apply(player_user, {update("pcToken", patch)});
    EXPECT_EQ(outcome(applied), "a token's x and y must lie between -10000000 and 10000000")
        << patch;
  }
  // The time covers the refused moves alone, since the clock is read before the allowed long moves
  // below.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Far but allowed moves still meet the wall beside their start or end.
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", R"({"x":9999999})")})), "blocked by a wall");
  // The refused move left the token at x = -50, and this one leads away from the wall at x = 0.
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", R"({"x":-9999999})")})), "ok");
  // Now the start is far off at x = -9999999 and the wall lies close to the end, the mirror image
  // of the first long move.
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", R"({"x":50})")})), "blocked by a wall");
}

bool same_grid(const shared::WallGrid& a, const shared::WallGrid& b) {
  // Equal sizes are required before the loop, which indexes both lists with the same counter.
  if (a.segments.size() != b.segments.size()) return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const auto& s = a.segments[i];
    const auto& t = b.segments[i];
    if (!(s.a == t.a && s.b == t.b && s.dir == t.dir)) return false;
  }
  // The cell tables are compared as they stand, so two grids holding the same walls in a different
  // order count as different.
  return a.origin == b.origin && a.extent_corner == b.extent_corner && a.cell_size == b.cell_size &&
         a.cols == b.cols && a.rows == b.rows && a.dense == b.dense && a.cell_ids == b.cell_ids &&
         a.cell_starts == b.cell_starts && a.cell_segments == b.cell_segments;
}

TEST(TokenMoveWalls, KeptGridMatchesAFreshBuildAfterWallEdits) {
  WorldFixture fixture({player_scene(), doc("wall", DocKind::wall, "{}", "scene"),
                        doc("door", DocKind::wall, R"({"shape":{"kind":"segment","a":[200,0],"b":[300,0]},"door":"door"})", "scene"),
                        token_at(50, 10), owned(doc("token2", DocKind::token, R"({"x":250,"y":10})", "scene"), player_user)});
  // Builds from the world's current documents with nothing staged, giving the grid that a first
  // move in the scene would need.
  auto fresh = [&] {
    StagedView view(fixture.world.docs);
    return build_move_wall_grid(read_wall_data(view, fixture.world.children, S("scene")));
  };
  // Throws when the scene has no kept grid, so call it only after a player's move has built one.
  auto kept = [&]() -> const shared::WallGrid& { return fixture.world.scene_moves.wall_grids.at(S("scene")); };

  // The closed door spans x = 200 to 300 at y = 0. Even this refused move leaves a grid behind for
  // the comparison that follows.
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("token2", move_patch(250, -10))})), "blocked by a wall");
  ASSERT_TRUE(same_grid(kept(), fresh()));
  ASSERT_EQ(outcome(fixture.apply(gm_user, {update("door", R"({"door_state":"open"})")})), "ok");
  // Editing a wall drops the scene's grid instead of patching it, and the next tested move builds
  // it anew.
  EXPECT_FALSE(fixture.world.scene_moves.wall_grids.contains(S("scene")));
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("token2", move_patch(250, -10))})), "ok");
  ASSERT_TRUE(same_grid(kept(), fresh()));
  // The wall moves from y = 0 to y = 100, which frees the path at y = 0 and blocks the one to y =
  // 150 below.
  ASSERT_EQ(outcome(fixture.apply(gm_user, {update("wall", R"({"shape":{"kind":"segment","a":[0,100],"b":[100,100]}})")})), "ok");
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", move_patch(50, -10))})), "ok");
  ASSERT_TRUE(same_grid(kept(), fresh()));
  // The token stands at y = -10 after the previous move and would cross y = 100. Its refusal keeps
  // it there for the retry once the wall is gone.
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", move_patch(50, 150))})), "blocked by a wall");
  ASSERT_EQ(outcome(fixture.apply(gm_user, {remove("wall")})), "ok");
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", move_patch(50, 150))})), "ok");
  ASSERT_TRUE(same_grid(kept(), fresh()));
}

// A square grid of 100 units a cell and 5 ft: an area's size of 5 ft spans 100 units.
constexpr std::string_view scene_grid_data = R"({"grid":{"size":100,"distance":5}})";

std::vector<Document> trap_world(std::string_view trap_data, std::string_view token_extra = "") {
  // The settings document starts with empty values, so the mere presence of core.paused later
  // shows that a trap was sprung. The token begins at the centre of the first cell.
  return {player_scene(scene_grid_data), system_setting("{}"),
          doc("trap", DocKind::area, trap_data, "scene"), token_at(50, 50, token_extra)};
}

TEST(TokenMoveTraps, CrossedTrapStopsTheTokenRevealsAndPauses) {
  // A size of 2.5 ft is 2.5 / 5 * 100 = 50 units on this grid.
  WorldFixture fixture(trap_world(R"({"x":650,"y":50,"size":2.5,"hidden":true,"trap":{}})"));
  // Being stopped by a trap is no refusal: the batch succeeds with a shorter move than the 1250
  // asked for.
  ASSERT_EQ(outcome(fixture.apply(player_user, {update("pcToken", move_patch(1250, 50))})), "ok");
  const json::Value& token = data_of(fixture, "pcToken");
  // Sample points snap to cell centres for a one-cell token: the first inside the trap is 650.
  EXPECT_EQ(token["x"].get<double>(), 650.0);
  EXPECT_EQ(token["y"].get<double>(), 50.0);
  const json::Value& area = data_of(fixture, "trap");
  EXPECT_EQ(area["hidden"], false);
  EXPECT_EQ(area["trap"]["event"]["kind"], "trigger");
  EXPECT_EQ(area["trap"]["event"]["token"], S("pcToken"));
  EXPECT_EQ(area["trap"]["event"]["user"], player_user.id);
  EXPECT_EQ(data_of(fixture, "settings")["values"]["core.paused"], true);
  // Revealing the area and recording the event together raise the version once, from 1 to 2.
  EXPECT_EQ(fixture.world.docs.at(S("trap")).version, 2u);

  // The undo entry takes back the user's own move alone: the sprung trap and the pause are the
  // table's doing, with no operation and no version stamp in it.
  const UndoEntry& entry = fixture.world.history.at(player_user.id).undo.back();
  ASSERT_EQ(entry.ops.size(), 1u);
  EXPECT_EQ(std::get<UpdateOp>(entry.ops[0]).id, S("pcToken"));
  ASSERT_EQ(entry.versions.size(), 1u);
  EXPECT_EQ(entry.versions[0].id, S("pcToken"));
  // The pause is likewise one write to the settings document.
  EXPECT_EQ(fixture.world.docs.at(S("settings")).version, 2u);

  // Paused now: the next move is refused.
  EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", move_patch(50, 50))})), "the GM has paused the game");
}

// The scene's area ids are kept between moves: a trap made or deleted counts from the next move
// on, and one made on another scene does not.
TEST(TokenMoveTraps, KeptAreaIdsFollowAreasMadeAndDeleted) {
  WorldFixture fixture({player_scene(scene_grid_data), doc("other", DocKind::scene), system_setting("{}"), token_at(50, 50)});
  // Runs a round trip and reports whether the outward leg was cut short. The pause must be lifted
  // before the way back, or that move would be refused; doing so when nothing paused the game is
  // harmless. Returning from 650 starts inside the trap, which does not set it off.
  auto stops_on_the_way = [&] {
    EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", move_patch(1250, 50))})), "ok");
    const bool stopped = data_of(fixture, "pcToken")["x"].get<double>() != 1250.0;
    EXPECT_EQ(outcome(fixture.apply(gm_user, {update("settings", R"({"values":{"core.paused":false}})")})), "ok");
    EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", move_patch(50, 50))})), "ok");
    return stopped;
  };
  // This first trip reads the scene while it has no areas, so the later results depend on the kept
  // list being updated.
  EXPECT_FALSE(stops_on_the_way());
  const Document trap = doc("trap", DocKind::area, R"({"x":650,"y":50,"size":2.5,"trap":{}})", "scene");
  ASSERT_EQ(outcome(fixture.apply(gm_user, {create(trap)})), "ok");
  EXPECT_TRUE(stops_on_the_way());
  ASSERT_EQ(outcome(fixture.apply(gm_user, {create(doc("trap2", DocKind::area, R"({"x":350,"y":50,"trap":{}})", "other"))})),
            "ok");
  // The first trap fires again although it already holds an event from the previous trip.
  EXPECT_TRUE(stops_on_the_way());
  ASSERT_EQ(outcome(fixture.apply(gm_user, {remove("trap")})), "ok");
  // If the area on the other scene were counted here, it would stop the token at 350. Only with
  // the first trap gone does a free crossing prove that it is not.
  EXPECT_FALSE(stops_on_the_way());
}

// Each area's trap is kept between moves as first read: a GM's edit of the area counts from
// the next move on.
TEST(TokenMoveTraps, KeptTrapsFollowAreaEdits) {
  WorldFixture fixture(trap_world(R"({"x":650,"y":50,"size":2.5,"trap":{}})"));
  // Works like a round trip with the pause lifted in between, so each call starts from x = 50 or
  // close to it and ends at 50.
  auto crosses_freely = [&] {
    EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", move_patch(1250, 50))})), "ok");
    const bool crossed = data_of(fixture, "pcToken")["x"].get<double>() == 1250.0;
    EXPECT_EQ(outcome(fixture.apply(gm_user, {update("settings", R"({"values":{"core.paused":false}})")})), "ok");
    EXPECT_EQ(outcome(fixture.apply(player_user, {update("pcToken", move_patch(50, 50))})), "ok");
    return crossed;
  };
  // A short move reads the scene's traps without meeting one.
  ASSERT_EQ(outcome(fixture.apply(player_user, {update("pcToken", move_patch(60, 50))})), "ok");
  ASSERT_EQ(data_of(fixture, "pcToken")["x"].get<double>(), 60.0);
  // The patch names one member of the trap; the area keeps its position and size.
  ASSERT_EQ(outcome(fixture.apply(gm_user, {update("trap", R"({"trap":{"armed":false}})")})), "ok");
  EXPECT_TRUE(crosses_freely());
  // The trap is armed again but moved far off the path in the same edit, so this crossing is free
  // because of position alone.
  ASSERT_EQ(outcome(fixture.apply(gm_user, {update("trap", R"({"trap":{"armed":true},"y":5000})")})), "ok");
  EXPECT_TRUE(crosses_freely());
  // Only y changes. The stop that follows needs both the new position and the armed state from the
  // edit before.
  ASSERT_EQ(outcome(fixture.apply(gm_user, {update("trap", R"({"y":50})")})), "ok");
  EXPECT_FALSE(crosses_freely());
}

TEST(TokenMoveTraps, WhichTrapsAMoveMeets) {
  struct Case {
    const char* trap;
    const char* token_extra;
    bool stops;
  };
  // A trap must be an object, and only a real false disarms it: the text "no" leaves it armed. An
  // unknown shape gives no trap, and "enter":false ignores tokens that walk in. Levels exclude
  // each other only when both sides name one, so a token without a level still meets a trap on
  // level b.
  const Case cases[] = {
      {R"({"x":650,"y":50,"size":2.5,"trap":{}})", "", true},
      {R"({"x":650,"y":50,"size":2.5,"trap":{"armed":false}})", "", false},
      {R"({"x":650,"y":50,"size":2.5,"trap":{"armed":"no"}})", "", true},
      {R"({"x":650,"y":50,"size":2.5,"trap":null})", "", false},
      {R"({"x":650,"y":50,"size":2.5,"trap":true})", "", false},
      {R"({"x":650,"y":50,"size":2.5,"shape":"star","trap":{}})", "", false},
      {R"({"x":650,"y":50,"size":2.5,"trap":{"enter":false}})", "", false},
      {R"({"x":650,"y":50,"size":2.5,"level":"b","trap":{}})", R"(,"level":"a")", false},
      {R"({"x":650,"y":50,"size":2.5,"level":"b","trap":{}})", R"(,"level":"b")", true},
      {R"({"x":650,"y":50,"size":2.5,"level":"b","trap":{}})", "", true},
      {R"({"x":50,"y":50,"size":2.5,"trap":{}})", "", false},  // the token starts inside it
  };
  for (const Case& c : cases) {
    WorldFixture fixture(trap_world(c.trap, c.token_extra));
    ASSERT_EQ(outcome(fixture.apply(player_user, {update("pcToken", move_patch(1250, 50))})), "ok") << c.trap;
    // Checks for any end short of 1250, not for a particular cell.
    EXPECT_EQ(data_of(fixture, "pcToken")["x"].get<double>() != 1250.0, c.stops) << c.trap << c.token_extra;
    EXPECT_EQ(data_of(fixture, "settings")["values"].contains("core.paused"), c.stops) << c.trap;
  }
}

TEST(TokenMoveTraps, NullCoordinateSetsOffNoTrap) {
  // The size of 50 ft spans 1000 units and the area is centred on the token, so any path at all
  // would lie inside it.
  WorldFixture fixture(trap_world(R"({"x":50,"y":50,"size":50,"trap":{}})"));
  // The coordinate is accepted and the batch succeeds; with no number in the patch, the trap check
  // is skipped.
  ASSERT_EQ(outcome(fixture.apply(player_user, {update("pcToken", R"({"x":null})")})), "ok");
  EXPECT_FALSE(data_of(fixture, "settings")["values"].contains("core.paused"));
}

TEST(TokenMoveTraps, PassiveAgainstDetectSpotsWithoutSettingOff) {
  // A small trap two cells beside the path: spotted from within range 2, never entered.
  struct Case {
    const char* passives;
    bool spotted;
  };
  const std::string token_id = S("pcToken");
  // A passive value equal to the detect value is enough, one below it is not, and a token without
  // an entry does not spot the trap.
  const Case cases[] = {{"15", true}, {"14", false}, {nullptr, false}};
  for (const Case& c : cases) {
    // The piece ends with a comma so that it joins the detect member after it. For a null case it
    // is empty and the trap has no passives member.
    std::string passives = c.passives ? fmt::format(R"("passives":{{"{}":{}}},)", token_id, c.passives) : "";
    // The trap lies at y = 250 while the token travels along y = 50, two cells of 100 units apart.
    // One foot is 20 units, too small to reach the path.
    std::string trap = fmt::format(R"({{"x":650,"y":250,"size":1,"shape":"square","hidden":true,"trap":{{{}"detect":15,"spotted_by":["{}"]}}}})",
                                   passives, other_player.id);
    Document token = token_at(50, 50);
    // Gives the token a second owner besides the player, to show that each owner is told of a
    // spotted trap.
    token.ownership.users.emplace(gm_user.id, AccessLevel::owner);
    WorldFixture fixture({player_scene(scene_grid_data), system_setting("{}"),
                          doc("trap", DocKind::area, trap, "scene"), token});
    ASSERT_EQ(outcome(fixture.apply(player_user, {update("pcToken", move_patch(1250, 50))})), "ok");
    const json::Value& area = data_of(fixture, "trap");
    // Spotting also halts the token before its goal, but unlike springing the trap it neither
    // pauses the game nor reveals the area.
    EXPECT_EQ(data_of(fixture, "pcToken")["x"].get<double>() < 1250.0, c.spotted) << c.passives;
    EXPECT_FALSE(data_of(fixture, "settings")["values"].contains("core.paused"));
    EXPECT_EQ(area["hidden"], true);
    if (c.spotted) {
      EXPECT_EQ(area["trap"]["event"]["kind"], "spot");
      // Kept ids first, then the mover, then the token's other owners, each once.
      const json::Value expected = json::Value::array({other_player.id, player_user.id, gm_user.id});
      EXPECT_EQ(area["trap"]["spotted_by"], expected);
    } else {
      EXPECT_FALSE(area["trap"].contains("event"));
    }
  }
}

TEST(TokenMoveTraps, DoorOpeningSetsOffItsTraps) {
  const std::string wall_id = S("door");
  // The area is far from every token and ignores walkers, so the door link is the one thing that
  // can set it off.
  const std::string trap = fmt::format(R"({{"x":2000,"y":2000,"trap":{{"door":"{}","enter":false}}}})", wall_id);
  Document door = doc("door", DocKind::wall, R"({"shape":{"kind":"segment","a":[0,0],"b":[200,0]},"door":"door"})", "scene");
  door.ownership.default_level = AccessLevel::observer;
  // Returns new documents on each call, because every block below opens the door in a world of its
  // own.
  auto world = [&] {
    return std::vector<Document>{player_scene(), system_setting("{}"), door,
                                 doc("trap", DocKind::area, trap, "scene"),
                                 doc("trap2", DocKind::area, trap, "scene"),
                                 owned(doc("farToken", DocKind::token, R"({"x":900,"y":900})", "scene"), player_user),
                                 owned(doc("nearToken", DocKind::token, R"({"x":100,"y":30})", "scene"), player_user),
                                 owned(doc("otherToken", DocKind::token, R"({"x":100,"y":0})", "scene"), other_player)};
  };
  {
    WorldFixture fixture(world());
    ASSERT_EQ(outcome(fixture.apply(player_user, {update("door", R"({"door_state":"open"})")})), "ok");
    // The recorded token is the opener's own one nearest the door. The other player's token sits
    // right on it and is passed over, and the far token comes first in the list, so list order
    // does not decide.
    EXPECT_EQ(data_of(fixture, "trap")["trap"]["event"]["token"], S("nearToken"));
    EXPECT_EQ(data_of(fixture, "trap2")["trap"]["event"]["kind"], "trigger");
    EXPECT_EQ(fixture.world.docs.at(S("settings")).version, 3u);  // paused once per trap
  }
  {
    WorldFixture fixture(world());
    ASSERT_EQ(outcome(fixture.apply(other_player, {update("door", R"({"door_state":"open"})")})), "ok");
    // The same door opened by the other player names that player's token instead.
    EXPECT_EQ(data_of(fixture, "trap")["trap"]["event"]["token"], S("otherToken"));
  }
  {
    WorldFixture fixture(world());
    ASSERT_EQ(outcome(fixture.apply(gm_user, {update("door", R"({"door_state":"open"})")})), "ok");
    EXPECT_FALSE(data_of(fixture, "trap")["trap"].contains("event"));
    // The settings document is still at its starting version, so a GM opening the door caused no
    // pause.
    EXPECT_EQ(fixture.world.docs.at(S("settings")).version, 1u);
  }
}

TEST(TokenMoveTraps, DoorOpenerWithoutTokenAndWorldWithoutSetting) {
  // Without x, y or size the area still works as a door trap.
  const std::string trap = fmt::format(R"({{"trap":{{"door":"{}"}}}})", S("door"));
  Document door = doc("door", DocKind::wall, R"({"door":"door"})", "scene");
  door.ownership.default_level = AccessLevel::observer;
  WorldFixture fixture({player_scene(), door, doc("trap", DocKind::area, trap, "scene")});
  ASSERT_EQ(outcome(fixture.apply(player_user, {update("door", R"({"door_state":"open"})")})), "ok");
  // The player owns no token here, so the event records null rather than failing. The world has no
  // settings document to pause either, and the batch still succeeds.
  EXPECT_TRUE(data_of(fixture, "trap")["trap"]["event"]["token"].is_null());
  // The member was absent from the area at first, so springing the trap wrote it.
  EXPECT_EQ(data_of(fixture, "trap")["hidden"], false);
}

TEST(SceneGrid, DefaultsAndPartialGrids) {
  WorldFixture fixture({doc("plain", DocKind::scene), doc("half", DocKind::scene, R"({"grid":{"size":50}})"),
                        doc("broken", DocKind::scene, R"({"grid":{"size":"big"}})")});
  // Keeps a reference to the fixture's documents, so the fixture must outlive the view.
  StagedView view(fixture.world.docs);
  EXPECT_EQ(scene_grid(view, S("plain")), shared::Grid{});
  EXPECT_EQ(scene_grid(view, S("half")).size, 50.0f);
  // The scene gives a size alone, and the distance is filled in from the default separately.
  EXPECT_EQ(scene_grid(view, S("half")).distance, 5.0f);
  EXPECT_EQ(scene_grid(view, S("broken")), shared::Grid{});
  // An id without a document gets the default grid, the same as a scene with no grid data.
  EXPECT_EQ(scene_grid(view, S("missing")), shared::Grid{});
}

}  // namespace
}  // namespace kestu::server
