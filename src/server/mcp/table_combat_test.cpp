/*
 * Drives the combat tool with JSON arguments and checks both its answer and the documents it
 * leaves in the world. Each test builds its own WorldFixture from the same six documents, calls
 * tool_combat through small helpers, then finds the combat or a combatant by scanning world.docs.
 * The GM starts a combat first, since the other actions work on the scene's existing one. Where a
 * refusal must leave no trace, the tests compare world.seq or look for a document that must be
 * absent or unchanged. Turn-order tests write initiatives and flags with set_combatants, so no
 * dice decide the order.
 */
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

// A scene everyone sees with: the player's hero, an orc, a hidden shade, a token linked to an
// actor the player owns, and an actor that is no token.
std::vector<Document> combat_world() {
  Document scene = visible_scene("scene", R"({"name":"Field"})");
  Document hero = doc("hero", DocKind::token, R"({"name":"Hero"})", "scene");
  // Ownership sits on the token itself, which is what lets the player add the hero, roll for it
  // and end its turn.
  hero.ownership = owned_by(player_user.id);
  Document orc = doc("orc", DocKind::token, R"({"name":"Orc"})", "scene");
  Document shade = doc("shade", DocKind::token, R"({"name":"Shade","hidden":true})", "scene");
  Document pet_actor = doc("petactor", DocKind::actor, R"({"name":"Pet"})");
  pet_actor.ownership = owned_by(player_user.id);
  // The token has no ownership of its own, only its linked actor does. That separates the two
  // rules: the pet counts as seen by the player, yet the player can't roll for it.
  Document pet = doc("pet", DocKind::token, fmt::format(R"({{"name":"Pet","link":true,"actor":"{}"}})", id16("petactor")),
                     "scene");
  return {scene, hero, orc, shade, pet_actor, pet};
}

// Builds the arguments as text. `more` is spliced in right after the tokens array, so it must be
// empty or start with a comma, as in `,"value":false`. An empty list gives `"tokens":[]`, a member
// that is present but holds nothing.
std::string args_with_tokens(std::string_view action, std::initializer_list<std::string_view> tokens,
                             std::string_view more = "") {
  std::string list;
  for (auto token : tokens) list += fmt::format("{}\"{}\"", list.empty() ? "" : ",", id16(token));
  return fmt::format(R"({{"action":"{}","tokens":[{}]{}}})", action, list, more);
}

// Every call passes the same batch id and the same "agent" text, so tests can compare stored batch
// ids and the `via` of chat messages with fixed strings.
ToolOutcome combat(WorldFixture& fx, const SessionUser& user, const std::string& args) {
  return tool_combat(fx.world, session_of(user), "mcp:key:call", "agent", parse_json(args));
}

// Returns the first combat met while scanning, which is unambiguous here because a scene takes
// only one and the fixture has a single scene. The pointer leads into world.docs, so don't use it
// after that combat is deleted.
const Document* the_combat(const LiveWorld& world) {
  for (const auto& [id, d] : world.docs) {
    if (d.kind == DocKind::combat) return &d;
  }
  return nullptr;
}

// Takes the short test name and widens it with id16 before comparing. A nullptr means that the
// token has no combatant, which tests use to prove a removal or a refused add.
const Document* combatant_for(const LiveWorld& world, std::string_view token) {
  for (const auto& [id, d] : world.docs) {
    if (d.kind == DocKind::combatant && d.data["token"] == id16(token)) return &d;
  }
  return nullptr;
}

// Joins the batch ids with spaces in order of seq; the subquery sorts before the join. A batch has
// one row however many documents it touches. group_concat over an empty table still yields a row,
// holding NULL, so the layers are unwrapped one by one and an empty string comes back.
std::string batch_ids(WorldFixture& fx) {
  auto ids = query_optional(fx.world.db, "SELECT group_concat(batch, ' ') FROM (SELECT batch FROM ops ORDER BY seq)",
                            [](Row row) { return optional_text_column(row, 0); });
  return ids && *ids && **ids ? ***ids : std::string();
}

