// Pairing a world subtree with its source on one small world: by reference, by name, the rest
// of the same import, translated ids, and parent cycles on either side taken once.
#include <gtest/gtest.h>

#include "server/sources/pairing.hpp"
#include "server/world/test_world.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {
namespace {

using testing::doc;
using testing::id16;
using testing::parse_json;

std::string mark(std::string_view source_stem, int at) {
  return R"("_stats":{"compendiumSource":"Adventure.keep.)" + id16(source_stem) + R"(","importedAt":)" +
         std::to_string(at) + "}";
}

Document typed(Document d, std::string type) {
  d.type = std::move(type);
  return d;
}

// The readable stem of a padded id.
std::string stem(std::string id) {
  while (!id.empty() && id.back() == '0') id.pop_back();
  return id;
}

std::string summary(const std::vector<SourcePair>& pairs) {
  std::string out;
  for (const SourcePair& pair : pairs) {
    if (!out.empty()) out += ' ';
    out += pair.current ? stem(*pair.current) : "-";
    out += ':';
    out += pair.source ? stem(pair.source->id) : "-";
  }
  return out;
}

std::vector<Document> world_documents() {
  return {
      doc("wScene", DocKind::scene, R"({"name":"Keep",)" + mark("sScene", 1) + "}"),
      doc("wTok1a", DocKind::token, R"({"name":"Guard",)" + mark("sTok1", 1) + "}", "wScene"),
      doc("wTok1b", DocKind::token, R"({"name":"Guard",)" + mark("sTok1", 1) + "}", "wScene"),
      doc("wTok2", DocKind::token, R"({"name":"Archer"})", "wScene"),
      doc("wHand", DocKind::token, R"({"name":"Other"})", "wScene"),
      typed(doc("wLight1", DocKind::light, "{}", "wScene"), "lamp"),
      typed(doc("wLight2", DocKind::light, "{}", "wScene"), "torch"),
      doc("wStale", DocKind::token, R"({"name":"Gone",)" + mark("sGone", 1) + "}", "wScene"),
      doc("wActor", DocKind::actor, R"({"name":"Guard",)" + mark("sActor", 1) + "}"),
      // A second import of the same adventure; its id sorts first.
      doc("aActor2", DocKind::actor, R"({"name":"Guard",)" + mark("sActor", 2) + "}"),
      doc("wOrphan", DocKind::actor, R"({)" + mark("sMissing", 1) + "}"),
      doc("wCycA", DocKind::entry, R"({)" + mark("sCycA", 1) + "}", "wCycB"),
      doc("wCycB", DocKind::entry, R"({)" + mark("sCycB", 1) + "}", "wCycA"),
      doc("wSelf", DocKind::entry, R"({)" + mark("sSelf", 1) + "}", "wSelf"),
  };
}

SourceDocuments source_documents() {
  const std::string actor = id16("sActor");
  SourceDocuments sources{"Keep 1.0.0", {}};
  sources.documents = {
      doc("sScene", DocKind::scene, R"({"name":"Keep"})"),
      doc("sTok1", DocKind::token,
          R"({"name":"Guard","actor":")" + actor + R"(","note":"x)" + actor + R"(","link":"@Actor[)" + actor + R"(]{Guard}"})",
          "sScene"),
      doc("sTok2", DocKind::token, R"({"name":"Archer"})", "sScene"),
      doc("sWall", DocKind::wall, "{}", "sScene"),
      typed(doc("sLight", DocKind::light, "{}", "sScene"), "torch"),
      doc("sDup", DocKind::token, R"({"name":"first"})", "sScene"),
      doc("sActor", DocKind::actor, R"({"name":"Guard"})"),
      doc("sDup", DocKind::item, R"({"name":"second"})", "sActor"),
      doc("sCycA", DocKind::entry, "{}", "sCycB"),
      doc("sCycB", DocKind::entry, "{}", "sCycA"),
      doc("sSelf", DocKind::entry, "{}", "sSelf"),
  };
  return sources;
}

struct Pairing : ::testing::Test {
  testing::WorldFixture fixture{world_documents()};
  SourceDocuments sources = source_documents();

