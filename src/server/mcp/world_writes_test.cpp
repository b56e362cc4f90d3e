// The writing world tools: entries, documents and images, on a real world database.

#include <gtest/gtest.h>

#include "server/live/undo_redo.hpp"
#include "server/mcp/world_tools.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;

// Runs the writing cores on a world of its own: the framework builds a new fixture for each test,
// so ids and sort values do not carry over from one test to the next. The helpers parse the
// arguments from JSON text and pass one fixed batch id, which is enough where no undo is tested.
struct Writes : ::testing::Test {
  WorldFixture fixture;

  // The default id suits a call that is expected to fail or a single entry; a test that creates
  // several in one world must give each its own.
  ToolOutcome create_entry(const SessionUser& user, std::string_view args, std::string id = id16("new")) {
    return create_entry_in(fixture.world, user, "mcp:key:batch", std::move(id), parse_json(args));
  }
  ToolOutcome update_entry(const SessionUser& user, std::string_view args) {
    return update_entry_in(fixture.world, user, "mcp:key:batch", parse_json(args));
  }
  // Dereferences without a check, so the document must exist. Where it may be gone, the tests
  // compare find_doc with nullptr instead.
  const Document& stored(std::string_view id) { return *find_doc(fixture.world, id); }
  // Writes as the GM, whoever the test acts as afterwards. A failed ASSERT leaves only this
  // helper, not the test that called it, so the test goes on without the document.
  void add(Document d) { ASSERT_TRUE(fixture.apply(gm_user, {CreateOp{std::move(d)}})); }
};

// Empty or unusable arguments are treated as absent: the empty type becomes "note", the empty text
// makes no body, and the fields given as an array are dropped.
TEST_F(Writes, CreateEntryBuildsItsData) {
  auto made = create_entry(gm_user, R"({"name":"Mill","type":"","text":"","fields":[1]})", id16("mill"));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, parse_json(R"({"id":"mill000000000000","name":"Mill"})"));
  EXPECT_EQ(stored(id16("mill")).data, parse_json(R"({"name":"Mill","sort":1000.0,"type":"note"})"));
  EXPECT_TRUE(stored(id16("mill")).ownership.users.empty());
  // JSON equality takes 1000 and 1000.0 as the same, so the comparison above would miss a sort
  // stored as an integer.
  EXPECT_EQ(stored(id16("mill")).data["sort"].type(), json::Value::value_t::number_float);

  // Needs the Mill created above: "[[mill]]" finds it by name, ignoring case, and the sort follows
  // it, 1000 + 1000 = 2000.
  auto with_text = create_entry(gm_user, R"({"name":"Keep","type":"location","text":"Near [[mill]].","fields":{"ruler":"x"},"img":"asset:a.png"})",
                                id16("keep"));
  ASSERT_TRUE(with_text) << with_text.error().message;
  const json::Value& data = stored(id16("keep")).data;
  EXPECT_EQ(data["type"], "location");
  EXPECT_EQ(data["fields"], parse_json(R"({"ruler":"x"})"));
  EXPECT_EQ(data["img"], "asset:a.png");
  EXPECT_EQ(data["body"]["format"], "html");
  EXPECT_NE(data["body"]["html"].get<std::string>().find("data-mention=\"mill000000000000\""), std::string::npos);
  EXPECT_EQ(data["sort"], 2000.0);

  // The name is the one argument that cannot be left out; the type given here does not make up for
  // it.
  EXPECT_EQ(create_entry(gm_user, R"({"type":"note"})").error().message, "name is required");
}

// A new entry goes 1000 after the highest sort among the children of the same parent, with 0 as
// the least starting point.
TEST_F(Writes, SortFollowsEverySibling) {
  add(doc("parent", DocKind::entry, R"({"name":"P","type":"note"})"));
  add(doc("kida", DocKind::entry, R"({"name":"A","type":"note","sort":500})", "parent"));
  add(doc("kidb", DocKind::entry, R"({"name":"B","type":"note","sort":2500.5})", "parent"));
  add(doc("negative", DocKind::entry, R"({"name":"N","type":"note","sort":-5})", "kida"));
  ASSERT_TRUE(create_entry(gm_user, R"({"name":"C","parent":"parent0000000000"})", id16("kidc")));
  // The highest sibling is B with 2500.5, not the last one added or the number of children, so
  // 2500.5 + 1000 = 3500.5. The entry with -5 lies under A and does not count here.
  EXPECT_EQ(stored(id16("kidc")).data["sort"], 3500.5);
  ASSERT_TRUE(create_entry(gm_user, R"({"name":"D","parent":"kida000000000000"})", id16("kidd")));
  // The one sibling has -5, which is below 0, so the result is 0 + 1000 and not 995.
  EXPECT_EQ(stored(id16("kidd")).data["sort"], 1000.0);
  // Top level: the parent entry has no sort, so 0 + 1000.
  ASSERT_TRUE(create_entry(gm_user, R"({"name":"Top"})", id16("top")));
  EXPECT_EQ(stored(id16("top")).data["sort"], 1000.0);
}

