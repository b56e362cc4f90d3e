/*
 * Checks how a scene is chosen and read, and what scene_state answers, against small worlds built
 * in memory. The tests put documents into a WorldFixture, call the function as a player or as the
 * GM, and often compare the written JSON, so that key order and number form count as well as
 * values. What the player may see is steered by the ownership set on the documents. ordered_combat
 * supplies the world for the turn-order test, and order_names reduces its answer to a list of
 * names.
 */
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/mcp/table_shared.hpp"
#include "server/mcp/table_test_support.hpp"
#include "server/mcp/tool_bodies.hpp"
#include "server/systems/systems.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;

TEST(ReadSceneData, AnyFaultFallsBackWhole) {
  struct Case {
    std::string_view data;
    std::string_view name;
    float width;
    float grid_size;
  };
  // One member of the wrong type discards the good ones too: with width "5000" even the name Keep
  // is lost, and the defaults Scene, 4000 and 100 appear. The unknown member extra is ignored. An
  // array is read by position, so ["Keep",4100] sets name and width and leaves the grid size at
  // its default.
  const Case cases[] = {
      {R"({"name":"Keep","width":5000,"grid":{"size":50},"extra":1})", "Keep", 5000, 50},
      {R"({"name":"Keep","width":"5000"})", "Scene", 4000, 100},
      {R"({"name":"Keep","daylight_cycle":1})", "Scene", 4000, 100},
      {R"({"name":"Keep","grid":{"kind":"round"}})", "Scene", 4000, 100},
      {R"({"name":"Keep","weather":{"intensity":"high"}})", "Scene", 4000, 100},
      {R"("Keep")", "Scene", 4000, 100},
      {R"(["Keep",4100])", "Keep", 4100, 100},
      {R"(["Keep",4100,3000,{},null,null,0,false,true,true,null,{},"more"])", "Scene", 4000, 100},
  };
  for (const Case& c : cases) {
    shared::SceneData data = read_scene_data(doc("scene", DocKind::scene, c.data));
    EXPECT_EQ(data.name, c.name) << c.data;
    EXPECT_EQ(data.width, c.width) << c.data;
    EXPECT_EQ(data.grid.size, c.grid_size) << c.data;
  }
}

TEST(PickScene, ChoosesOrSaysWhy) {
  // Given no ownership, so the player cannot see this scene but the GM can.
  Document hidden = doc("hidden", DocKind::scene, R"({"name":"Lair"})");
  Document token = doc("tok", DocKind::token, "{}", "one");
  WorldFixture one({visible_scene("one", R"({"name":"Hall"})"), hidden, token});
  // Null arguments, like an empty scene text, name no scene, so the only visible one is chosen.
  // Comparing pointers shows that the stored document itself is returned, not a copy.
  EXPECT_EQ(*pick_scene(one.world, player_user, json::Value()), find_doc(one.world, id16("one")));
  EXPECT_EQ(*pick_scene(one.world, player_user, parse_json(R"({"scene":""})")), find_doc(one.world, id16("one")));
  // In turn: a scene the player has no access to, a document that is not a scene, and an id not in
  // the world.
  for (std::string_view named : {"hidden", "tok", "missing"}) {
    auto picked = pick_scene(one.world, player_user, parse_json(fmt::format(R"({{"scene":"{}"}})", id16(named))));
    ASSERT_FALSE(picked) << named;
    EXPECT_EQ(picked.error().message, "no such scene");
  }
  EXPECT_TRUE(pick_scene(one.world, gm_user, parse_json(fmt::format(R"({{"scene":"{}"}})", id16("hidden")))));

  WorldFixture none({hidden});
  EXPECT_EQ(pick_scene(none.world, player_user, json::Value::object()).error().message, "there are no scenes you can see");

  WorldFixture two({visible_scene("one", R"({"name":"Hall"})"), visible_scene("two", R"({"name":7})")});
  // The argument 5 is not text and so counts as absent: the player gets the list, not "no such
  // scene". The name 7 is not text either, so that entry is just a space and the id in brackets.
  std::string failure = pick_scene(two.world, player_user, parse_json(R"({"scene":5})")).error().message;
  const std::string hall = fmt::format("Hall ({})", id16("one"));
  const std::string unnamed = fmt::format(" ({})", id16("two"));
  // pick_scene lists scenes in the iteration order of world.docs, which the test does not rely on,
  // so both orders pass.
  EXPECT_TRUE(failure == fmt::format("say which scene: {}, {}", hall, unnamed) ||
              failure == fmt::format("say which scene: {}, {}", unnamed, hall))
      << failure;
}

