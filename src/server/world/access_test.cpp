/*
 * Checks the access rules with a table of documents judged against a small fixed world, then
 * checks that a staged view changes the answer as a batch goes on. The fixed world supplies the
 * parents, actors and combats that the judged documents refer to. Those documents are passed in
 * directly and are not stored, so many rows can reuse one stem.
 */
#include "server/world/access.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;

// Takes the document by value, so a row can adjust a fresh one inside the table's initialiser.
Document with(Document d, std::function<void(Document&)> change) {
  change(d);
  return d;
}

// Settings are judged by their type, which doc does not take as an argument.
Document typed_doc(std::string_view stem, DocKind kind, std::string_view type, std::string_view data) {
  Document d = doc(stem, kind, data);
  d.type = std::string(type);
  return d;
}

TEST(AccessLevel, RulesByKind) {
  const std::string me = player_user.id;
  const std::string you = other_player.id;
  DocumentMap docs;
  auto add = [&docs](Document d) { docs.insert_or_assign(d.id, std::move(d)); };
  // The default level makes this scene visible to the player without an entry of their own, so its
  // children show what a visible parent adds.
  add(with(doc("seen", DocKind::scene), [](Document& d) { d.ownership.default_level = AccessLevel::observer; }));
  // Left with its default ownership, this scene is at none for the player and hides whatever lies
  // on it, even a wall the player owns.
  add(doc("unseen", DocKind::scene));
  // Serves both as the target of linked tokens and as the parent of an item, which takes the owner
  // level from it.
  add(with(doc("myActor", DocKind::actor), [&](Document& d) { d.ownership = owned_by(me); }));
  // An item on purpose: a token linked to it gains nothing, so when hidden it stays at none.
  add(doc("notActor", DocKind::item));
  add(with(doc("journal", DocKind::journal), [&](Document& d) { d.ownership = owned_by(me); }));
  // A child entry with base none reaches observer through this one when inheritAccess is true, and
  // stays at none without it.
  add(with(doc("parentEntry", DocKind::entry), [](Document& d) { d.ownership.default_level = AccessLevel::observer; }));
  // The two combats differ only in unseen, so the same unseen combatant comes out as observer
  // under this one and none under the plain one.
  add(doc("combatBlank", DocKind::combat, R"({"unseen":"blank"})"));
  add(doc("combatPlain", DocKind::combat));

  struct Case {
    const char* name;
    Document document;
    AccessLevel expected;
    // Rows that leave the user out are judged as the ordinary player; the GM rows name theirs.
    const SessionUser* user = &player_user;
  };
  // The token is hidden as well as linked, so owner can only come from the actor: its own base is
  // none, which would hide it. On the unseen scene the same data gives none, since the parent is
  // tested before the link.
  const std::string link_mine = R"({"link":true,"actor":")" + id16("myActor") + R"(","hidden":true})";
  // Rows often come in pairs that differ in one fact, so a changed rule shows up at its boundary.
  // A combatant with seen false under the blank combat gives observer, and adding hidden gives
  // none. A playlist with a track in playback gives limited, an empty playback gives none. A blind
  // message gives none even to its author, which fixes the order of those two tests.
  const std::vector<Case> cases = {
      {"gm owns others' fog", doc("f", DocKind::fog, R"({"user":"x"})"), AccessLevel::owner, &gm_user},
      {"gm owns blind message", doc("m", DocKind::chat_message, R"({"blind":true})"), AccessLevel::owner, &assistant_user},
      {"gm owns hidden emitter", doc("e", DocKind::emitter, R"({"hidden":true})", "unseen"), AccessLevel::owner, &gm_user},
      {"entry cannot lower default", with(doc("j", DocKind::journal), [&](Document& d) { d.ownership.default_level = AccessLevel::observer; d.ownership.users[me] = AccessLevel::none; }), AccessLevel::observer},
      {"wall of unseen scene", with(doc("w", DocKind::wall, "{}", "unseen"), [&](Document& d) { d.ownership = owned_by(me); }), AccessLevel::none},
      {"wall of seen scene", doc("w", DocKind::wall, "{}", "seen"), AccessLevel::observer},
      {"owned wall of seen scene", with(doc("w", DocKind::light, "{}", "seen"), [&](Document& d) { d.ownership = owned_by(me); }), AccessLevel::owner},
      {"hidden emitter", with(doc("e", DocKind::emitter, R"({"hidden":true})", "seen"), [&](Document& d) { d.ownership = owned_by(me); }), AccessLevel::none},
      {"hidden token", doc("t", DocKind::token, R"({"hidden":true})", "seen"), AccessLevel::none},
      {"hidden token of my linked actor", doc("t", DocKind::token, link_mine, "seen"), AccessLevel::owner},
      {"unlinked token ignores actor", doc("t", DocKind::token, R"({"actor":")" + id16("myActor") + R"("})", "seen"), AccessLevel::observer},
      {"token links a non-actor", doc("t", DocKind::token, R"({"link":true,"actor":")" + id16("notActor") + R"(","hidden":true})", "seen"), AccessLevel::none},
      {"token on unseen scene", doc("t", DocKind::token, link_mine, "unseen"), AccessLevel::none},
      {"hidden area", doc("a", DocKind::area, R"({"hidden":true})", "seen"), AccessLevel::none},
      {"spotted hidden area", doc("a", DocKind::area, R"({"hidden":true,"trap":{"spotted_by":[")" + me + R"("]}})", "seen"), AccessLevel::observer},
      {"item of my actor", doc("i", DocKind::item, "{}", "myActor"), AccessLevel::owner},
      {"loose item", doc("i", DocKind::item), AccessLevel::none},
      {"blind message of my own", doc("m", DocKind::chat_message, R"({"blind":true,"author":")" + me + R"("})"), AccessLevel::none},
      {"my message", doc("m", DocKind::chat_message, R"({"author":")" + me + R"("})"), AccessLevel::owner},
      {"empty whisper", doc("m", DocKind::chat_message, R"({"whisper":[]})"), AccessLevel::observer},
      {"whisper to me", doc("m", DocKind::chat_message, R"({"whisper":[")" + me + R"("]})"), AccessLevel::observer},
      {"whisper to others", with(doc("m", DocKind::chat_message, R"({"whisper":[")" + you + R"("]})"), [&](Document& d) { d.ownership = owned_by(me); }), AccessLevel::none},
      {"combat", doc("c", DocKind::combat), AccessLevel::observer},
      {"unseen combatant", doc("k", DocKind::combatant, R"({"seen":false})", "combatPlain"), AccessLevel::none},
      {"unseen combatant blank", doc("k", DocKind::combatant, R"({"seen":false})", "combatBlank"), AccessLevel::observer},
      {"unseen hidden combatant blank", doc("k", DocKind::combatant, R"({"seen":false,"hidden":true})", "combatBlank"), AccessLevel::none},
      {"combatant seen missing", doc("k", DocKind::combatant, "{}", "combatPlain"), AccessLevel::observer},
      {"hidden combatant", doc("k", DocKind::combatant, R"({"hidden":true})", "combatPlain"), AccessLevel::none},
      {"combatant data not object", doc("k", DocKind::combatant, "[]", "combatPlain"), AccessLevel::observer},
      {"hotbar of mine", typed_doc("s", DocKind::setting, "hotbar", R"({"user":")" + me + R"("})"), AccessLevel::owner},
      {"hotbar of other", typed_doc("s", DocKind::setting, "hotbar", R"({"user":")" + you + R"("})"), AccessLevel::none},
      {"dice of other", typed_doc("s", DocKind::setting, "dice", R"({"user":")" + you + R"("})"), AccessLevel::observer},
      {"entity type owned", with(typed_doc("s", DocKind::setting, "entityType", "{}"), [&](Document& d) { d.ownership = owned_by(me); }), AccessLevel::observer},
      {"compendium owned", with(typed_doc("s", DocKind::setting, "compendium", "{}"), [&](Document& d) { d.ownership = owned_by(me); }), AccessLevel::observer},
      {"party clock", typed_doc("s", DocKind::setting, "partyClock", "{}"), AccessLevel::none},
      {"untyped setting", doc("s", DocKind::setting), AccessLevel::observer},
      {"my fog", doc("f", DocKind::fog, R"({"user":")" + me + R"("})"), AccessLevel::owner},
      {"page of my journal", doc("p", DocKind::page, "{}", "journal"), AccessLevel::owner},
      {"inheriting entry", doc("e", DocKind::entry, R"({"inheritAccess":true})", "parentEntry"), AccessLevel::observer},
      {"inheriting entry, parent gone", doc("e", DocKind::entry, R"({"inheritAccess":true})", "gone"), AccessLevel::none},
      {"entry not inheriting", doc("e", DocKind::entry, "{}", "parentEntry"), AccessLevel::none},
      {"owned playlist", with(doc("l", DocKind::playlist), [&](Document& d) { d.ownership = owned_by(me); }), AccessLevel::observer},
      {"playing playlist", doc("l", DocKind::playlist, R"({"playback":{"track":1}})"), AccessLevel::limited},
      {"stopped playlist", doc("l", DocKind::playlist, R"({"playback":{}})"), AccessLevel::none},
  };
  for (const Case& c : cases) {
    // The row's name is printed on failure, and EXPECT lets the remaining rows run, so one broken
    // rule does not mask another.
    EXPECT_EQ(access_level(docs, *c.user, c.document), c.expected) << c.name;
  }
}

