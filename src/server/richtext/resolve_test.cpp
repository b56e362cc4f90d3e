/*
 * Checks anchor slugs, link resolution and backlinks against small worlds built in memory. The
 * resolver tests go through a fixture with one journal, a target page below it and entries placed
 * as children and sibling, so that each fallback step has an entry it alone can reach. The
 * backlink test then compares what a player and the GM get for the same target.
 */
#include "server/richtext/resolve.hpp"

#include <gtest/gtest.h>

#include "server/richtext/backlinks.hpp"
#include "server/world/test_world.hpp"
#include "shared/ids.hpp"

namespace kestu::server {
namespace {

using testing::doc;
using testing::id16;

// The negative cases fix the limits: the anchor must already be in slug form, hr is not a heading
// although it has two letters, and a heading without its end tag does not count. In the last case
// the inner h2 does not end the h1, so the text of both is joined.
TEST(Resolve, HeadingSlugsAndAnchors) {
  EXPECT_EQ(heading_slug("Chapter 1: The Beginning"), "chapter-1-the-beginning");
  EXPECT_EQ(heading_slug("--Intro--"), "intro");
  EXPECT_EQ(heading_slug("Tom &amp; Jerry"), "tom-amp-jerry");
  EXPECT_EQ(heading_slug("\xE2\x84\xAA" "elvin"), "kelvin");  // the Kelvin sign lowers to k
  EXPECT_TRUE(has_heading_anchor("<h2 class=x>Chapter 1: The Beginning</h2>", "chapter-1-the-beginning"));
  EXPECT_TRUE(has_heading_anchor("<h3>The <em>Big</em> one<br> two</h3>", "the-big-one-two"));
  EXPECT_FALSE(has_heading_anchor("<h2>Rules</h2>", "Rules"));
  EXPECT_FALSE(has_heading_anchor("<hr>Rules</hr>", "rules"));
  EXPECT_FALSE(has_heading_anchor("<h2>Rules", "rules"));
  EXPECT_TRUE(has_heading_anchor("<h1>A <h2>b</h2> c</h1>", "a-b-c"));
}

// Both rooms have names that reduce to "hiddenroom", which leaves the sort value to decide between
// them. The zod entry can be reached by its flag, since its name does not match the anchor used.
struct ResolveWorld : ::testing::Test {
  testing::WorldFixture fixture{{
      doc("journal", DocKind::entry, R"({"name":"Journal","body":{"html":"<h2>Rules</h2>"}})"),
      doc("target", DocKind::entry, R"({"name":"Target","body":{"html":"<h2>Overview</h2>"}})", "journal"),
      doc("childA", DocKind::entry, R"({"name":"Hidden Room","sort":20})", "target"),
      doc("childB", DocKind::entry, R"({"name":"Hidden-Room!","sort":10})", "target"),
      doc("zod", DocKind::entry, R"({"name":"Other","flags":{"zod":{"slug":"book#secret-door#x"}}})", "target"),
      doc("sibling", DocKind::entry, R"({"name":"Cellar"})", "journal"),
      doc("scene", DocKind::scene, "{}"),
  }};

  // A fresh cache for each call keeps one expectation from relying on the headings another one
  // looked up.
  const Document* resolve(LinkTarget target, std::optional<std::string> anchor = std::nullopt) {
    HeadingCache cache;
    return resolve_link(fixture.world.docs, fixture.world.children, Link{{}, std::move(target), std::move(anchor), {}}, cache);
  }
};

TEST_F(ResolveWorld, Targets) {
  // The scene exists, but a link to an entry does not accept another kind of document.
  EXPECT_EQ(resolve(EntryRef{id16("scene")}), nullptr);
  EXPECT_EQ(resolve(EntryRef{id16("none")}), nullptr);
  EXPECT_EQ(resolve(PageRef{id16("journal"), id16("target")})->id, id16("target"));
  // The target exists, but under a different journal, and no entry has the stable id of that pair
  // either.
  EXPECT_EQ(resolve(PageRef{id16("other"), id16("target")}), nullptr);
  EXPECT_EQ(resolve(EntryRef{id16("target")}, "overview")->id, id16("target"));
  // Both children match; childB wins with sort 10 against 20.
  EXPECT_EQ(resolve(EntryRef{id16("target")}, "hiddenroom")->id, id16("childB"));
  EXPECT_EQ(resolve(EntryRef{id16("target")}, "secret-door")->id, id16("zod"));
  // No child of the target matches, so the search goes on to the children of its parent, the
  // journal.
  EXPECT_EQ(resolve(EntryRef{id16("target")}, "Cellar")->id, id16("sibling"));
  EXPECT_EQ(resolve(EntryRef{id16("target")}, "!!")->id, id16("target"));
  EXPECT_EQ(resolve(EntryRef{id16("target")}, "Overview")->id, id16("target"));  // no heading, no child: itself
}

TEST(Resolve, PagesStoredUnderTheirStableId) {
  // The text hashed here must be joined just as the resolver joins it, journal id, dot, page id;
  // otherwise the second lookup misses.
  std::string stable = shared::stable_id(id16("journal") + ".pg1");
  Document page = doc("x", DocKind::entry, R"({"name":"Page"})", "journal");
  // Replacing the id means that a lookup of "pg1" fails and the page can be found through the
  // stable id alone.
  page.id = stable;
  testing::WorldFixture fixture({doc("journal", DocKind::entry, "{}"), page});
  HeadingCache cache;
  const Document* found = resolve_link(fixture.world.docs, fixture.world.children,
                                       Link{{}, PageRef{id16("journal"), "pg1"}, {}, {}}, cache);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, stable);
}

// One source mentions the target twice in its text and once in each of two fields, and is expected
// once per way: "mention", "field:allies" and "field:enemies". The comparison is of vectors, so
// the order is checked too.
TEST(Backlinks, ListsVisibleSourcesOncePerWay) {
  const std::string target = id16("target");
  // The body is pasted into a JSON string, so quotes inside it must arrive already escaped for
  // JSON.
  auto html = [](std::string body) { return R"({"name":"S","body":{"html":")" + body + R"("}})"; };
  Document both = doc("both", DocKind::entry,
                      R"({"name":"B","body":{"html":"<i data-mention=\")" + target + R"(\"></i>@UUID[JournalEntry.)" + target +
                          R"(]"},"fields":{"enemies":")" + target + R"(","allies":[")" + target + R"("]}})");
  both.ownership.default_level = AccessLevel::observer;
  Document secret = doc("secret", DocKind::entry,
                        html("<div class=secret id=s1><i data-mention=\\\"" + target + "\\\"></i></div>"));
  secret.ownership.default_level = AccessLevel::observer;
  // Same text as the secret source, but with section s1 revealed to all, so the difference in the
  // player's answer comes from the reveal.
  Document revealed = secret;
  revealed.id = id16("revealed");
  revealed.data["reveals"] = json::Value{{"s1", "all"}};
  Document unseen = doc("unseen", DocKind::entry, html("@UUID[JournalEntry." + target + "]"));
  Document self = doc("target", DocKind::entry, html("@UUID[JournalEntry." + target + "]"));
  self.ownership.default_level = AccessLevel::observer;
  testing::WorldFixture fixture({both, secret, revealed, unseen, self, doc("scene", DocKind::scene, "{}")});

  auto answer = backlinks_for(fixture.world, testing::player_user, target);
  EXPECT_EQ(answer.entry, target);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& item : answer.links) got.emplace_back(item.source, item.via);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{id16("both"), "mention"},
                                                                   {id16("both"), "field:allies"},
                                                                   {id16("both"), "field:enemies"},
                                                                   {id16("revealed"), "mention"},
                                                                   {target, "mention"}}));
  // Seven is the player's five links plus one each from the secret and the unseen source.
  auto gm = backlinks_for(fixture.world, testing::gm_user, target);
  EXPECT_EQ(gm.links.size(), 7u);  // the secret and the unseen sources too
  EXPECT_TRUE(backlinks_for(fixture.world, testing::player_user, id16("scene")).links.empty());
  EXPECT_TRUE(backlinks_for(fixture.world, testing::player_user, "nothing").links.empty());
}

}  // namespace
}  // namespace kestu::server
