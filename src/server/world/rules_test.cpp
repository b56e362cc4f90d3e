/*
 * Sends batches of create, delete, move and update operations through a world fixture and checks
 * what comes back: a kept batch, or the exact refusal text. The rules are exercised only through
 * the fixture's apply, so a case covers the step together with the batch handling around it. The
 * large table asks who may do what, and gives each row a freshly built world, so rows can be added
 * or reordered freely. The smaller tests after it look at what a batch leaves behind: stored
 * versions, the server's time, the computed next turn and the inverse operations filed in the
 * acting user's history.
 */
#include "server/world/rules.hpp"

#include <gtest/gtest.h>

#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;

// Takes the document by value and hands the changed copy back, so calls can be nested around doc
// and owned. Only the default level is set; access given to single users stays as it was. The
// scene and the roll table use it with observer so that players can see them without owning them.
Document shared(Document d, AccessLevel default_level) {
  d.ownership.default_level = default_level;
  return d;
}

// Sets the document's own type field, not a member of its data. It tells the system, hotbar and
// partyClock settings apart, and chat macros from script ones. The row "player macro to script"
// goes the other way and patches a data member called type, which must be refused too.
Document typed(Document d, std::string_view type) {
  d.type = std::string(type);
  return d;
}

// One world for the whole permission table: a scene players see, one they do not, and a
// few documents of each kind owned by the player, by another player or by nobody.
std::vector<Document> base_world() {
  // Shared by combat and turnCombat, which name their scene inside their data instead of having it
  // as parent. A token can join only when it stands in the combat's scene: pcToken does, while
  // farToken belongs to the same player but sits in otherScene, so adding it is refused.
  const std::string scene_id = S("scene");
  // The bags form a chain under a character in review: reviewActor, bagItem, bagItem2, bagItem3,
  // bagItem4. The rows expect the approval lock to hold for bagItem3, three levels below the
  // actor, and no longer for bagItem4, so inserting or removing a link shifts that boundary. The
  // entries form a second chain, pcEntry, pcSubEntry, pcDeepEntry, used for cycles and for deletes
  // that take descendants along. The system setting must hold core.playerCharacters as true, or
  // every row in which a player creates a character would get the same refusal.
  return {
      shared(doc("scene", DocKind::scene), AccessLevel::observer),
      doc("hiddenScene", DocKind::scene),
      doc("otherScene", DocKind::scene),
      typed(doc("settings", DocKind::setting, R"({"values":{"core.playerCharacters":true}})"), "system"),
      owned(doc("pcActor", DocKind::actor, R"({"name":"Pc"})"), player_user),
      owned(doc("reviewActor", DocKind::actor, R"({"name":"Rv","flags":{"kestu":{"creation":"review"}}})"), player_user),
      owned(doc("reviewItem", DocKind::item, R"({"name":"Sword"})", "reviewActor"), player_user),
      owned(doc("bagItem", DocKind::item, "{}", "reviewActor"), player_user),
      owned(doc("bagItem2", DocKind::item, "{}", "bagItem"), player_user),
      owned(doc("bagItem3", DocKind::item, "{}", "bagItem2"), player_user),
      owned(doc("bagItem4", DocKind::item, "{}", "bagItem3"), player_user),
      owned(doc("otherActor", DocKind::actor), other_player),
      owned(doc("pcToken", DocKind::token, "{}", "scene"), player_user),
      owned(doc("farToken", DocKind::token, "{}", "otherScene"), player_user),
      doc("combat", DocKind::combat, R"({"scene":")" + scene_id + R"("})"),
      doc("turnCombat", DocKind::combat, R"({"scene":")" + scene_id + R"(","current":")" + S("pcCombatant") +
                                             R"(","round":1,"turn":0})"),
      doc("pcCombatant", DocKind::combatant, R"({"token":")" + S("pcToken") + R"(","initiative":20,"name":"P"})",
          "turnCombat"),
      doc("foeCombatant", DocKind::combatant, R"({"initiative":10,"name":"F"})", "turnCombat"),
      doc("lonelyCombat", DocKind::combat, R"({"current":")" + S("lonelyCombatant") + R"("})"),
      owned(doc("lonelyCombatant", DocKind::combatant, R"({"defeated":true})", "lonelyCombat"), player_user),
      owned(doc("pcEntry", DocKind::entry, R"({"name":"Mine"})"), player_user),
      owned(doc("pcSubEntry", DocKind::entry, "{}", "pcEntry"), player_user),
      owned(doc("pcDeepEntry", DocKind::entry, "{}", "pcSubEntry"), player_user),
      owned(doc("mixedEntry", DocKind::entry), player_user),
      owned(doc("foreignChild", DocKind::entry, "{}", "mixedEntry"), other_player),
      owned(doc("otherEntry", DocKind::entry), other_player),
      owned(typed(doc("clock", DocKind::setting, R"({"name":"Doom","segments":4,"filled":1})"), "partyClock"),
            player_user),
      owned(typed(doc("hotbar", DocKind::setting, R"({"user":")" + player_user.id + R"("})"), "hotbar"), player_user),
      owned(doc("fog", DocKind::fog, R"({"user":")" + player_user.id + R"("})", "scene"), player_user),
      owned(doc("area", DocKind::area, R"({"hidden":false})", "scene"), player_user),
      doc("door", DocKind::wall, R"({"door":"door","door_state":"closed"})", "scene"),
      doc("lockedDoor", DocKind::wall, R"({"door":"door","door_state":"locked"})", "scene"),
      doc("secretDoor", DocKind::wall, R"({"door":"secret"})", "scene"),
      shared(doc("table", DocKind::roll_table, R"({"results":[{"text":"a"},{"text":"b","drawn":false}]})"),
             AccessLevel::observer),
      owned(typed(doc("chatMacro", DocKind::macro, R"({"author":")" + player_user.id + R"("})"), "chat"), player_user),
      owned(doc("message", DocKind::chat_message,
                R"({"author":")" + player_user.id + R"(","text":"hi","roll":{"total":3},"created":5})"),
            player_user),
  };
}