TEST_F(Writes, PlayersOwnTheirEntriesAndLinkOnlyToWhatTheySee) {
  // Added without any ownership, so the player cannot see it, though the GM who adds it can.
  Document hidden = doc("hidden", DocKind::entry, R"({"name":"Secret Place","type":"note"})");
  add(hidden);
  Document open = doc("open", DocKind::entry, R"({"name":"Old Mill","type":"note"})");
  open.ownership = visible_to_all;
  add(open);
  // Tries a visible name in other case, a hidden name, and a hidden document's id with a label.
  // Links by name go through what the player can see; links by id do not.
  auto made = create_entry(player_user,
                           R"({"name":"Diary","text":"[[old MILL]] [[Secret Place]] [[hidden0000000000|by id]] [[open0000000000000]]"})",
                           id16("diary"));
  ASSERT_TRUE(made) << made.error().message;
  const Document& diary = stored(id16("diary"));
  // The player becomes the owner without asking for it in the arguments, unlike the GM's entries
  // above, which list no users.
  EXPECT_EQ(diary.ownership, owned_by(player_user.id));
  const std::string html = diary.data["body"]["html"].get<std::string>();
  EXPECT_NE(html.find("data-mention=\"open000000000000\""), std::string::npos) << html;
  // A name the player cannot see is no link; an id that looks like one still links, as typed.
  EXPECT_EQ(html.find("data-label=\"Secret Place\""), std::string::npos) << html;
  EXPECT_NE(html.find("data-mention=\"hidden0000000000\""), std::string::npos) << html;

  // Checks the name list itself as well: the hidden entry must not be in it, or its name would
  // resolve to its id in a player's text.
  LinkNamePairs targets = entry_link_targets(fixture.world, player_user);
  for (const auto& [name, id] : targets) EXPECT_NE(id, hidden.id);
}

// Covers which arguments count as a change and which one wins when several are given. The steps
// build on each other, since the version and the body carry over from one call to the next.
TEST_F(Writes, UpdateEntryChoosesOneWay) {
  add(doc("plain", DocKind::entry, R"({"name":"Plain","type":"note","fields":{"a":1,"b":2}})"));
  add(doc("actor", DocKind::actor, R"({"name":"Hero"})"));
  EXPECT_EQ(update_entry(gm_user, R"({"name":"x"})").error().message, "id is required");
  // The actor exists but is no entry, and is refused just like an id that is not there.
  EXPECT_EQ(update_entry(gm_user, R"({"id":"actor00000000000","name":"x"})").error().message, "no such entry");
  EXPECT_EQ(update_entry(gm_user, R"({"id":"nosuch0000000000","name":"x"})").error().message, "no such entry");
  // Fields that are not an object are ignored, which leaves this call with nothing to do.
  EXPECT_EQ(update_entry(gm_user, R"({"id":"plain00000000000","fields":[1]})").error().message, "nothing to change");

  // An empty object is still a change: the update is written and the version goes from 1 to 2,
  // although no field differs.
  ASSERT_TRUE(update_entry(gm_user, R"({"id":"plain00000000000","fields":{}})"));
  EXPECT_EQ(stored(id16("plain")).version, 2u);
  // Fields are merged, not replaced: a null removes its key, and "b", which is not mentioned,
  // stays.
  ASSERT_TRUE(update_entry(gm_user, R"({"id":"plain00000000000","fields":{"a":null}})"));
  EXPECT_EQ(stored(id16("plain")).data["fields"], parse_json(R"({"b":2})"));

  // Appending to an entry that has no body creates one; the second call then adds its paragraph
  // after the first.
  ASSERT_TRUE(update_entry(gm_user, R"({"id":"plain00000000000","append":"first"})"));
  EXPECT_EQ(stored(id16("plain")).data["body"]["html"], "<p>first</p>\n");
  ASSERT_TRUE(update_entry(gm_user, R"({"id":"plain00000000000","append":"second"})"));
  EXPECT_EQ(stored(id16("plain")).data["body"]["html"], "<p>first</p>\n<p>second</p>\n");
  // Text replaces the body and wins over append, so "ignored" appears nowhere. The name is changed
  // in the same call.
  ASSERT_TRUE(update_entry(gm_user, R"({"id":"plain00000000000","text":"only","append":"ignored","name":"Renamed"})"));
  EXPECT_EQ(stored(id16("plain")).data["body"]["html"], "<p>only</p>\n");
  EXPECT_EQ(stored(id16("plain")).data["name"], "Renamed");
}

