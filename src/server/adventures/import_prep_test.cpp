// Preparing an adventure's documents for the running world: new ids, rewritten links, kind
// folders and the source mark.
#include <gtest/gtest.h>

#include "server/adventures/import_prep.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using testing::doc;
using testing::id16;

// A run of the old id is replaced only where neither neighbour is an ASCII letter or digit; the
// start and end of the string count as free sides. Each text is placed both in a direct member and
// inside an array, so the walk must also reach nested strings.
TEST(AdventureImportPreparation, RewritesIdsOnlyAsWholeWords) {
  const std::string old_id = id16("scene"), new_id = id16("NEW");
  const IdMap ids{{old_id, new_id}};
  // 24 + 16 + 24 characters make 64, so the id sits in the middle of one unbroken word. Its
  // neighbours are the letters a and b, which is why it must survive there.
  const std::string hash = std::string(24, 'a') + old_id + std::string(24, 'b');
  struct Case {
    std::string label, in, out;
  };
  // The multibyte case puts UTF-8 bytes beside the id; they are not ASCII letters or digits, so
  // the id is still replaced. In the doubled case one space serves as the boundary of both runs,
  // so the first replacement must not use it up.
  const Case cases[] = {
      {"data-mention attribute", R"(<a data-mention=")" + old_id + R"(">x</a>)", R"(<a data-mention=")" + new_id + R"(">x</a>)"},
      {"alone", old_id, new_id},
      {"between full stops", "Scene." + old_id + ".Token", "Scene." + new_id + ".Token"},
      {"glued to letters before", "x" + old_id, "x" + old_id},
      {"glued to a digit after", old_id + "7", old_id + "7"},
      {"inside a 64-digit hash", "asset:" + hash + ".png", "asset:" + hash + ".png"},
      {"multibyte text around", "é«" + old_id + "»ü", "é«" + new_id + "»ü"},
      {"twice in a row", old_id + " " + old_id, new_id + " " + new_id},
      {"short text", "abc", "abc"},
  };
  for (const Case& test : cases) {
    json::Value value = json::Value::object();
    value["text"] = test.in;
    value["list"] = json::Value::array({test.in});
    value[old_id] = 1;  // member names stay
    walk_json_strings(value, ids);
    EXPECT_EQ(value["text"].get<std::string>(), test.out) << test.label;
    EXPECT_EQ(value["list"][0].get<std::string>(), test.out) << test.label;
    EXPECT_TRUE(value.contains(old_id)) << test.label;
  }
}

struct Prepared {
  std::vector<Document> docs;
  std::vector<std::string> made;
};

// Counts ids up from new0, padded with zeros to 16 characters, so a case gives the same ids on
// each run. A case must need ten ids at most, because new1 and new10 pad to the same text.
Prepared prepare(const std::vector<Document>& adventure, std::uint64_t at = 5000) {
  Prepared out;
  int counter = 0;
  out.docs = prepare_adventure_import("keep", "The Keep", adventure, at, [&] {
    out.made.push_back(id16("new" + std::to_string(counter++)));
    return out.made.back();
  });
  return out;
}

// Looks a result up by the id it had in the adventure, since its own id is new. Kind folders have
// no `_stats` and so match nothing; null means that no document carries the mark.
const Document* by_source(const std::vector<Document>& docs, std::string_view old_id) {
  for (const Document& d : docs)
    if (d.data.is_object() && d.data.contains("_stats") && d.data["_stats"].is_object() &&
        d.data["_stats"].value("compendiumSource", "") == adventure_source("keep", old_id))
      return &d;
  return nullptr;
}

