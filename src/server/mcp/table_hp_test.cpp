/*
 * Checks the change_hp tool by comparing its answer text with the hit points actually stored on
 * the actor or in a token's `delta`. Tables of cases run the arithmetic, each case in a new world,
 * because a change would carry over into the next one. The other tests cover which document a
 * token's change reaches, whole numbers under the bundled dnd5e schema, and refusals that must
 * write nothing. Answers show numbers as 7.0 while stored whole values read 7, so the two expected
 * texts differ on purpose.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/mcp/table_test_support.hpp"
#include "server/mcp/tool_bodies.hpp"
#include "server/systems/systems.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;

// `hp_json` goes in as raw JSON for the actor's record, so a test can leave out members or give
// odd ones. The tokens around it cover the ways a target can lead to an actor or fail to.
std::vector<Document> hp_world(std::string_view hp_json) {
  Document actor = doc("actor", DocKind::actor,
                       fmt::format(R"({{"name":"Bree","system":{{"attributes":{{"hp":{},"ac":14}}}}}})", hp_json));
  actor.type = "character";
  // Lets player_user make changes, while other_player is refused.
  actor.ownership = owned_by(player_user.id);
  Document scene = doc("scene", DocKind::scene, "{}");
  Document linked = doc("linked", DocKind::token, fmt::format(R"({{"name":"Bree T","actor":"{}","link":true}})", id16("actor")), "scene");
  // Overrides only the value; the max still has to come from the actor.
  Document unlinked = doc("unlinked", DocKind::token,
                          fmt::format(R"({{"name":"Goblin","actor":"{}","delta":{{"system":{{"attributes":{{"hp":{{"value":3}}}}}}}}}})",
                                      id16("actor")),
                          "scene");
  Document plain = doc("plain", DocKind::token, fmt::format(R"({{"name":"Plain","actor":"{}"}})", id16("actor")), "scene");
  Document item = doc("item", DocKind::item, R"({"name":"Potion","system":{"attributes":{"hp":{"value":4}}}})");
  Document on_item = doc("onitem", DocKind::token, fmt::format(R"({{"actor":"{}","link":true}})", id16("item")), "scene");
  // The actor member is a number, not an id text, so it counts as having no actor.
  Document no_actor = doc("noactor", DocKind::token, R"({"actor":5})", "scene");
  Document bare = doc("bare", DocKind::actor, R"({"name":"Bare"})");
  // The override holds hit points but the actor has none, which shows that the delta can't stand
  // in for the actor's record.
  Document bare_token = doc("baretok", DocKind::token,
                            fmt::format(R"({{"actor":"{}","delta":{{"system":{{"attributes":{{"hp":{{"value":3}}}}}}}}}})", id16("bare")),
                            "scene");
  return {actor, scene, linked, unlinked, plain, item, on_item, no_actor, bare, bare_token};
}

// Members are written in alphabetical order (max, temp, value) whatever order they were given in,
// so expected texts must follow it.
std::string actor_hp(const LiveWorld& world) { return json::write(find_doc(world, id16("actor"))->data["system"]["attributes"]["hp"]); }

TEST(ChangeHp, DamageHealingAndSet) {
  struct Case {
    std::string_view args;
    std::string_view answer;
    std::string_view stored;
  };
  // value 10, max 12, temp 5
  const Case cases[] = {
      {R"("amount":-8)", R"({"hp":7.0,"max":12.0,"name":"Bree","temp":0.0,"was":10.0})", R"({"max":12,"temp":0,"value":7})"},
      {R"("amount":-3)", R"({"hp":10.0,"max":12.0,"name":"Bree","temp":2.0,"was":10.0})", R"({"max":12,"temp":2,"value":10})"},
      {R"("amount":5)", R"({"hp":12.0,"max":12.0,"name":"Bree","temp":5.0,"was":10.0})", R"({"max":12,"temp":5,"value":12})"},
      {R"("amount":-30)", R"({"hp":0.0,"max":12.0,"name":"Bree","temp":0.0,"was":10.0})", R"({"max":12,"temp":0,"value":0})"},
      {R"("set":20)", R"({"hp":12.0,"max":12.0,"name":"Bree","temp":5.0,"was":10.0})", R"({"max":12,"temp":5,"value":12})"},
      {R"("set":-5)", R"({"hp":0.0,"max":12.0,"name":"Bree","temp":5.0,"was":10.0})", R"({"max":12,"temp":5,"value":0})"},
      {R"("set":7,"amount":-100)", R"({"hp":7.0,"max":12.0,"name":"Bree","temp":5.0,"was":10.0})", R"({"max":12,"temp":5,"value":7})"},
      // A fraction stays a fraction; only whole numbers are stored as integers.
      {R"("amount":-0.5)", R"({"hp":10.0,"max":12.0,"name":"Bree","temp":4.5,"was":10.0})", R"({"max":12,"temp":4.5,"value":10})"},
  };
  // Among the cases, -30 loses 5 to temp and the other 25 exceed the value, so it stops at 0. With
  // both `set` 7 and `amount` -100 the amount is ignored, and temp stays at 5.
  for (const Case& c : cases) {
    WorldFixture fx(hp_world(R"({"value":10,"max":12,"temp":5})"));
    auto answer = tool_change_hp(fx.world, session_of(player_user), "b",
                                 parse_json(fmt::format(R"({{"target":"{}",{}}})", id16("actor"), c.args)));
    EXPECT_EQ(outcome_text(answer), c.answer) << c.args;
    EXPECT_EQ(actor_hp(fx.world), c.stored) << c.args;
  }
}

TEST(ChangeHp, RecordEdges) {
  struct Case {
    std::string_view hp;
    std::string_view args;
    std::string_view answer;
  };
  // Traced in order: 15 above a max of 12 drops to 12 without any healing; a max of 0 doesn't cap
  // 10 + 5; a missing max answers null; a temp of -2 absorbs none of 4 damage, leaving 6; a
  // missing value counts as 0, so healing 4 gives 4; and an amount given as text counts as not
  // given.
  const Case cases[] = {
      {R"({"value":15,"max":12})", R"("amount":0)", R"({"hp":12.0,"max":12.0,"name":"Bree","temp":0.0,"was":15.0})"},
      {R"({"value":10,"max":0})", R"("amount":5)", R"({"hp":15.0,"max":0.0,"name":"Bree","temp":0.0,"was":10.0})"},
      {R"({"value":10})", R"("amount":5)", R"({"hp":15.0,"max":null,"name":"Bree","temp":0.0,"was":10.0})"},
      {R"({"value":10,"temp":-2})", R"("amount":-4)", R"({"hp":6.0,"max":null,"name":"Bree","temp":-2.0,"was":10.0})"},
      {R"({"max":20})", R"("amount":4)", R"({"hp":4.0,"max":20.0,"name":"Bree","temp":0.0,"was":0.0})"},
      {R"({"value":10})", R"("amount":"-5")", "give amount or set"},
  };
  for (const Case& c : cases) {
    WorldFixture fx(hp_world(c.hp));
    EXPECT_EQ(outcome_text(tool_change_hp(fx.world, session_of(gm_user), "b",
                                          parse_json(fmt::format(R"({{"target":"{}",{}}})", id16("actor"), c.args)))),
              c.answer)
        << c.hp << " " << c.args;
  }
  // A negative temp is not written back.
  WorldFixture fx(hp_world(R"({"value":10,"temp":-2})"));
  ASSERT_TRUE(tool_change_hp(fx.world, session_of(gm_user), "b",
                             parse_json(fmt::format(R"({{"target":"{}","amount":-4}})", id16("actor")))));
  EXPECT_EQ(actor_hp(fx.world), R"({"temp":-2,"value":6})");
}

TEST(ChangeHp, LinkedAndUnlinkedTokens) {
  // The three changes share one world and their order matters: the linked token lowers the actor
  // to 6, and the last token then starts from that 6.
  WorldFixture fx(hp_world(R"({"value":10,"max":12})"));
  auto linked = tool_change_hp(fx.world, session_of(gm_user), "b",
                               parse_json(fmt::format(R"({{"target":"{}","amount":-4}})", id16("linked"))));
  EXPECT_EQ(outcome_text(linked), R"({"hp":6.0,"max":12.0,"name":"Bree T","temp":0.0,"was":10.0})");
  EXPECT_EQ(actor_hp(fx.world), R"({"max":12,"value":6})");
  // The token's version hasn't moved, since the change was written to its actor only.
  EXPECT_EQ(find_doc(fx.world, id16("linked"))->version, 1u);

  auto unlinked = tool_change_hp(fx.world, session_of(gm_user), "b",
                                 parse_json(fmt::format(R"({{"target":"{}","amount":-1}})", id16("unlinked"))));
  // The override's 3 is the starting point, not the actor's 6, while the max of 12 is the actor's.
  EXPECT_EQ(outcome_text(unlinked), R"({"hp":2.0,"max":12.0,"name":"Goblin","temp":0.0,"was":3.0})");
  EXPECT_EQ(actor_hp(fx.world), R"({"max":12,"value":6})");
  EXPECT_EQ(json::write(find_doc(fx.world, id16("unlinked"))->data["delta"]),
            R"({"system":{"attributes":{"hp":{"value":2}}}})");

  // No link member counts as unlinked: the token gets its own override.
  auto plain = tool_change_hp(fx.world, session_of(gm_user), "b",
                              parse_json(fmt::format(R"({{"target":"{}","amount":3}})", id16("plain"))));
  // This token had no delta, so it starts from the actor's current 6 and 6 + 3 = 9 becomes its
  // first override.
  EXPECT_EQ(outcome_text(plain), R"({"hp":9.0,"max":12.0,"name":"Plain","temp":0.0,"was":6.0})");
  EXPECT_EQ(json::write(find_doc(fx.world, id16("plain"))->data["delta"]),
            R"({"system":{"attributes":{"hp":{"value":9}}}})");
}

// The bundled dnd5e system declares hit points integers. Damage, healing and temporary hit
// points reach the actor directly and through a linked token, and an unlinked token's own
// override, each stored as whole numbers that the system's schema accepts.
TEST(ChangeHp, BundledDnd5eActorsAndTokensTakeEveryChange) {
  // Reads the real system from the source tree, whose path is set at build time, so the test needs
  // the bundle folder to be there.
  auto dnd5e = read_game_system(std::filesystem::path(KESTU_SOURCE_DIR) / "bundle/systems/dnd5e");
  ASSERT_TRUE(dnd5e) << dnd5e.error().message;
  auto system = std::make_shared<const GameSystem>(std::move(*dnd5e));
  Document actor = doc("actor", DocKind::actor, R"({"name":"Ogre","system":{"attributes":{"hp":{"value":10,"max":12,"temp":5}}}})");
  actor.type = "npc";
  Document scene = doc("scene", DocKind::scene, "{}");
  Document linked = doc("linked", DocKind::token, fmt::format(R"({{"name":"Ogre L","actor":"{}","link":true}})", id16("actor")), "scene");
  Document unlinked = doc("unlinked", DocKind::token, fmt::format(R"({{"name":"Ogre U","actor":"{}"}})", id16("actor")), "scene");

  struct Case {
    std::string_view target;
    std::string_view args;
    std::string_view actor_hp;
    std::string_view token_delta;  // the unlinked token's `delta`, or empty when it has none
  };
  // The unlinked token has no delta at first. Damage of 8 gives it both temp 0 and value 7, while
  // healing of 1 writes value 11 alone, because temp didn't change. The actor keeps 10 in both
  // cases.
  const Case cases[] = {
      {"actor", R"("amount":-8)", R"({"max":12,"temp":0,"value":7})", ""},
      {"actor", R"("amount":-3)", R"({"max":12,"temp":2,"value":10})", ""},
      {"linked", R"("amount":-8)", R"({"max":12,"temp":0,"value":7})", ""},
      {"linked", R"("amount":5)", R"({"max":12,"temp":5,"value":12})", ""},
      {"linked", R"("set":4)", R"({"max":12,"temp":5,"value":4})", ""},
      {"unlinked", R"("amount":-8)", R"({"max":12,"temp":5,"value":10})",
       R"({"system":{"attributes":{"hp":{"temp":0,"value":7}}}})"},
      {"unlinked", R"("amount":1)", R"({"max":12,"temp":5,"value":10})", R"({"system":{"attributes":{"hp":{"value":11}}}})"},
  };
  for (const Case& c : cases) {
    WorldFixture fx({actor, scene, linked, unlinked});
    // Set before the call, so the change is applied under the dnd5e system.
    fx.world.system = system;
    auto answer = tool_change_hp(fx.world, session_of(gm_user), "b",
                                 parse_json(fmt::format(R"({{"target":"{}",{}}})", id16(c.target), c.args)));
    ASSERT_TRUE(answer) << c.target << " " << c.args << ": " << answer.error().message;
    EXPECT_EQ(actor_hp(fx.world), c.actor_hp) << c.target << " " << c.args;
    const json::Value& token = find_doc(fx.world, id16("unlinked"))->data;
    // Checked for the other targets too: changing the actor or the linked token must not give the
    // unlinked one a delta.
    EXPECT_EQ(token.contains("delta") ? json::write(token["delta"]) : "", c.token_delta) << c.target << " " << c.args;
  }
}

TEST(ChangeHp, Refusals) {
  WorldFixture fx(hp_world(R"({"value":10})"));
  // One world serves all cases, as none may change it. The `bare` case gives neither amount nor
  // set and is still refused for its missing hit points, because that check comes first.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {R"({"amount":1})", "target is required"},
      {fmt::format(R"({{"target":"{}","amount":1}})", id16("nothing")), "no such token or actor"},
      {fmt::format(R"({{"target":"{}","amount":1}})", id16("scene")), "target must be a token or actor"},
      {fmt::format(R"({{"target":"{}","amount":1}})", id16("item")), "target must be a token or actor"},
      {fmt::format(R"({{"target":"{}","amount":1}})", id16("noactor")), "the token has no actor"},
      // An item carrying the same members is not changed in an actor's place.
      {fmt::format(R"({{"target":"{}","amount":1}})", id16("onitem")), "the token has no actor"},
      {fmt::format(R"({{"target":"{}"}})", id16("bare")), "this actor has no system.attributes.hp"},
      {fmt::format(R"({{"target":"{}","amount":1}})", id16("baretok")), "this actor has no system.attributes.hp"},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(outcome_text(tool_change_hp(fx.world, session_of(gm_user), "b", parse_json(args))), expected) << args;
  }
  // Target and amount are valid here, so only ownership stands in the way.
  EXPECT_EQ(outcome_text(tool_change_hp(fx.world, session_of(other_player), "b",
                                        parse_json(fmt::format(R"({{"target":"{}","amount":1}})", id16("actor"))))),
            "you do not own this actor");
  // No batch was applied by any of the refused calls.
  EXPECT_EQ(fx.world.seq, 0u);
  EXPECT_EQ(json::write(find_doc(fx.world, id16("item"))->data["system"]), R"({"attributes":{"hp":{"value":4}}})");
}

}  // namespace
}  // namespace kestu::server