// One view is used throughout, so each check sees the changes staged before it.
TEST(AccessLevel, StagedViewSeesTheBatch) {
  DocumentMap docs;
  Document seen = doc("scene", DocKind::scene);
  seen.ownership.default_level = AccessLevel::observer;
  // A copy goes into the map, so seen.id can still be used for the removal below.
  docs.emplace(seen.id, seen);
  // The wall is in neither the map nor the view; only its parent is looked up, and its level
  // follows the scene's.
  Document wall = doc("wall", DocKind::wall, "{}", "scene");

  StagedView view(docs);
  // With nothing staged, the view answers from the documents beneath it.
  EXPECT_EQ(staged_access_level(view, player_user, wall), AccessLevel::observer);
  // An absent document stages a removal: the view reports the scene as missing although the map
  // beneath still holds it.
  staged_put(view, seen.id, std::nullopt);
  // A wall without a parent has no visible scene, so its level falls from observer to none.
  EXPECT_EQ(staged_access_level(view, player_user, wall), AccessLevel::none);
  Document created = doc("fresh", DocKind::scene);
  created.ownership.default_level = AccessLevel::observer;
  // This scene exists in the view alone, so the token's observer level below can only come from
  // the staged document.
  staged_put(view, created.id, created);
  EXPECT_EQ(staged_access_level(view, player_user, doc("token", DocKind::token, "{}", "fresh")), AccessLevel::observer);
}

}  // namespace
}  // namespace kestu::server