// Covers links that resolve inside the adventure (sceneA's folder, tokenA's parent) and links that
// lead out of it (sceneB's folder, tokenB's parent), plus sceneC, which names no folder.
TEST(AdventureImportPreparation, MapsParentsFoldersAndMarks) {
  const std::vector<Document> adventure = {
      doc("folderA", DocKind::folder, R"({"name":"Maps"})"),
      doc("sceneA", DocKind::scene, R"({"name":"Keep","folder":"folderA000000000"})"),
      doc("sceneB", DocKind::scene, R"({"name":"Cave","folder":"outsideFolder000"})"),
      doc("sceneC", DocKind::scene, R"({"name":"Hall","_stats":"broken"})"),
      doc("tokenA", DocKind::token, R"({"name":"Guard","_stats":{"kept":true}})", "sceneA"),
      doc("tokenB", DocKind::token, R"({"name":"Lost"})", "outsideScene"),
      doc("actorA", DocKind::actor, R"({"name":"Guard","html":"<p data-mention=\"sceneA0000000000\">x</p>"})"),
  };
  Prepared out = prepare(adventure);
  // Seven documents plus one folder for actors and one for scenes, in order of folder type.
  ASSERT_EQ(out.docs.size(), 9u);
  EXPECT_EQ(out.docs[0].kind, DocKind::folder);
  EXPECT_EQ(json::write(out.docs[0].data), R"({"name":"The Keep","sort":0,"sorting":"a","type":"Actor"})");
  EXPECT_EQ(out.docs[1].data["type"], "Scene");
  EXPECT_FALSE(out.docs[0].parent);

  const Document* scene_a = by_source(out.docs, id16("sceneA"));
  const Document* scene_b = by_source(out.docs, id16("sceneB"));
  const Document* scene_c = by_source(out.docs, id16("sceneC"));
  const Document* token_a = by_source(out.docs, id16("tokenA"));
  const Document* token_b = by_source(out.docs, id16("tokenB"));
  const Document* actor_a = by_source(out.docs, id16("actorA"));
  const Document* folder_a = by_source(out.docs, id16("folderA"));
  // Stops the test here if a lookup failed, because the lines below dereference all seven
  // pointers.
  ASSERT_TRUE(scene_a && scene_b && scene_c && token_a && token_b && actor_a && folder_a);
  // The exported folder is kept under its new id; the outside one is dropped for the kind folder.
  EXPECT_EQ(scene_a->data["folder"], folder_a->id);
  EXPECT_EQ(scene_b->data["folder"], out.docs[1].id);
  EXPECT_EQ(scene_c->data["folder"], out.docs[1].id);
  EXPECT_EQ(actor_a->data["folder"], out.docs[0].id);
  EXPECT_EQ(token_a->parent, scene_a->id);
  // A parent outside the adventure has no entry among the new ids, so the token keeps the old one.
  EXPECT_EQ(token_b->parent, id16("outsideScene"));
  // Only top-level documents are filed; a token with a parent gets no folder member.
  EXPECT_FALSE(token_a->data.contains("folder"));
  EXPECT_EQ(actor_a->data["html"], "<p data-mention=\"" + scene_a->id + "\">x</p>");
  // The mark: a non-object _stats replaced, other members of an object kept.
  EXPECT_EQ(json::write(scene_c->data["_stats"]), R"({"compendiumSource":"Adventure.keep.sceneC0000000000","importedAt":5000})");
  EXPECT_EQ(token_a->data["_stats"]["kept"], true);
  EXPECT_EQ(token_a->data["_stats"]["importedAt"], 5000);
  // Every document got a fresh id.
  for (const Document& d : out.docs) EXPECT_TRUE(d.id.starts_with("new")) << d.id;
}

// The scene already lies in an exported folder, and neither a folder nor a wall asks for a kind
// folder, so three documents go in and three come out.
TEST(AdventureImportPreparation, NoKindFolderWhenNoneIsNeeded) {
  const std::vector<Document> adventure = {
      doc("folderA", DocKind::folder, R"({"name":"Maps"})"),
      doc("sceneA", DocKind::scene, R"({"folder":"folderA000000000"})"),
      doc("wallA", DocKind::wall, R"({})"),
  };
  EXPECT_EQ(prepare(adventure).docs.size(), adventure.size());
}

TEST(AdventureImportPreparation, FindsTheLatestImport) {
  auto marked = [](std::string stem, std::string stats) {
    return doc(stem, DocKind::actor, R"({"_stats":)" + stats + "}");
  };
  testing::WorldFixture none({marked("a", R"({"compendiumSource":"Adventure.keeper.x"})")});
  // The prefix ends in a full stop, so a mark of the pack "keeper" does not count for "keep".
  EXPECT_EQ(find_adventure_import(none.world, "keep"), std::nullopt);
  testing::WorldFixture zero({marked("a", R"({"compendiumSource":"Adventure.keep.x"})"),
                              marked("b", R"({"compendiumSource":"Adventure.keep.y","importedAt":-4})")});
  // Marks exist, but one has no time and the other a negative one. The answer is then 0, which
  // callers can tell apart from no import at all.
  EXPECT_EQ(find_adventure_import(zero.world, "keep"), 0u);
  testing::WorldFixture latest({marked("a", R"({"compendiumSource":"Adventure.keep.x","importedAt":7000})"),
                                marked("b", R"({"compendiumSource":"Adventure.keep.y","importedAt":9000})"),
                                marked("c", R"({"compendiumSource":"Adventure.keeper.y","importedAt":99000})")});
  // 9000 beats 7000, while the larger 99000 belongs to the other pack and is passed over.
  EXPECT_EQ(find_adventure_import(latest.world, "keep"), 9000u);
}

}  // namespace
}  // namespace kestu::server