// One row of the permission table. The members are filled by position, so their order is part of
// how the rows are written.
struct Case {
  const char* name;
  // Borrowed, not owned: it must point at a user that outlives the table, as the shared test users
  // do.
  const SessionUser* user;
  // Applied as one batch, in order. Rows such as "delete twice" depend on the second operation
  // seeing what the first one staged.
  std::vector<Op> ops;
  std::string refusal;  // empty: the batch is kept
  // Stands last and has a default so that rows can leave it out. Only "trusted chat roll" sets it,
  // to let a player's message carry a roll that is refused without it.
  bool trusted = false;
};

// Builds chat message or macro data whose author is the player. The extra text is pasted in before
// the closing brace as it is, so it must begin with a comma: passing ,"roll":null yields an object
// with the members author and roll, and passing nothing yields author alone.
std::string mine(std::string_view extra = "") {
  return std::string(R"({"author":")") + player_user.id + "\"" + std::string(extra) + "}";
}

// A batch ends at its first refusal, so a row proves its rule only if the batch passes the checks
// that come earlier. That is why "player script macro" is authored and owned by the player: its
// type is then the one thing left to refuse. When a check is added or moved, a row may start to
// answer with another text although its own rule still works. The two-step delete rows show that
// removing pcEntry also takes pcDeepEntry away, so naming it again in the same batch finds
// nothing.
TEST(PermissionMatrix, RolesKindsAndOperations) {
  const std::string player_id = player_user.id;
  // Serves as data for hotbars and fog that belong to the player. Such a document may be created
  // by a player only when this member names that same player.
  const std::string user_field = R"({"user":")" + player_id + R"("})";
  // The same shape naming another player. It is used as create data, to make a personal document
  // for somebody else, and as an update patch, to hand an existing one over. Players are refused
  // both.
  const std::string other_field = R"({"user":")" + other_player.id + R"("})";
  // Several update rows come in pairs around an exemption for documents a player doesn't own. A
  // closed door opens when door_state is the whole patch, but one more member brings back the
  // ownership refusal. The roll table accepts a change of drawn on "b", while the patch that also
  // turns "b" into "c" is refused. The clock starts at 1 of 4 segments: 4 is kept, and 5, -1, 2.5
  // and null are refused. A waiting character may go from review back to building, but its player
  // can neither drop the flag nor start the builder on a finished actor.
  const std::vector<Case> cases = {
      // Create: structural checks come before the role.
      {"observer bad id", &observer_user, {create(Document{"bad", DocKind::scene, {}, {}, json::Value::object(), {}, 0})}, "invalid id bad"},
      {"observer", &observer_user, {create(doc("new", DocKind::scene))}, "observers cannot create documents"},
      {"existing id", &gm_user, {create(doc("scene", DocKind::scene))}, S("scene") + " already exists"},
      {"data not object", &gm_user, {create(doc("new", DocKind::scene, "[]"))}, "document data must be an object"},
      {"token needs scene", &gm_user, {create(doc("new", DocKind::token))}, "token must belong to a scene"},
      {"parent missing", &gm_user, {create(doc("new", DocKind::wall, "{}", "nowhere"))}, "parent " + S("nowhere") + " not found"},
      {"page under scene", &gm_user, {create(doc("new", DocKind::page, "{}", "scene"))}, "page must belong to a journal"},
      {"combatant under scene", &gm_user, {create(doc("new", DocKind::combatant, "{}", "scene"))}, "combatant must belong to a combat"},
      {"item under scene", &gm_user, {create(doc("new", DocKind::item, "{}", "scene"))}, "items can only be embedded in actors"},
      {"effect under scene", &gm_user, {create(doc("new", DocKind::effect, "{}", "scene"))}, "effects belong to actors or items"},
      {"entry under scene", &gm_user, {create(doc("new", DocKind::entry, "{}", "scene"))}, "entries can only belong to entries"},
      {"scene with parent", &gm_user, {create(doc("new", DocKind::scene, "{}", "scene"))}, "scene documents cannot have a parent"},
      {"gm hidden trap", &gm_user, {create(shared(doc("new", DocKind::area, R"({"hidden":true,"trap":{"dc":10}})", "scene"), AccessLevel::owner))}, ""},
      {"assistant shares", &assistant_user, {create(shared(doc("new", DocKind::journal), AccessLevel::observer))}, ""},
      {"player scene", &player_user, {create(doc("new", DocKind::scene))}, "players cannot create scene documents"},
      {"player wall", &player_user, {create(doc("new", DocKind::wall, "{}", "scene"))}, "players cannot create wall documents"},
      {"player journal", &player_user, {create(owned(doc("new", DocKind::journal), player_user))}, "players cannot create journal documents"},
      {"player area", &player_user, {create(owned(doc("new", DocKind::area, R"({"hidden":false})", "scene"), player_user))}, ""},
      {"player area hidden", &player_user, {create(owned(doc("new", DocKind::area, R"({"hidden":true})", "scene"), player_user))}, "only the GM can make hidden areas and traps"},
      {"player area trap", &player_user, {create(owned(doc("new", DocKind::area, R"({"trap":{}})", "scene"), player_user))}, "only the GM can make hidden areas and traps"},
      {"player area shared owner", &player_user, {create([] { auto d = owned(doc("new", DocKind::area, "{}", "scene"), player_user); d.ownership.users[other_player.id] = AccessLevel::observer; return d; }())}, "a new area must be owned by you alone"},
      {"player area unseen scene", &player_user, {create(owned(doc("new", DocKind::area, "{}", "hiddenScene"), player_user))}, "cannot add an area to a scene you cannot see"},
      {"player area shared", &player_user, {create(owned(doc("new", DocKind::area, "{}", "scene"), player_user, AccessLevel::observer))}, "only the GM can share new documents"},
      {"player character", &player_user, {create(owned(doc("new", DocKind::actor, R"({"flags":{"kestu":{"creation":"building"}}})"), player_user))}, ""},
      {"player character not builder", &player_user, {create(owned(doc("new", DocKind::actor, R"({"flags":{"kestu":{"creation":"review"}}})"), player_user))}, "a new character starts in the character builder"},
      {"player character no flag", &player_user, {create(owned(doc("new", DocKind::actor), player_user))}, "a new character starts in the character builder"},
      {"player character shared", &player_user, {create(doc("new", DocKind::actor, R"({"flags":{"kestu":{"creation":"building"}}})"))}, "a new character must be owned by you alone"},
      {"player item", &player_user, {create(owned(doc("new", DocKind::item, "{}", "pcActor"), player_user))}, ""},
      {"player item loose", &player_user, {create(owned(doc("new", DocKind::item), player_user))}, "players cannot create item documents"},
      {"player item others actor", &player_user, {create(owned(doc("new", DocKind::item, "{}", "otherActor"), player_user))}, "you can only add items to actors you own"},
      {"player item waiting actor", &player_user, {create(owned(doc("new", DocKind::item, "{}", "reviewActor"), player_user))}, "this character is waiting for the GM's approval"},
      {"player effect others actor", &player_user, {create(owned(doc("new", DocKind::effect, "{}", "otherActor"), player_user))}, "you can only add effects to actors and items you own"},
      {"player chat", &player_user, {create(owned(doc("new", DocKind::chat_message, mine()), player_user))}, ""},
      {"player chat roll", &player_user, {create(owned(doc("new", DocKind::chat_message, mine(R"(,"roll":null)")), player_user))}, "dice must be rolled by the server"},
      {"trusted chat roll", &player_user, {create(owned(doc("new", DocKind::chat_message, mine(R"(,"roll":{})")), player_user))}, "", true},
      {"gm chat roll", &gm_user, {create(doc("new", DocKind::chat_message, R"({"roll":{}})"))}, ""},
      {"player chat as other", &player_user, {create(doc("new", DocKind::chat_message, R"({"author":"someone"})"))}, "players cannot create chat_message documents"},
      {"player combatant", &player_user, {create(doc("new", DocKind::combatant, R"({"token":")" + S("pcToken") + R"("})", "combat"))}, ""},
      {"player combatant far token", &player_user, {create(doc("new", DocKind::combatant, R"({"token":")" + S("farToken") + R"("})", "combat"))}, "you can only add your own tokens to combat"},
      {"player hotbar", &player_user, {create(owned(typed(doc("new", DocKind::setting, user_field), "hotbar"), player_user))}, ""},
      {"player hotbar for other", &player_user, {create(owned(typed(doc("new", DocKind::setting, other_field), "hotbar"), player_user))}, "players cannot create setting documents"},
      {"player fog", &player_user, {create(owned(doc("new", DocKind::fog, user_field, "scene"), player_user))}, ""},
      {"player fog unseen scene", &player_user, {create(owned(doc("new", DocKind::fog, user_field, "hiddenScene"), player_user))}, "cannot record fog for a scene you cannot see"},
      {"player fog for other", &player_user, {create(owned(doc("new", DocKind::fog, other_field, "scene"), player_user))}, "players cannot create fog documents"},
      {"player entry", &player_user, {create(owned(doc("new", DocKind::entry, R"({"revealWhenSeen":false})", "pcEntry"), player_user))}, ""},
      {"player entry shared", &player_user, {create(owned(doc("new", DocKind::entry), player_user, AccessLevel::observer))}, "only the GM can share new documents"},
      {"player entry two users", &player_user, {create([] { auto d = owned(doc("new", DocKind::entry), player_user); d.ownership.users[other_player.id] = AccessLevel::observer; return d; }())}, "a new entry must be owned by you alone"},
      {"player entry reveal", &player_user, {create(owned(doc("new", DocKind::entry, R"({"revealWhenSeen":true})"), player_user))}, "only the GM can mark an entry to be revealed when seen"},
      {"player entry under other", &player_user, {create(owned(doc("new", DocKind::entry, "{}", "otherEntry"), player_user))}, "you can only put entries under entries you own"},
      {"player chat macro", &player_user, {create(owned(typed(doc("new", DocKind::macro, mine()), "chat"), player_user))}, ""},
      {"player script macro", &player_user, {create(owned(typed(doc("new", DocKind::macro, mine()), "script"), player_user))}, "only the GM can create script macros"},
      {"player macro of other", &player_user, {create(owned(typed(doc("new", DocKind::macro, R"({"author":"x"})"), "chat"), player_user))}, "a new macro must be authored and owned by you"},
      // Delete.
      {"delete missing", &gm_user, {remove("missing")}, S("missing") + " not found"},
      {"delete twice", &gm_user, {remove("scene"), remove("scene")}, S("scene") + " not found"},
      {"delete descendant twice", &gm_user, {remove("pcEntry"), remove("pcDeepEntry")}, S("pcDeepEntry") + " not found"},
      {"player delete not owned", &player_user, {remove("otherEntry")}, "you do not own this entry"},
      {"player delete wall", &player_user, {remove("door")}, "you do not own this wall"},
      {"player delete clock", &player_user, {remove("clock")}, "only the GM can remove a clock"},
      {"player delete waiting", &player_user, {remove("reviewActor")}, "this character is waiting for the GM's approval"},
      {"player delete held item", &player_user, {remove("bagItem3")}, "this character is waiting for the GM's approval"},
      {"player delete deep item", &player_user, {remove("bagItem4")}, ""},
      {"player delete mixed entry", &player_user, {remove("mixedEntry")}, "this entry holds entries you don't own"},
      {"gm delete mixed entry", &gm_user, {remove("mixedEntry")}, ""},
      {"player delete own entries", &player_user, {remove("pcEntry")}, ""},
      // Move.
      {"move token", &gm_user, {move("pcToken", "otherScene")}, "token documents cannot move"},
      {"player move not owned", &player_user, {move("otherEntry", std::nullopt)}, "you do not own this entry"},
      {"move under itself", &player_user, {move("pcEntry", "pcDeepEntry")}, "an entry cannot go under itself"},
      {"move under other", &player_user, {move("pcSubEntry", "otherEntry")}, "you can only put entries under entries you own"},
      {"move to top", &player_user, {move("pcSubEntry", std::nullopt)}, ""},
      // Update: ownership and the player exemptions.
      {"update missing", &gm_user, {update("missing", "{}")}, S("missing") + " not found"},
      {"update after delete", &gm_user, {remove("pcEntry"), update("pcEntry", "{}")}, S("pcEntry") + " not found"},
      {"player update not owned", &player_user, {update("otherEntry", R"({"a":1})")}, "you do not own this entry"},
      {"player opens door", &player_user, {update("door", R"({"door_state":"open"})")}, ""},
      {"player door with more", &player_user, {update("door", R"({"door_state":"open","x":1})")}, "you do not own this wall"},
      {"player locked door", &player_user, {update("lockedDoor", R"({"door_state":"open"})")}, "you do not own this wall"},
      {"player secret door", &player_user, {update("secretDoor", R"({"door_state":"open"})")}, "you do not own this wall"},
      {"observer door", &observer_user, {update("door", R"({"door_state":"open"})")}, "you do not own this wall"},
      {"player draws", &player_user, {update("table", R"({"results":[{"text":"a"},{"text":"b","drawn":true}]})")}, ""},
      {"player undraws", &player_user, {update("table", R"({"results":[{"text":"a","drawn":false},{"text":"c"}]})")}, "you do not own this roll_table"},
      {"player spends actions", &player_user, {update("pcCombatant", R"({"actionsUsed":2})")}, ""},
      {"player edits combatant", &player_user, {update("pcCombatant", R"({"initiative":30})")}, "you do not own this combatant"},
      {"player ends turn", &player_user, {update("turnCombat", R"({"turn":5})")}, ""},
      {"player ends nobody's turn", &player_user, {update("lonelyCombat", R"({"turn":1})")}, "no one is fighting"},
      {"player not current", &other_player, {update("turnCombat", R"({"turn":5})")}, "you do not own this combat"},
      {"player ownership", &player_user, {[] { auto op = update("pcEntry", "{}"); op.ownership = owned_by(player_user.id); return Op{op}; }()}, "only the GM can change ownership"},
      {"null patch", &gm_user, {update("pcEntry", "null")}, "document data must be an object"},
      // Update: kind rules.
      {"player inherit", &player_user, {update("pcEntry", R"({"inheritAccess":true})")}, "only the GM can change whether an entry inherits access"},
      {"player reveal", &player_user, {update("pcEntry", R"({"revealWhenSeen":true})")}, "only the GM can mark an entry to be revealed when seen"},
      {"player hides area", &player_user, {update("area", R"({"hidden":true})")}, "only the GM can hide an area or change a trap"},
      {"player fog owner", &player_user, {update("fog", other_field)}, "only the GM can change whose fog this is"},
      {"player hotbar owner", &player_user, {update("hotbar", other_field)}, "only the GM can change whose setting this is"},
      {"player ticks clock", &player_user, {update("clock", R"({"filled":4})")}, ""},
      {"player overfills clock", &player_user, {update("clock", R"({"filled":5})")}, "a clock fills from 0 to its segments"},
      {"player clock negative", &player_user, {update("clock", R"({"filled":-1})")}, "a clock fills from 0 to its segments"},
      {"player clock fraction", &player_user, {update("clock", R"({"filled":2.5})")}, "a clock fills from 0 to its segments"},
      {"player clock emptied", &player_user, {update("clock", R"({"filled":null})")}, "a clock fills from 0 to its segments"},
      {"player renames clock", &player_user, {update("clock", R"({"name":"Hope"})")}, "only the GM can change a clock other than ticking it"},
      {"player edits waiting", &player_user, {update("reviewActor", R"({"name":"X"})")}, "this character is waiting for the GM's approval"},
      {"player withdraws", &player_user, {update("reviewActor", R"({"flags":{"kestu":{"creation":"building"}}})")}, ""},
      {"player drops flag", &player_user, {update("reviewActor", R"({"flags":{"kestu":{"creation":null}}})")}, "only the GM can approve a character"},
      {"player starts builder", &player_user, {update("pcActor", R"({"flags":{"kestu":{"creation":"building"}}})")}, "only the GM can approve a character"},
      {"player edits waiting item", &player_user, {update("reviewItem", R"({"name":"Axe"})")}, "this character is waiting for the GM's approval"},
      {"player edits third-level item", &player_user, {update("bagItem3", R"({"name":"Axe"})")}, "this character is waiting for the GM's approval"},
      {"player edits fourth-level item", &player_user, {update("bagItem4", R"({"name":"Axe"})")}, ""},
      {"player macro author", &player_user, {update("chatMacro", R"({"author":"x"})")}, "only the GM can change a macro's author"},
      {"player macro to script", &player_user, {update("chatMacro", R"({"type":"script"})")}, "only the GM can edit script macros"},
      {"player chat text", &player_user, {update("message", R"({"text":"edited"})")}, ""},
      {"player chat roll", &player_user, {update("message", R"({"roll":{"total":20}})")}, "dice must be rolled by the server"},
      {"player chat author", &player_user, {update("message", R"({"author":"x"})")}, "only the GM can change who wrote a message or when"},
      {"player chat created", &player_user, {update("message", R"({"created":1})")}, "only the GM can change who wrote a message or when"},
      {"gm chat roll", &gm_user, {update("message", R"({"roll":{"total":20}})")}, ""},
  };

  for (const Case& c : cases) {
    // A new world for each row is needed because many rows create a document under the same id,
    // "new". In a shared world the first kept one would make the later ones answer that it already
    // exists.
    WorldFixture fx(base_world());
    // Read before the batch runs, as the value a refused batch has to leave untouched.
    const std::uint64_t seq_before = fx.world.seq;
    auto result = fx.apply(*c.user, c.ops, Origin::submit, c.trusted);
    if (c.refusal.empty()) {
      // A result that holds a value has no error to read, so the message asks for the error text
      // only when there is one.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error());
    } else {
      // ASSERT rather than EXPECT, because error() must not be read from a result that succeeded.
      // The price is that a batch wrongly kept ends the whole table here, while a wrong text below
      // lets the remaining rows run.
      ASSERT_FALSE(result.has_value()) << c.name;
      // Compares the full text, so rewording a refusal in the rules means changing its rows here
      // as well.
      EXPECT_EQ(result.error(), c.refusal) << c.name;
      // The world's sequence number must not move for a refused batch, even when its earlier
      // operations had already been staged, as in "delete twice".
      EXPECT_EQ(fx.world.seq, seq_before) << c.name;
    }
  }
}