  std::optional<std::vector<SourcePair>> pair(std::string_view root_stem) {
    const Document* root = find_doc(fixture.world, id16(root_stem));
    EXPECT_TRUE(root) << root_stem;
    auto ref = own_source_ref(root->data);
    EXPECT_TRUE(ref) << root_stem;
    return pair_with_source(fixture.world, *root, *ref, sources);
  }
};

TEST_F(Pairing, LinesUpEachSubtree) {
  struct Case {
    std::string root;
    std::optional<std::string> pairs;
  };
  const Case cases[] = {
      // The source no longer holds the key the root names.
      {"wOrphan", std::nullopt},
      // wTok1b is the later of two naming one key; wTok2 is paired by name, wHand (another
      // name) and wLight1 (another type) are not; sWall has no counterpart; wStale names a
      // key the source lost.
      {"wScene", "wScene:wScene wTok1b:wTok1b wTok2:wTok2 -:sWall wLight2:wLight2 wStale:-"},
      // Of two source documents with one id the later counts: the item under the actor.
      {"wActor", "wActor:wActor -:sDup"},
      {"aActor2", "aActor2:aActor2 -:sDup"},
      // Parent cycles, in the source and in the world, list each id once.
      {"wCycA", "wCycA:wCycA wCycB:wCycB"},
      {"wCycB", "wCycB:wCycB wCycA:wCycA"},
      {"wSelf", "wSelf:wSelf"},
  };
  for (const Case& c : cases) {
    auto pairs = pair(c.root);
    if (!c.pairs) {
      EXPECT_FALSE(pairs) << c.root;
      continue;
    }
    ASSERT_TRUE(pairs) << c.root;
    EXPECT_EQ(summary(*pairs), *c.pairs) << c.root;
  }
  EXPECT_FALSE(pair_with_source(fixture.world, *find_doc(fixture.world, id16("wScene")),
                                AdventureRef{"keep", id16("sScene")}, SourceDocuments{"Keep 1.0.0", {}}));
}

TEST_F(Pairing, TranslatesIdsOfTheSameImportAndCarriesBaselines) {
  ASSERT_TRUE(upsert_source_baseline(fixture.world.db, id16("wTok1b"), parse_json(R"({"name":"Guard"})")));
  ASSERT_TRUE(upsert_source_baseline(fixture.world.db, id16("wStale"), parse_json("1.0")));
  auto pairs = pair("wScene");
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 6u);
  const SourcePair& token = (*pairs)[1];
  const std::string actor = id16("sActor"), world_actor = id16("wActor");
  ASSERT_TRUE(token.source);
  EXPECT_EQ(token.source->parent, id16("wScene"));
  // The actor of the same import (importedAt 1), not of the second one; inside a longer run
  // of letters and digits the id stays.
  EXPECT_EQ(json::write(token.source->data),
            R"({"actor":")" + world_actor + R"(","link":"@Actor[)" + world_actor + R"(]{Guard}","name":"Guard","note":"x)" +
                actor + R"("})");
  ASSERT_TRUE(token.baseline);
  EXPECT_EQ(json::write(*token.baseline), R"({"name":"Guard"})");
  EXPECT_FALSE((*pairs)[0].baseline);
  const SourcePair& wall = (*pairs)[3];
  EXPECT_FALSE(wall.current);
  EXPECT_FALSE(wall.baseline);
  EXPECT_EQ(wall.source->parent, id16("wScene"));
  const SourcePair& stale = (*pairs)[5];
  ASSERT_TRUE(stale.baseline);
  EXPECT_EQ(json::write(*stale.baseline), "1.0");
}

TEST(ComparableData, LeavesOutBookkeepingAndKeepsNumberForms) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"name":"A","_stats":{"x":1},"folder":"f","sort":5})", R"({"name":"A"})", true},
      {R"({"body":{"html":"<p>","original":"x","format":1}})", R"({"body":{"html":"<p>"}})", true},
      {R"({"body":{"html":"<p>","original":"x"}})", R"({"body":{"html":"<b>"}})", false},
      {R"({"body":"text","original":"x"})", R"({"body":"text"})", false},
      {R"({"hp":1})", R"({"hp":1.0})", false},
      {R"({"hp":1.5})", R"({"hp":1.5})", true},
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"b":[1,2]})", R"({"b":[2,1]})", false},
      {R"({"inner":{"sort":1}})", R"({"inner":{}})", false},
      {"[1]", "[1]", true},
      {"null", "{}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::equal(comparable_data(parse_json(c.a)), comparable_data(parse_json(c.b))), c.equal)
        << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace kestu::server