TEST_F(Writes, CreateDocumentChecksInOrder) {
  struct Case {
    std::string args;
    std::string failure;
  };
  const std::string kinds_text =
      "create_document makes actors, items, roll tables, folders, macros and playlists (create_entry makes wiki entries)";
  // The checks run in order: kind present, kind known, kind allowed here, then the name. The scene
  // has no name either, yet the refusal is about its kind. An empty name counts as missing.
  for (const Case& c : std::vector<Case>{{R"({"name":"x"})", "kind is required"},
                                         {R"({"kind":"Actor","name":"x"})", "unknown kind Actor"},
                                         {R"({"kind":"entry","name":"x"})", kinds_text},
                                         {R"({"kind":"scene"})", kinds_text},
                                         {R"({"kind":"actor","name":""})", "name is required"}})
    EXPECT_EQ(document_to_create(gm_user, parse_json(c.args)).error().message, c.failure) << c.args;

  // The name argument overrides the one inside data, so "Other" is lost while "hp" is kept. An
  // empty type leaves the type unset.
  auto actor = document_to_create(gm_user, parse_json(R"({"kind":"actor","name":"Ogre","type":"","data":{"name":"Other","hp":3}})"));
  ASSERT_TRUE(actor);
  EXPECT_EQ(actor->type, std::nullopt);
  EXPECT_EQ(actor->data, parse_json(R"({"hp":3,"name":"Ogre"})"));
  EXPECT_TRUE(actor->ownership.users.empty());
  // Data that is not an object is dropped, leaving just the name. The player owns what they create
  // here too.
  auto listed = document_to_create(player_user, parse_json(R"({"kind":"folder","name":"F","data":[1]})"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->data, parse_json(R"({"name":"F"})"));
  EXPECT_EQ(listed->ownership, owned_by(player_user.id));
  // The id was drawn by document_to_create, so it has to be copied before the document is moved
  // into the next call.
  const std::string id = actor->id;
  auto made = create_document_in(fixture.world, gm_user, "mcp:k:b", std::move(*actor));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, (json::Value{{"id", id}, {"name", "Ogre"}}));

  // With an empty data patch only the ownership changes: the version still goes up, and the data
  // must come out as it was.
  DocumentUpdate ownership_only{id, json::Value::object(), visible_to_all};
  ASSERT_TRUE(update_document_in(fixture.world, gm_user, "mcp:k:b", ownership_only));
  EXPECT_EQ(stored(id).version, 2u);
  EXPECT_EQ(stored(id).data, parse_json(R"({"hp":3,"name":"Ogre"})"));
  EXPECT_EQ(update_document_in(fixture.world, gm_user, "b", DocumentUpdate{id16("nosuch"), {}, {}}).error().message,
            "no such document");
  EXPECT_EQ(delete_document_in(fixture.world, gm_user, "b", id16("nosuch")).error().message, "no such document");
  // The deletion comes last, as the steps above need the document.
  EXPECT_TRUE(delete_document_in(fixture.world, gm_user, "b", id));
  EXPECT_EQ(find_doc(fixture.world, id), nullptr);
}