// A world without the setting must behave like one where it is false: players get no characters
// unless it is switched on.
TEST(CreateRules, PlayerCharactersNeedTheWorldSetting) {
  for (std::string_view setting : {"", R"({"values":{"core.playerCharacters":false}})"}) {
    std::vector<Document> docs;
    // The empty text means that no settings document exists at all; the other round has one that
    // holds false.
    if (!setting.empty()) docs.push_back(typed(doc("settings", DocKind::setting, setting), "system"));
    // One fixture can serve both inner rounds, since a refused batch stores nothing and the id
    // "new" stays free.
    WorldFixture fx(docs);
    // With the setting on, an actor the player doesn't own alone is refused for its ownership.
    // Here both forms must give the same answer, which shows that the setting is checked before
    // the ownership.
    for (bool alone : {true, false}) {
      Document actor = doc("new", DocKind::actor, R"({"flags":{"kestu":{"creation":"building"}}})");
      if (alone) actor = owned(actor, player_user);
      auto result = fx.apply(player_user, {create(actor)});
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "the GM hasn't let players create characters in this world");
    }
  }
}

// The sender's own values for version and creation time must not survive. The message arrives with
// version 7 and created 1, and has to be stored with version 1 and the server's clock.
TEST(CreateRules, ChatMessagesGetTheServersTime) {
  WorldFixture fx;
  auto message = owned(doc("msg", DocKind::chat_message, mine(R"(,"created":1)")), player_user);
  message.version = 7;
  ASSERT_TRUE(fx.apply(player_user, {create(message)}));
  const Document& stored = fx.world.docs.at(S("msg"));
  EXPECT_EQ(stored.version, 1u);
  // Checked with ASSERT first, so that the next line reads a number of the expected kind.
  ASSERT_TRUE(stored.data["created"].is_number_unsigned());
  // A lower bound instead of an exact time, as the clock moves between runs. It is high enough to
  // rule out the 1 that was sent, and also a clock counted in seconds, whose present values have
  // only ten digits.
  EXPECT_GT(stored.data["created"].get<std::uint64_t>(), 1'600'000'000'000u);
}

