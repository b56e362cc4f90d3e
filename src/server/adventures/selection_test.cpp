// The adventure selection on one small world: which documents, why, in which order.
#include <gtest/gtest.h>

#include "server/adventures/selection.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using testing::doc;
using testing::id16;

// A small world: a folder with a scene, the scene's token and wall, an actor the token uses,
// a page entry with a parent journal entry, entity-type settings, excluded kinds.
std::vector<Document> small_world() {
  // Links inside the JSON are written as full ids, so each must equal its stem padded with zeros
  // to 16 characters, as in actorA0000000000.
  return {
      doc("folderA", DocKind::folder, R"({"name":"Maps"})"),
      doc("sceneA", DocKind::scene, R"({"name":"Keep","folder":"folderA000000000"})"),
      doc("sceneB", DocKind::scene, R"({"name":"Cave"})"),
      doc("tokenA", DocKind::token, R"({"name":"Guard","actor":"actorA0000000000","entry":"pageA00000000000"})", "sceneA"),
      doc("wallA", DocKind::wall, R"({})", "sceneA"),
      doc("actorA", DocKind::actor, R"({"label":"Guard actor"})"),
      doc("bookA", DocKind::entry, R"({"name":"Book"})"),
      doc("pageA", DocKind::entry, R"({"name":"Page","type":"npc0000000000000"})", "bookA"),
      doc("pageB", DocKind::entry, R"({"name":"Other page"})", "bookA"),
      [] {
        // For settings the selection reads the type from the Document itself, so it is set here
        // and not in the JSON. Entries such as pageA carry theirs in the data.
        Document d = doc("npc", DocKind::setting, R"({"name":"NPC type"})");
        d.type = "entityType";
        return d;
      }(),
      [] {
        Document d = doc("villain", DocKind::setting, R"({"name":"Villain","extends":"npc0000000000000"})");
        d.type = "entityType";
        return d;
      }(),
      [] {
        // A setting of another type, which must stay out even when it is named as a root.
        Document d = doc("other", DocKind::setting, R"({"name":"Other"})");
        d.type = "theme";
        return d;
      }(),
      doc("chatA", DocKind::chat_message, R"({"name":"hi"})", "sceneB"),
      doc("fogA", DocKind::fog, R"({})", "sceneB"),
  };
}

// The stem is padded to a full id when compared. An absent reason stands for a root and is written
// as "-" on both sides.
struct Expected {
  std::string stem;
  std::optional<std::string> reason;
};

TEST(AdventureSelection, ExplainsEachDocumentInOrder) {
  testing::WorldFixture fixture(small_world());
  struct Case {
    std::string label;
    std::vector<std::string> roots;
    std::vector<Expected> expected;
  };
  // With sceneA as root the walk meets sceneA, folderA, the token and wall, then actorA and pageA,
  // then bookA and both types, and pageB last. Sorting puts folderA first, then depth 0 (actorA,
  // bookA, npc, villain), depth 1 (sceneA in its folder, both pages in the book) and depth 2
  // (token and wall). Within one depth the walk order remains.
  const Case cases[] = {
      {"scene without folder: scene at depth 0, its children after; excluded kinds never",
       {id16("sceneB")},
       {{"sceneB", std::nullopt}}},
      {"scene with folder: the folder first, then by depth (scene 1, its children 2)",
       {id16("sceneA")},
       {{"folderA", "folder of Keep"},
        {"actorA", "used by Guard"},
        {"bookA", "holds Page"},
        {"npc", "type of Page"},
        {"villain", "type of Page"},
        {"sceneA", std::nullopt},
        {"pageA", "page of token Guard"},
        {"pageB", "in Book"},
        {"tokenA", "in Keep"},
        {"wallA", "in Keep"}}},
      {"root token: actor, page, then holds and in; never its scene",
       {id16("tokenA")},
       {{"tokenA", std::nullopt},
        {"actorA", "used by Guard"},
        {"bookA", "holds Page"},
        {"npc", "type of Page"},
        {"villain", "type of Page"},
        {"pageA", "page of token Guard"},
        {"pageB", "in Book"}}},
      {"root folder brings what is filed in it",
       {id16("folderA")},
       {{"folderA", std::nullopt},
        {"actorA", "used by Guard"},
        {"bookA", "holds Page"},
        {"npc", "type of Page"},
        {"villain", "type of Page"},
        {"sceneA", "in folder Maps"},
        {"pageA", "page of token Guard"},
        {"pageB", "in Book"},
        {"tokenA", "in Keep"},
        {"wallA", "in Keep"}}},
      {"excluded kinds, other settings, unknown and repeated roots pass silently",
       {id16("chatA"), id16("fogA"), id16("other"), id16("nothing"), id16("actorA"), id16("actorA")},
       {{"actorA", std::nullopt}}},
  };
  for (const Case& test : cases) {
    std::vector<ExplainedDoc> got = explain_dependencies(fixture.world, test.roots);
    std::vector<std::string> got_lines, want_lines;
    // Joins id and reason into one line, so a single comparison checks membership, order and
    // reasons together, and a failure prints both lists.
    for (const ExplainedDoc& item : got) got_lines.push_back(item.id + " " + item.reason.value_or("-"));
    for (const Expected& want : test.expected) want_lines.push_back(id16(want.stem) + " " + want.reason.value_or("-"));
    EXPECT_EQ(got_lines, want_lines) << test.label;
  }
}