// The first case pins the defaults of an empty token: centre 0 less half a cell is -0.5, which
// rounds to -1. In the third, 200 / 100 - 2 / 2 = 1 puts the top-left of a 2 by 2 token in cell 1,
// 1.
TEST(SceneState, TokenEntries) {
  struct Case {
    std::string_view data;
    std::string_view expected;
  };
  // Cell 100.
  const Case cases[] = {
      {R"({})",
       R"({"actor":null,"cell":[-1,-1],"disposition":"neutral","elevation":0,"hidden":false,"id":"ID","level":null,)"
       R"("linked":null,"name":"","rotation":0,"size":[1.0,1.0],"x":null,"y":null,"yours":false})"},
      {R"({"name":"Orc","x":150,"y":250,"disposition":-1,"rotation":45,"elevation":5.5,"link":false,"actor":"a"})",
       R"({"actor":"a","cell":[1,2],"disposition":"hostile","elevation":5.5,"hidden":false,"id":"ID","level":null,)"
       R"("linked":false,"name":"Orc","rotation":45,"size":[1.0,1.0],"x":150,"y":250,"yours":false})"},
      {R"({"x":200,"y":200,"width":2,"height":2,"disposition":-2})",
       R"({"actor":null,"cell":[1,1],"disposition":"secret","elevation":0,"hidden":false,"id":"ID","level":null,)"
       R"("linked":null,"name":"","rotation":0,"size":[2.0,2.0],"x":200,"y":200,"yours":false})"},
  };
  for (const Case& c : cases) {
    Document token = doc("tok", DocKind::token, c.data, "scene");
    WorldFixture fx({visible_scene("scene", "{}"), token});
    auto state = tool_scene_state(fx.world, session_of(player_user), json::Value::object());
    ASSERT_TRUE(state) << state.error().message;
    ASSERT_EQ((*state)["tokens"].size(), 1u) << c.data;
    std::string expected(c.expected);
    expected.replace(expected.find("ID"), 2, id16("tok"));
    // Comparing text also fixes the number form: size has a decimal part, while x and y appear as
    // stored, 150 and not 150.0.
    EXPECT_EQ(json::write((*state)["tokens"][0]), expected) << c.data;
  }
}

// The values -1.0 and 1e0 equal -1 and 1 but parse as floating-point numbers, so they give
// neutral; the quoted "1" is text and does too.
TEST(SceneState, DispositionWords) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"-2", "secret"}, {"-1", "hostile"}, {"0", "neutral"}, {"1", "friendly"}, {"2", "neutral"},
      {"0.5", "neutral"}, {"-1.0", "neutral"}, {"1e0", "neutral"}, {"\"1\"", "neutral"},
  };
  for (const auto& [disposition, word] : cases) {
    Document token = doc("tok", DocKind::token, fmt::format(R"({{"disposition":{}}})", disposition), "scene");
    WorldFixture fx({visible_scene("scene", "{}"), token});
    auto state = tool_scene_state(fx.world, session_of(gm_user), json::Value::object());
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ((*state)["tokens"][0]["disposition"], word) << disposition;
  }
}