TEST(CombatTool, StartAndAdd) {
  WorldFixture fx(combat_world());
  auto started = combat(fx, gm_user, R"({"action":"start"})");
  ASSERT_TRUE(started) << started.error().message;
  const Document* made = the_combat(fx.world);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(outcome_text(started), fmt::format(R"({{"added":0,"combat":"{}"}})", made->id));
  // Round 0 with no current combatant is the state before anyone's turn; the first `next` moves it
  // to round 1.
  EXPECT_EQ(json::write(made->data), fmt::format(R"({{"current":null,"round":0,"scene":"{}","turn":0}})", id16("scene")));
  // Everyone may observe the combat document itself, while each combatant takes its ownership from
  // its token.
  EXPECT_EQ(made->ownership.default_level, AccessLevel::observer);
  EXPECT_EQ(outcome_text(combat(fx, gm_user, R"({"action":"start"})")), "this scene already has a combat");
  // The unknown action is named only because a combat exists by now; without one, the missing
  // combat is reported first.
  EXPECT_EQ(outcome_text(combat(fx, gm_user, R"({"action":"dance"})")), "unknown action dance");

  // A GM's combatant copies the token's ownership; `seen` follows an owner of the token or of
  // its linked actor.
  EXPECT_EQ(outcome_text(combat(fx, gm_user, args_with_tokens("add", {"hero", "orc", "pet"}))), R"({"added":3})");
  const Document* hero = combatant_for(fx.world, "hero");
  EXPECT_EQ(hero->ownership, owned_by(player_user.id));
  EXPECT_EQ(json::write(hero->data), fmt::format(R"({{"defeated":false,"hidden":false,"initiative":null,"name":"Hero",)"
                                                 R"("seen":true,"token":"{}"}})",
                                                 id16("hero")));
  EXPECT_EQ(hero->parent, made->id);
  EXPECT_EQ(combatant_for(fx.world, "orc")->data["seen"], false);
  EXPECT_EQ(combatant_for(fx.world, "pet")->data["seen"], true);
  // Tokens already in the combat are skipped rather than refused. With nothing left to add no
  // batch is applied, so seq must stand still.
  const std::uint64_t seq = fx.world.seq;
  EXPECT_EQ(outcome_text(combat(fx, gm_user, args_with_tokens("add", {"hero", "orc"}))), R"({"added":0})");
  EXPECT_EQ(fx.world.seq, seq);
  // One bad id refuses the whole call: the shade comes first and is a valid token, but it must not
  // be added when the actor's id after it fails.
  EXPECT_EQ(outcome_text(combat(fx, gm_user, args_with_tokens("add", {"shade", "petactor"}))),
            fmt::format("no token {}", id16("petactor")));
  EXPECT_EQ(combatant_for(fx.world, "shade"), nullptr);
}

TEST(CombatTool, StartWithTokensIsOneBatch) {
  WorldFixture fx(combat_world());
  // Elements that are not texts are skipped.
  std::string args = fmt::format(R"({{"action":"start","tokens":[5,"{}","{}","{}"]}})", id16("hero"), id16("orc"),
                                 id16("shade"));
  EXPECT_EQ(combat(fx, gm_user, args)->at("added"), 3);
  // The combat and its three combatants share one batch, so they appear together or not at all.
  EXPECT_EQ(fx.world.seq, 1u);
  EXPECT_EQ(batch_ids(fx), "mcp:key:call");
  // The token's hidden flag is carried over to its combatant.
  EXPECT_EQ(combatant_for(fx.world, "shade")->data["hidden"], true);

  // A second world shows the failing side: the hero is valid, but the actor's id makes the start
  // fail and no combat may remain.
  WorldFixture refused(combat_world());
  EXPECT_EQ(outcome_text(combat(refused, gm_user, args_with_tokens("start", {"hero", "petactor"}))),
            fmt::format("no token {}", id16("petactor")));
  EXPECT_EQ(the_combat(refused.world), nullptr);
  // These three calls fix the order of checks: an empty action is refused first, then a missing
  // combat, and only then an unknown action.
  EXPECT_EQ(outcome_text(combat(refused, gm_user, R"({"action":"next"})")), "this scene has no combat: start one");
  EXPECT_EQ(outcome_text(combat(refused, gm_user, R"({"action":"dance"})")), "this scene has no combat: start one");
  EXPECT_EQ(outcome_text(combat(refused, gm_user, R"({"action":""})")), "action is required");
  // A player may not share a new combat.
  EXPECT_EQ(outcome_text(combat(refused, player_user, R"({"action":"start"})")),
            "players cannot create combat documents");
}