TEST(AdventureSelection, DisplayNameFallsBackToLabelThenKind) {
  EXPECT_EQ(display_name(doc("a", DocKind::actor, R"({"name":"N","label":"L"})")), "N");
  // An empty name counts as no name, so the label is used.
  EXPECT_EQ(display_name(doc("a", DocKind::actor, R"({"name":"","label":"L"})")), "L");
  // A name that is a number is skipped as well, and without a label only the kind is left.
  EXPECT_EQ(display_name(doc("a", DocKind::roll_table, R"({"name":3})")), "roll_table");
}

// The original has a listed user, a version and a `reveals` member, so each thing the copy must
// lose is there to be lost.
TEST(AdventureSelection, CopiesDropUsersVersionAndReveals) {
  Document original = doc("actorA", DocKind::actor, R"({"name":"A","reveals":{"x":1},"hp":3})");
  original.ownership = testing::owned_by(id16("player"), AccessLevel::observer);
  original.version = 7;
  testing::WorldFixture fixture({original});
  std::optional<Document> copy = export_copy(fixture.world, original.id);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->ownership.users.empty());
  // The default level survives although the list of users is emptied.
  EXPECT_EQ(copy->ownership.default_level, AccessLevel::observer);
  EXPECT_EQ(copy->version, 0u);
  EXPECT_EQ(json::write(copy->data), R"({"hp":3,"name":"A"})");
  EXPECT_FALSE(export_copy(fixture.world, id16("missing")));
}

TEST(AdventureSelection, FindsAssetReferences) {
  // Both are 64 digits long; the second ends in a numeral, so letters and numerals are both
  // covered.
  const std::string a(64, 'a'), b = std::string(63, 'b') + "1";
  std::string upper = a;
  // One upper-case digit is enough to disqualify the whole hash.
  upper[10] = 'A';
  struct Case {
    std::string data;
    AssetHashes want;
  };
  // The fourth text has an extra f, making 65 digits, so nothing is found. In the fifth the first
  // hash is only part of a member name, so just the one inside the list counts. The last repeats
  // the prefix, and the hash after the second one must still be found.
  const Case cases[] = {
      {R"({"img":"asset:)" + a + R"(.png"})", {a}},
      {R"({"html":"<img src=\"/assets/)" + a + R"(.webp\"> and asset:)" + b + R"(.jpg"})", {a, b}},
      {R"({"img":"asset:)" + upper + R"(.png"})", {}},
      {R"({"img":"asset:)" + a + R"(f.png"})", {}},
      {R"({"list":["x assets/)" + b + R"("],"asset:)" + a + R"(":1})", {b}},
      {R"({"img":"asset:asset:)" + a + R"("})", {a}},
  };
  for (const Case& test : cases) {
    AssetHashes got;
    collect_asset_refs(testing::parse_json(test.data), got);
    EXPECT_EQ(got, test.want) << test.data;
  }
}

TEST(AdventureSelection, SystemRequirement) {
  EXPECT_EQ(system_requirement("1.4.2"), "^1.4.2");
  EXPECT_EQ(system_requirement("2.1.0"), "^2.1.0");
  // The upper limit is the major version plus one, so 0.9.0-rc.1 stops below 1 and 2.0.0-beta.1
  // below 3.
  EXPECT_EQ(system_requirement("0.9.0-rc.1"), ">=0.9.0-rc.1, <1");
  EXPECT_EQ(system_requirement("2.0.0-beta.1"), ">=2.0.0-beta.1, <3");
  // All three numbers are required, and a leading v is not accepted; both texts give no
  // requirement.
  EXPECT_EQ(system_requirement("1.4"), std::nullopt);
  EXPECT_EQ(system_requirement("v1.4.2"), std::nullopt);
}

}  // namespace
}  // namespace kestu::server