// In the second case the grid size 0.5 is raised to a cell of 1, giving 4050 columns. In the
// third, 1e39 is beyond the range of a float, so height and rows are null, while the width still
// counts: 4050 / 100 = 40.5, rounded up to 41.
TEST(SceneState, SceneAndGridNumbers) {
  struct Case {
    std::string_view data;
    std::string_view scene;
    std::string_view grid;
  };
  const Case cases[] = {
      {R"({"width":"wide"})", R"({"id":"ID","name":"Scene","size":[4000.0,3000.0]})",
       R"({"cell":100.0,"columns":40.0,"distance":5.0,"kind":"square","rows":30.0,"units":"ft"})"},
      {R"({"width":4050,"grid":{"size":0.5,"distance":0.1,"kind":"hex_rows","units":"m"}})",
       R"({"id":"ID","name":"Scene","size":[4050.0,3000.0]})",
       R"({"cell":1.0,"columns":4050.0,"distance":0.10000000149011612,"kind":"hex_rows","rows":3000.0,"units":"m"})"},
      {R"({"width":4050,"height":1e39})", R"({"id":"ID","name":"Scene","size":[4050.0,null]})",
       R"({"cell":100.0,"columns":41.0,"distance":5.0,"kind":"square","rows":null,"units":"ft"})"},
  };
  for (const Case& c : cases) {
    WorldFixture fx({visible_scene("scene", c.data)});
    auto state = tool_scene_state(fx.world, session_of(player_user), json::Value::object());
    ASSERT_TRUE(state) << state.error().message;
    std::string scene(c.scene);
    scene.replace(scene.find("ID"), 2, id16("scene"));
    EXPECT_EQ(json::write((*state)["scene"]), scene) << c.data;
    EXPECT_EQ(json::write((*state)["grid"]), c.grid) << c.data;
    EXPECT_EQ(json::write((*state)["combat"]), "null");
  }
}

TEST(SceneState, HiddenTokensLevelsAndOwnTokens) {
  Document hidden = doc("hidden", DocKind::token, R"({"hidden":true})", "scene");
  // Hidden like the token above, but owned by the player, who therefore still sees it.
  Document mine = doc("mine", DocKind::token, R"({"hidden":true})", "scene");
  mine.ownership = owned_by(player_user.id);
  // Its parent is another scene, so it must appear for neither user; the GM's count of 2 below is
  // made up of hidden and mine.
  Document elsewhere = doc("else", DocKind::token, "{}", "other");
  Document level = doc("level", DocKind::level, R"({"name":"Upper","bottom":10})", "scene");
  WorldFixture fx({visible_scene("scene", "{}"), doc("other", DocKind::scene, "{}"), hidden, mine, elsewhere, level});
  auto as_player = tool_scene_state(fx.world, session_of(player_user), json::Value::object());
  ASSERT_TRUE(as_player) << as_player.error().message;
  ASSERT_EQ((*as_player)["tokens"].size(), 1u);
  EXPECT_EQ((*as_player)["tokens"][0]["id"], id16("mine"));
  EXPECT_EQ((*as_player)["tokens"][0]["yours"], true);
  EXPECT_EQ((*as_player)["tokens"][0]["hidden"], true);
  EXPECT_EQ(json::write((*as_player)["levels"]), fmt::format(R"([{{"bottom":10,"id":"{}","name":"Upper"}}])", id16("level")));
  // The GM sees both scenes, so the call has to name one; the player sees only one and can leave
  // it out.
  auto as_gm = tool_scene_state(fx.world, session_of(gm_user), parse_json(fmt::format(R"({{"scene":"{}"}})", id16("scene"))));
  ASSERT_TRUE(as_gm) << as_gm.error().message;
  EXPECT_EQ((*as_gm)["tokens"].size(), 2u);
}

// Each pair holds a piece of the combat's data and the piece of the answer expected from it. The
// round is passed on as stored, but 2.0 and 2.5 do not count as started because they are not
// integers. The case with x leaves the round out.
TEST(SceneState, CombatRoundStarted) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("round":0)", R"("round":0,"started":false)"},   {R"("round":3)", R"("round":3,"started":true)"},
      {R"("round":2.0)", R"("round":2.0,"started":false)"}, {R"("round":2.5)", R"("round":2.5,"started":false)"},
      {R"("round":-1)", R"("round":-1,"started":false)"}, {R"("x":1)", R"("round":null,"started":false)"},
  };
  for (const auto& [round, expected] : cases) {
    Document combat = doc("combat", DocKind::combat, fmt::format(R"({{"scene":"{}",{}}})", id16("scene"), round));
    WorldFixture fx({visible_scene("scene", "{}"), combat});
    auto state = tool_scene_state(fx.world, session_of(player_user), json::Value::object());
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(json::write((*state)["combat"]), fmt::format(R"({{"order":[],{},"turn_of":null}})", expected)) << round;
  }
  // A combat of another scene is not shown.
  Document other = doc("combat", DocKind::combat, fmt::format(R"({{"scene":"{}","round":1}})", id16("other")));
  WorldFixture fx({visible_scene("scene", "{}"), other});
  EXPECT_EQ(json::write((*tool_scene_state(fx.world, session_of(gm_user), json::Value::object()))["combat"]), "null");
}