TEST(CombatTool, PlayersCombatantsAreTheirsAlone) {
  WorldFixture fx(combat_world());
  ASSERT_TRUE(combat(fx, gm_user, R"({"action":"start"})"));
  // Owning the token is enough for a player to add it, although the GM made the combat.
  EXPECT_EQ(outcome_text(combat(fx, player_user, args_with_tokens("add", {"hero"}))), R"({"added":1})");
  EXPECT_EQ(combatant_for(fx.world, "hero")->ownership, owned_by(player_user.id));
  EXPECT_EQ(outcome_text(combat(fx, player_user, args_with_tokens("add", {"orc"}))),
            "you can only add your own tokens to combat");
}

TEST(CombatTool, RemoveAndDefeated) {
  WorldFixture fx(combat_world());
  ASSERT_TRUE(combat(fx, gm_user, args_with_tokens("start", {"hero", "orc"})));
  // The hero is in the combat and the shade is not. The refusal covers the whole list, so the hero
  // must still be there afterwards.
  EXPECT_EQ(outcome_text(combat(fx, gm_user, args_with_tokens("remove", {"hero", "shade"}))),
            fmt::format("token {} isn't in the combat", id16("shade")));
  EXPECT_NE(combatant_for(fx.world, "hero"), nullptr);
  // An empty list is refused rather than read as "everyone", unlike `initiative`, where leaving
  // tokens out selects all who still have to roll.
  EXPECT_EQ(outcome_text(combat(fx, gm_user, args_with_tokens("remove", {}))), "give tokens");
  EXPECT_EQ(outcome_text(combat(fx, gm_user, args_with_tokens("defeated", {}))), "give tokens");

  // The text is spliced into the arguments and the flag is the expected result. A missing value
  // means true, and only a real JSON false clears the mark: the string "no" still sets it. The orc
  // therefore goes true, false, true.
  const std::pair<std::string_view, bool> values[] = {{"", true}, {R"(,"value":false)", false}, {R"(,"value":"no")", true}};
  for (const auto& [value, expected] : values) {
    EXPECT_EQ(outcome_text(combat(fx, gm_user, args_with_tokens("defeated", {"orc"}, value))), R"({"changed":1})");
    EXPECT_EQ(combatant_for(fx.world, "orc")->data["defeated"], expected) << value;
  }
  EXPECT_EQ(outcome_text(combat(fx, gm_user, args_with_tokens("remove", {"hero", "orc"}))), R"({"changed":2})");
  EXPECT_EQ(combatant_for(fx.world, "hero"), nullptr);
  EXPECT_EQ(outcome_text(combat(fx, gm_user, R"({"action":"end"})")),
            fmt::format(R"({{"ended":"{}"}})", the_combat(fx.world)->id));
  EXPECT_EQ(the_combat(fx.world), nullptr);
}

// Sets each combatant's data members (by token) with a GM's batch.
void set_combatants(WorldFixture& fx, std::initializer_list<std::pair<std::string_view, std::string_view>> patches) {
  // All updates are gathered first and applied as one batch. Each token must already have a
  // combatant, because the lookup's result is used directly.
  std::vector<Op> ops;
  for (const auto& [token, patch] : patches) {
    const Document* combatant = combatant_for(fx.world, token);
    // The patch is merged into the data, so setting `defeated` later keeps the initiative given
    // earlier. The update states the version that was just read.
    ops.push_back(UpdateOp{combatant->id, combatant->version, parse_json(patch), std::nullopt});
  }
  // A fatal assertion leaves only this helper; the calling test carries on.
  ASSERT_TRUE(fx.apply(gm_user, std::move(ops)));
}

// Runs an action that needs no other arguments and returns the answer or the refusal as text, so a
// turn can be checked in one line.
std::string step(WorldFixture& fx, std::string_view action, const SessionUser& user = gm_user) {
  return outcome_text(combat(fx, user, fmt::format(R"({{"action":"{}"}})", action)));
}