TEST_F(Writes, SetImagePatchesByKindAndAs) {
  add(doc("entry", DocKind::entry, R"({"name":"E","type":"note"})"));
  add(doc("scene", DocKind::scene, R"({"name":"S"})"));
  add(doc("actor", DocKind::actor, R"({"name":"A"})"));
  // References have the form that asset_reference_of builds. No such asset is stored: set_image_in
  // gets the finished reference and does not look the asset up.
  const std::string png = "asset:" + std::string(64, 'a') + ".png";
  const std::string glb = "asset:" + std::string(64, 'b') + ".glb";
  auto set = [&](const SessionUser& user, std::string_view stem, std::string_view ref, std::string_view as,
                 bool model) { return set_image_in(fixture.world, user, "mcp:k:b", id16(stem), ref, as, model); };

  // The document is looked for first, then whether its kind takes the given use. The use is
  // matched exactly, so "Image" is refused where "image" works. An actor does take a model, so
  // there the refusal is about the png itself.
  EXPECT_EQ(set(gm_user, "nosuch", png, "image", false).error().message, "no such document");
  EXPECT_EQ(set(gm_user, "scene", png, "image", false).error().message, "a scene can't take an asset as image");
  EXPECT_EQ(set(gm_user, "entry", png, "model", false).error().message, "a entry can't take an asset as model");
  EXPECT_EQ(set(gm_user, "entry", png, "Image", false).error().message, "a entry can't take an asset as Image");
  EXPECT_EQ(set(gm_user, "actor", png, "model", false).error().message, "a model must be a .glb asset");

  // Setting an image on an entry touches no tokens, and the answer says so with a 0.
  EXPECT_EQ(*set(gm_user, "entry", png, "image", false), parse_json(R"({"tokens_updated":0,"updated":"entry00000000000"})"));
  EXPECT_EQ(stored(id16("entry")).data["img"], png);
  // A model asset may serve as plain image as well. It then goes to "img" alone and must not start
  // a prototype token.
  ASSERT_TRUE(set(gm_user, "actor", glb, "image", true));
  EXPECT_EQ(stored(id16("actor")).data["img"], glb);
  EXPECT_FALSE(stored(id16("actor")).data.contains("prototypeToken"));
  ASSERT_TRUE(set(gm_user, "actor", glb, "model", true));
  // The actor had no model, so the new one is written whole, with neutral placing: no offset, no
  // rotation, scale 1.
  EXPECT_EQ(stored(id16("actor")).data["prototypeToken"]["model"],
            (json::Value{{"offset", 0}, {"rotation", 0}, {"scale", 1}, {"src", glb}}));
}

// set_image as token changes the actor and its tokens in one batch, so one undo brings all of
// them back; a deleted document comes back with one undo too.
TEST_F(Writes, SetImageAsTokenAndDeleteDocumentUndoInOneStep) {
  add(doc("scene", DocKind::scene, R"({"name":"S"})"));
  // The width has nothing to do with the image; it is there to show that the patch keeps the rest
  // of the prototype token.
  add(doc("actor", DocKind::actor, R"({"name":"A","prototypeToken":{"texture":{"src":"old.png"},"width":2}})"));
  // Belongs to the actor through its "actor" field, so it must follow the change. The next token
  // names another actor and must stay as it is.
  add(doc("mine", DocKind::token, R"({"name":"A","actor":"actor00000000000","img":"old.png","framed":true})", "scene"));
  add(doc("theirs", DocKind::token, R"({"name":"B","actor":"other00000000000","img":"b.png"})", "scene"));
  // These are copies: stored() returns a reference to the world's own document, which would not
  // keep the state from before the change.
  const json::Value actor_before = stored(id16("actor")).data;
  const json::Value mine_before = stored(id16("mine")).data;
  const json::Value theirs_before = stored(id16("theirs")).data;
  const std::string png = "asset:" + std::string(64, 'a') + ".png";

  // This batch id differs from the one used for the deletion below, so the two changes stay
  // separate steps for undo.
  auto set = set_image_in(fixture.world, gm_user, "mcp:k:set", id16("actor"), png, "token", false);
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(*set, parse_json(R"({"tokens_updated":1,"updated":"actor00000000000"})"));
  EXPECT_EQ(stored(id16("actor")).data["prototypeToken"],
            parse_json(R"({"texture":{"src":")" + png + R"("},"width":2})"));
  EXPECT_EQ(stored(id16("mine")).data["img"], png);
  // The frame was on before; setting the token image switches it off along with replacing the
  // picture.
  EXPECT_EQ(stored(id16("mine")).data["framed"], false);
  EXPECT_EQ(stored(id16("theirs")).data, theirs_before);

  // Undone by the same user who made the change. The single call must restore both the actor and
  // its token, including the frame.
  auto undone = undo_redo(fixture.world, gm_user, true);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(stored(id16("actor")).data, actor_before);
  EXPECT_EQ(stored(id16("mine")).data, mine_before);
  EXPECT_EQ(stored(id16("theirs")).data, theirs_before);

  auto deleted = delete_document_in(fixture.world, gm_user, "mcp:k:delete", id16("actor"));
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(find_doc(fixture.world, id16("actor")), nullptr);
  undone = undo_redo(fixture.world, gm_user, true);
  ASSERT_TRUE(undone) << undone.error();
  // Has to stop the test if the actor is missing, since stored() on the next line would
  // dereference a null pointer.
  ASSERT_NE(find_doc(fixture.world, id16("actor")), nullptr);
  EXPECT_EQ(stored(id16("actor")).data, actor_before);
  // Asks the database and not just the world in memory: the restored actor must be there as one
  // row, neither absent nor doubled.
  EXPECT_EQ(fixture.count("SELECT count(*) FROM documents WHERE id = 'actor00000000000'"), 1);
}

}  // namespace
}  // namespace kestu::server