// Whether an id is taken must be judged by the staged view, not by the world before the batch.
TEST(CreateRules, IdsFreedAndTakenWithinOneBatch) {
  WorldFixture fx({doc("scene", DocKind::scene)});
  // The scene is still among the world's documents while the batch runs, yet its id is free again
  // once the first step has staged the removal.
  EXPECT_TRUE(fx.apply(gm_user, {remove("scene"), create(doc("scene", DocKind::scene))}));
  // Here the world holds no "twice" at all, so the refusal can come only from the first create of
  // this same batch. The whole batch falls with it.
  auto again = fx.apply(gm_user, {create(doc("twice", DocKind::scene)), create(doc("twice", DocKind::scene))});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), S("twice") + " already exists");
}

// The parent lookup follows the staged view in both directions: a parent created earlier in the
// batch counts, and one removed earlier no longer does. Both batches run as the GM, which keeps
// the players' limits on scenes, tokens and walls out of the result.
TEST(CreateRules, StagedParentsCountWithinTheBatch) {
  WorldFixture fx;
  // The world starts empty, so the token's scene exists only as the result of the step before it.
  // Swapping the two creates would leave the token without a parent.
  EXPECT_TRUE(fx.apply(gm_user, {create(shared(doc("s", DocKind::scene), AccessLevel::observer)),
                                 create(doc("t", DocKind::token, "{}", "s"))}));
  WorldFixture player_fx({shared(doc("s", DocKind::scene), AccessLevel::observer)});
  // The scene is in the world when the batch begins, and a lookup there would still find it; the
  // removal staged just before has to win.
  auto refused = player_fx.apply(gm_user, {remove("s"), create(doc("w", DocKind::wall, "{}", "s"))});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "parent " + S("s") + " not found");
}