TEST(CombatTool, TurnSteps) {
  WorldFixture fx(combat_world());
  ASSERT_TRUE(combat(fx, gm_user, args_with_tokens("start", {"hero", "orc", "pet", "shade"})));
  EXPECT_EQ(step(fx, "next"), R"({"round":1,"turn_of":"Hero"})");  // no initiatives: by name
  // The hero stays current while the order changes around them. Orc and pet share both initiative
  // and group, so they take a single turn, reported under the orc's name.
  set_combatants(fx, {{"hero", R"({"initiative":15})"}, {"orc", R"({"initiative":10,"group":"g"})"},
                      {"pet", R"({"initiative":10,"group":"g"})"}, {"shade", R"({"initiative":2})"}});
  // Fresh order: hero 15, orc+pet 10 (one turn, group g), shade 2.
  EXPECT_EQ(step(fx, "next"), R"({"round":1,"turn_of":"Orc"})");
  EXPECT_EQ(step(fx, "next"), R"({"round":1,"turn_of":"Shade"})");
  // Stepping past the last turn wraps to the first and raises the round; `previous` from there
  // undoes both.
  EXPECT_EQ(step(fx, "next"), R"({"round":2,"turn_of":"Hero"})");
  EXPECT_EQ(step(fx, "previous"), R"({"round":1,"turn_of":"Shade"})");
  EXPECT_EQ(step(fx, "previous"), R"({"round":1,"turn_of":"Orc"})");
  EXPECT_EQ(step(fx, "previous"), R"({"round":1,"turn_of":"Hero"})");
  EXPECT_EQ(step(fx, "previous"), R"({"round":1,"turn_of":"Shade"})");  // never below round 1
  // The current combatant is out of the order now: the step starts the round's order again.
  set_combatants(fx, {{"shade", R"({"defeated":true})"}});
  EXPECT_EQ(step(fx, "next"), R"({"round":1,"turn_of":"Hero"})");
  // The order is now hero, then orc and pet. Going back from the first turn wraps to the last one
  // left, and the round stays at 1.
  EXPECT_EQ(step(fx, "previous"), R"({"round":1,"turn_of":"Orc"})");  // defeated are skipped
  set_combatants(fx, {{"hero", R"({"defeated":true})"}, {"orc", R"({"defeated":true})"}, {"pet", R"({"defeated":true})"}});
  // All four are defeated now, so there is no turn to give and the step is refused.
  EXPECT_EQ(step(fx, "next"), "no one is fighting");
}

TEST(CombatTool, LowFirstAndHiddenTurn) {
  WorldFixture fx(combat_world());
  ASSERT_TRUE(combat(fx, gm_user, args_with_tokens("start", {"hero", "shade"})));
  set_combatants(fx, {{"hero", R"({"initiative":12})"}, {"shade", R"({"initiative":3})"}});
  EXPECT_EQ(step(fx, "next"), R"({"round":1,"turn_of":"Hero"})");
  // The player ends the hero's turn; the next is the hidden shade's, which the player sees as
  // someone's.
  EXPECT_EQ(step(fx, "next", player_user), R"({"round":1,"turn_of":"someone"})");
  // The scene state withholds the name too, but as null instead of the word "someone".
  auto state = tool_scene_state(fx.world, session_of(player_user), json::Value::object());
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(json::write((*state)["combat"]["turn_of"]), "null");
  // With the lowest first, the shade (3) leads and the hero follows it.
  auto low = std::make_shared<GameSystem>();
  // The order is worked out afresh on each step, so swapping the system changes it in mid-combat.
  // Highest first, the shade would be last and the step would open round 2; lowest first, the hero
  // (12) still follows the shade (3) within round 1.
  low->manifest.initiative_order = "low";
  fx.world.system = low;
  EXPECT_EQ(step(fx, "next"), R"({"round":1,"turn_of":"Hero"})");
  EXPECT_EQ(step(fx, "next"), R"({"round":2,"turn_of":"Shade"})");
}