// Combatants a (12), b (3), c and d (no initiative), e (12, named like a) in one combat.
std::vector<Document> ordered_combat(std::string_view current) {
  Document combat = doc("combat", DocKind::combat,
                        fmt::format(R"({{"scene":"{}","round":1,"current":"{}"}})", id16("scene"), id16(current)));
  auto combatant = [](std::string_view stem, std::string_view data) {
    Document c = doc(stem, DocKind::combatant, data, "combat");
    // Observer as the default level lets the player see these combatants without owning them.
    c.ownership.default_level = AccessLevel::observer;
    return c;
  };
  // Its initiative of 30 puts it first for the GM, so showing it to the player would change the
  // expected order at once.
  Document hidden = combatant("hid", R"({"name":"Ghost","initiative":30,"hidden":true,"seen":false})");
  hidden.ownership.default_level = AccessLevel::none;
  return {visible_scene("scene", "{}"),
          combat,
          combatant("a", R"({"name":"Ann","initiative":12,"token":"t1"})"),
          combatant("b", R"({"name":"Bob","initiative":3})"),
          combatant("c", R"({"name":"Cat"})"),
          combatant("d", R"({"name":"Ant","defeated":true})"),
          combatant("e", R"({"name":"Ann","initiative":12})"),
          hidden};
}

std::vector<std::string> order_names(const json::Value& state) {
  std::vector<std::string> names;
  for (const json::Value& entry : state["combat"]["order"]) names.push_back(entry["name"].get<std::string>());
  return names;
}

TEST(SceneState, CombatOrderAndTurn) {
  WorldFixture fx(ordered_combat("a"));
  auto state = tool_scene_state(fx.world, session_of(gm_user), json::Value::object());
  ASSERT_TRUE(state) << state.error().message;
  // Highest first: 30, 12, 12, 3. Ant and Cat have no initiative, so they come last, and Ant stays
  // in the order although defeated.
  EXPECT_EQ(order_names(*state), (std::vector<std::string>{"Ghost", "Ann", "Ann", "Bob", "Ant", "Cat"}));
  EXPECT_EQ(json::write((*state)["combat"]["order"][1]),
            R"({"defeated":null,"initiative":12,"name":"Ann","token":"t1"})");
  // The default level on the combatant is only observer; yours is true because the GM counts as
  // owner.
  EXPECT_EQ(json::write((*state)["combat"]["turn_of"]), R"({"name":"Ann","token":"t1","yours":true})");

  // The direction is read from the world's system on each call, so replacing the system on the
  // same fixture is enough. Now 3 leads and 30 closes the numbers, yet the combatants without
  // initiative stay last.
  auto low = std::make_shared<GameSystem>();
  low->manifest.initiative_order = "low";
  fx.world.system = low;
  state = tool_scene_state(fx.world, session_of(gm_user), json::Value::object());
  EXPECT_EQ(order_names(*state), (std::vector<std::string>{"Bob", "Ann", "Ann", "Ghost", "Ant", "Cat"}));

  // The player does not see the hidden combatant, nor whose turn it is when it is that one's.
  WorldFixture hidden_turn(ordered_combat("hid"));
  state = tool_scene_state(hidden_turn.world, session_of(player_user), json::Value::object());
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(order_names(*state), (std::vector<std::string>{"Ann", "Ann", "Bob", "Ant", "Cat"}));
  EXPECT_EQ(json::write((*state)["combat"]["turn_of"]), "null");
}

}  // namespace
}  // namespace kestu::server