// A player whose combatant is current may end the turn, but the patch serves only as the request.
// The numbers sent, turn 5 and round 9, are dropped, and the server works out the next turn from
// the combatants.
TEST(UpdateRules, EndingTheTurnStoresTheServersNextTurn) {
  WorldFixture fx(base_world());
  ASSERT_TRUE(fx.apply(player_user, {update("turnCombat", R"({"turn":5,"round":9})")}));
  const json::Value& data = fx.world.docs.at(S("turnCombat")).data;
  // The player's combatant has initiative 20 and was at turn 0, so the foe with 10 follows at turn
  // 1, still in round 1. The init member is new and holds the foe's initiative, written as 10.0.
  // Because the data is compared as text, the sorted order of the members and the number format
  // matter too.
  EXPECT_EQ(json::write(data), R"({"current":")" + S("foeCombatant") + R"(","init":10.0,"round":1,"scene":")" +
                                   S("scene") + R"(","turn":1})");
}

// Two steps on one entry in a single batch. Both must count in its version, and the history must
// be able to take them back.
TEST(UpdateRules, MoveAndUpdateRaiseTheVersion) {
  WorldFixture fx(base_world());
  ASSERT_TRUE(fx.apply(player_user, {update("pcSubEntry", R"({"a":1})"), move("pcSubEntry", std::nullopt)}));
  const Document& entry = fx.world.docs.at(S("pcSubEntry"));
  EXPECT_EQ(entry.version, 3u);
  EXPECT_FALSE(entry.parent.has_value());
  // History is kept per user id, and the newest batch is at the back of that user's undo list.
  const UndoEntry& undo = fx.world.history.at(player_user.id).undo.back();
  // The move ran last but its inverse comes first, because undoing has to run backwards through
  // the steps. std::get throws if another kind of operation stands there, which fails the test.
  const auto& inverse_move = std::get<MoveOp>(undo.ops[0]);
  // The move put the entry at the top level, so its inverse has to name the parent it had before.
  EXPECT_EQ(inverse_move.parent, std::optional<std::string>(S("pcEntry")));
  // Equals the version the entry has after the whole batch, the state in which an undo will find
  // it.
  EXPECT_EQ(inverse_move.base_version, 3u);
}

// The table shows a player being refused an ownership change; this is the GM's side of it,
// including what is needed to take it back.
TEST(UpdateRules, GmOwnershipChangeIsUndoneWithTheOldOwnership) {
  WorldFixture fx(base_world());
  // The patch is empty, so the new ownership is the only thing this operation changes.
  UpdateOp op = update("pcEntry", "{}");
  op.ownership = Ownership{};
  ASSERT_TRUE(fx.apply(gm_user, {op}));
  EXPECT_TRUE(fx.world.docs.at(S("pcEntry")).ownership.users.empty());
  // Filed under the GM who made the change, not under the player who owned the entry.
  const auto& inverse = std::get<UpdateOp>(fx.world.history.at(gm_user.id).undo.back().ops[0]);
  // Has to stop the test when the ownership is absent, since the next line dereferences it.
  ASSERT_TRUE(inverse.ownership.has_value());
  // The inverse carries the complete former ownership, so an undo gives the player the entry back.
  EXPECT_EQ(*inverse.ownership, owned_by(player_user.id));
}

}  // namespace
}  // namespace kestu::server