TEST(CombatTool, InitiativeBatchesAndFormulas) {
  WorldFixture fx(combat_world());
  ASSERT_TRUE(combat(fx, gm_user, args_with_tokens("start", {"hero"})));
  // The orc isn't in the combat yet and is added by this call. `formulas` overrides `formula` for
  // one token, so the hero rolls "2" and the orc "5". Constant formulas make the totals certain.
  auto rolled = combat(fx, gm_user,
                       args_with_tokens("initiative", {"hero", "orc"},
                                        fmt::format(R"(,"formula":"2","formulas":{{"{}":"5"}})", id16("orc"))));
  ASSERT_TRUE(rolled) << rolled.error().message;
  EXPECT_EQ(json::write(*rolled), fmt::format(R"({{"rolled":[{{"initiative":2.0,"name":"Hero","token":"{}"}},)"
                                              R"({{"initiative":5.0,"name":"Orc","token":"{}"}}]}})",
                                              id16("hero"), id16("orc")));
  // One call makes several batches, told apart by suffixes on its id: the start, the implicit add,
  // then one for each roll, numbered from 0.
  EXPECT_EQ(batch_ids(fx), "mcp:key:call mcp:key:call:add mcp:key:call:0 mcp:key:call:1");
  // The total singles out the hero's message, since the orc's roll came to 5.
  const Document* hero_roll = nullptr;
  for (const auto& [id, d] : fx.world.docs) {
    if (d.kind == DocKind::chat_message && d.data["roll"]["total"] == 2.0) hero_roll = &d;
  }
  ASSERT_NE(hero_roll, nullptr);
  EXPECT_EQ(hero_roll->data["content"], "Hero rolls for Initiative!");
  EXPECT_EQ(hero_roll->data["via"], "agent");
  EXPECT_EQ(hero_roll->data["speaker"]["token"], id16("hero"));

  // Without tokens only those without an initiative roll; everyone has rolled now.
  EXPECT_EQ(outcome_text(combat(fx, gm_user, R"({"action":"initiative"})")), R"({"rolled":[]})");
  // The mode is refused only after the missing token was added in a batch of its own, so the
  // refusal doesn't take the combatant back.
  EXPECT_EQ(outcome_text(combat(fx, gm_user, args_with_tokens("initiative", {"shade"}, R"(,"mode":"loud")"))),
            "mode must be public, gm, blind or self");
  EXPECT_NE(combatant_for(fx.world, "shade"), nullptr);  // the implicit add stays
}

TEST(CombatTool, InitiativeOfOthersCombatantsIsRefused) {
  WorldFixture fx(combat_world());
  ASSERT_TRUE(combat(fx, gm_user, args_with_tokens("start", {"hero", "orc", "pet"})));
  // Marking the orc as seen makes it a combatant the player knows of but doesn't own, which is the
  // case under test.
  set_combatants(fx, {{"orc", R"({"seen":true})"}});
  const std::uint64_t seq = fx.world.seq;
  // The hero is listed first and belongs to the player, yet gets no roll: ownership of the whole
  // list is settled before anything is written.
  EXPECT_EQ(outcome_text(combat(fx, player_user, args_with_tokens("initiative", {"hero", "orc"}))),
            "you do not own this combatant");
  EXPECT_EQ(fx.world.seq, seq);
  EXPECT_TRUE(combatant_for(fx.world, "hero")->data["initiative"].is_null());

  // Without tokens the player rolls only for the combatants they own: the hero. The GM added
  // the pet with the token's own ownership, which gives the player nothing.
  auto rolled = combat(fx, player_user, R"({"action":"initiative","formula":"4"})");
  ASSERT_TRUE(rolled) << rolled.error().message;
  EXPECT_EQ(json::write(*rolled), fmt::format(R"({{"rolled":[{{"initiative":4.0,"name":"Hero","token":"{}"}}]}})", id16("hero")));
  EXPECT_TRUE(combatant_for(fx.world, "pet")->data["initiative"].is_null());
  EXPECT_EQ(combatant_for(fx.world, "hero")->data["initiative"], 4.0);
  EXPECT_TRUE(combatant_for(fx.world, "orc")->data["initiative"].is_null());
}

TEST(CombatTool, HiddenCombatantRollsForTheGmOnly) {
  WorldFixture fx(combat_world());
  ASSERT_TRUE(combat(fx, gm_user, args_with_tokens("start", {"shade", "orc"})));
  // No tokens are named, so both combatants roll, as neither has an initiative yet. One call thus
  // covers a hidden and a visible combatant.
  ASSERT_TRUE(combat(fx, gm_user, R"({"action":"initiative","mode":"public"})"));
  for (const auto& [id, d] : fx.world.docs) {
    if (d.kind != DocKind::chat_message) continue;
    const bool shade = d.data["speaker"]["token"] == id16("shade");
    // The requested public mode holds for the orc, but the hidden shade's message is narrowed to
    // the GM so that its roll doesn't give it away.
    EXPECT_EQ(d.data["mode"], shade ? "gm" : "public");
  }
}

}  // namespace
}  // namespace kestu::server
