/*
 * Checks link reading from the smallest piece up: one reference, a run of text, a piece of HTML,
 * the index for single documents, and last a world that changes through batches. The index tests
 * record a document, change or remove it under the same id, and then look at both the forward and
 * the reverse maps. Several end by expecting whole maps to be empty, which also catches keys left
 * behind with an empty set.
 */
#include "server/world/link_index.hpp"

#include <gtest/gtest.h>

#include "server/world/test_world.hpp"
#include "shared/ids.hpp"

namespace kestu::server {
namespace {

using testing::doc;
using testing::id16;

TEST(LinkText, ParseReferenceTable) {
  struct Case {
    std::string_view word;
    std::string_view content;
    std::optional<ParsedReference> expected;
  };
  // The rows fix the edges of the syntax: the word is case-sensitive, so "uuid" gives nothing;
  // blanks around the content are dropped and the target ends at the next blank; ".B" means the
  // same as ".JournalEntryPage.B"; and a bare "#" equals having no anchor.
  const Case cases[] = {
      {"UUID", "JournalEntry.A", ParsedReference{EntryRef{"A"}, {}}},
      {"JournalEntry", "A", ParsedReference{EntryRef{"A"}, {}}},
      {"Embed", "JournalEntry.A", ParsedReference{EntryRef{"A"}, {}}},
      {"UUID", "JournalEntry.A.JournalEntryPage.B", ParsedReference{PageRef{"A", "B"}, {}}},
      {"JournalEntry", "A.JournalEntryPage.B", ParsedReference{PageRef{"A", "B"}, {}}},
      {"UUID", ".JournalEntryPage.B", ParsedReference{RelativeRef{"B"}, {}}},
      {"UUID", ".B", ParsedReference{RelativeRef{"B"}, {}}},
      {"UUID", "JournalEntry.A#Rules", ParsedReference{EntryRef{"A"}, "Rules"}},
      {"UUID", "JournalEntry.A#", ParsedReference{EntryRef{"A"}, {}}},
      {"UUID", " JournalEntry.A more words ", ParsedReference{EntryRef{"A"}, {}}},
      {"UUID", "Actor.A", std::nullopt},
      {"UUID", "Compendium.x.y.A", std::nullopt},
      {"uuid", "JournalEntry.A", std::nullopt},
      {"UUID", "   ", std::nullopt},
  };
  // The word and content are printed because a failure inside the loop would not show which row it
  // came from.
  for (const Case& c : cases) EXPECT_EQ(parse_reference(c.word, c.content), c.expected) << c.word << "[" << c.content << "]";
}

TEST(LinkText, ReferencesInRuns) {
  auto targets = [](std::string_view run) {
    std::vector<std::string> out;
    // std::get throws for a page target, so the runs given to this helper name entries only.
    for (const auto& span : find_references(run)) out.push_back(std::get<EntryRef>(span.reference.target).id);
    return out;
  };
  EXPECT_TRUE(targets("@UUID[] and @UUID").empty());
  // The first ']' closes the reference, which gives "x" and leaves "y]" as text. The blank before
  // the second bracket keeps z from being read.
  EXPECT_EQ(targets("@UUID[JournalEntry.x]y] @UUID [JournalEntry.z]"), std::vector<std::string>{"x"});
  EXPECT_EQ(targets("a@b @JournalEntry[q]{label}"), std::vector<std::string>{"q"});
  // A bracket holds no '[': a broken reference leaves the next one to be read.
  EXPECT_EQ(targets("@UUID[JournalEntry.a]{x @UUID[y} @UUID[JournalEntry.c]{label}"), (std::vector<std::string>{"a", "c"}));
  // The second '[' breaks the reference to a, and reading resumes early enough to find c.
  EXPECT_EQ(targets("@UUID[JournalEntry.a @JournalEntry[c]"), std::vector<std::string>{"c"});
  auto spans = find_references("go @JournalEntry[q]{The label} now");
  ASSERT_EQ(spans.size(), 1u);
  // The end lies just past the label's closing brace: 3 characters of "go ", 13 of
  // "@JournalEntry", 3 of "[q]" and 11 of the label make 30.
  EXPECT_EQ(spans[0].end, std::string_view("go @JournalEntry[q]{The label}").size());
}

TEST(LinkText, HtmlLinksRecordEnclosingSecrets) {
  HtmlLinks found = html_links(
      "<div class=secret><section class=secret id=s1><span data-mention=X>x</span></section></div>"
      "<img class=secret id=s2 data-mention=' Y '><p data-mention=Z>@UUID[JournalEntry.W]</p>"
      "<section class=secret id=a><section class=secret id=b></section>@UUID[JournalEntry.V]</section>"
      "<div class=secret id=c><span class=secret id=d></div>@UUID[JournalEntry.U]"
      "</span data-mention=No><b data-mention=''></b><p title='@UUID[JournalEntry.T]'>");
  // X, Y, Z, W, V and U count. The data-mention on an end tag, the empty one and the reference
  // inside a title attribute do not.
  ASSERT_EQ(found.links.size(), 6u);
  // Blocks run from the outermost inwards, and a secret without an id still takes a place, as
  // nullopt.
  EXPECT_EQ(found.links[0], (FoundLink{{std::nullopt, "s1"}, EntryRef{"X"}, {}, true}));
  // The image lies inside its own secret section, but as a void element it encloses nothing after
  // it, so Z below has no blocks. The blanks around Y are trimmed.
  EXPECT_EQ(found.links[1], (FoundLink{{"s2"}, EntryRef{"Y"}, {}, true}));
  EXPECT_EQ(found.links[2], (FoundLink{{}, EntryRef{"Z"}, {}, true}));
  EXPECT_EQ(found.links[3], (FoundLink{{}, EntryRef{"W"}, {}, false}));
  // Section b has already closed, so only a still encloses this reference.
  EXPECT_EQ(found.links[4], (FoundLink{{"a"}, EntryRef{"V"}, {}, false}));
  EXPECT_EQ(found.links[5], (FoundLink{{}, EntryRef{"U"}, {}, false}));  // the outer end cut the inner off
  // Ids come in the order the tags open, including b, which holds no link; the secret div without
  // an id adds none.
  EXPECT_EQ(found.secret_ids, (std::vector<std::string>{"s1", "s2", "a", "b", "c", "d"}));
  // A self-closing secret span is an opening tag: what follows is inside it.
  EXPECT_EQ(html_links("<span class=secret id='q'/><i data-mention=M></i>").links[0].blocks, (SecretBlocks{"q"}));
  EXPECT_EQ(html_links("<!-- <span data-mention=M> -->").links.size(), 0u);
}

TEST(LinkIndex, DocLinksKeepsTheMapsInStep) {
  const std::string target = id16("target"), page = id16("page");
  Document entry = doc("source", DocKind::entry,
                       R"({"body":{"html":"<span data-mention=\")" + target +
                           R"(\">t</span> @UUID[.)" + page + R"(] @UUID[JournalEntry.J.JournalEntryPage.bad]"},
                          "fields":{"home":")" + target + R"(","allies":[")" + target + R"(","nope",3]}})",
                       "parentJournal");
  LinkIndex index;
  doc_links(index, entry.id, &entry);
  const auto& links = links_of(index, entry.id);
  // Three links come from the HTML (the mention, the relative page and the page of J) and two from
  // the fields. In the "allies" list, "nope" and 3 are dropped because they are not valid ids.
  ASSERT_EQ(links.size(), 5u);
  EXPECT_EQ(links[1].target, LinkTarget(PageRef{id16("parentJournal"), page}));
  // "allies" precedes "home" although the JSON writes them the other way round, because members
  // are read in byte order.
  EXPECT_EQ(links[3].field, "allies");
  EXPECT_EQ(links[4].field, "home");
  EXPECT_TRUE(linked_from(index, target).contains(entry.id));
  EXPECT_TRUE(linked_from(index, page).contains(entry.id));
  EXPECT_TRUE(linked_from(index, shared::stable_id(id16("parentJournal") + "." + page)).contains(entry.id));
  EXPECT_TRUE(linked_from(index, shared::stable_id("J.bad")).contains(entry.id));
  EXPECT_FALSE(index.linked_from.contains("bad"));
  // The mention is recorded here as well as among the five links.
  EXPECT_EQ(index.mentions_of.at(entry.id).size(), 1u);
  EXPECT_TRUE(index.mentioned_by.at(target).contains(entry.id));

  // The data stays the same, so only the kind can make the recorded links go.
  Document scene = entry;
  scene.kind = DocKind::scene;
  doc_links(index, entry.id, &scene);  // no longer an entry: everything it recorded goes
  EXPECT_TRUE(index.links_of.empty() && index.linked_from.empty() && index.mentions_of.empty() &&
              index.mentioned_by.empty());
  doc_links(index, entry.id, &entry);
  doc_links(index, entry.id, nullptr);
  EXPECT_TRUE(index.links_of.empty() && index.linked_from.empty());

  Document markdown_only = doc("md", DocKind::entry, R"({"body":{"markdown":"@UUID[JournalEntry.x]"},"fields":{"a":")" + target + R"("}})");
  doc_links(index, markdown_only.id, &markdown_only);
  // The one link is the field "a"; a reference in markdown is shown to readers but is no backlink.
  EXPECT_EQ(links_of(index, markdown_only.id).size(), 1u);
  EXPECT_EQ(link_slug("Town Hall-2!"), "townhall2");
}

// The links a reader's copy shows are recorded wherever they stand, relative references
// resolved, pins last; and a linked token is recorded under its actor.
TEST(LinkIndex, RecordsEveryShownLinkAndLinkedToken) {
  const std::string x = id16("x"), y = id16("y"), page = id16("page");
  Document entry = doc("entry", DocKind::entry,
                       R"({"body":{"html":"<div class=secret id=s1><i data-mention=)" + x + R"(>x</i></div>",
                          "markdown":"@UUID[.)" + page + R"(]","original":"@JournalEntry[)" + y + R"(]"},
                          "pins":[{"entry":")" + y + R"(","hidden":true},{"entry":""},7]})",
                       "journal");
  Document chat = doc("chat", DocKind::chat_message, R"({"content":"<b data-mention=)" + x + R"(>x</b>"})");
  Document page_doc = doc("pagedoc", DocKind::page, R"({"text":{"markdown":"@UUID[JournalEntry.)" + y + R"(]"}})", "journal");
  Document token = doc("token", DocKind::token, R"({"link":true,"actor":")" + id16("hero") + R"("})", "scene");
  Document unlinked = doc("unlinked", DocKind::token, R"({"link":false,"actor":")" + id16("hero") + R"("})", "scene");
  // A vector of pairs will do, since build_link_index only needs to iterate over ids and
  // documents.
  LinkIndex index = build_link_index(std::vector<std::pair<std::string, Document>>{
      {entry.id, entry}, {chat.id, chat}, {page_doc.id, page_doc}, {token.id, token}, {unlinked.id, unlinked}});

  // The order is HTML, markdown, original, then pins. Only the first link lies in a secret
  // section, and y appears twice, as a text link and as a hidden pin. The pin with an empty entry
  // and the 7 are passed over.
  EXPECT_EQ(shown_links_of(index, entry.id),
            (std::vector<ShownLink>{{{"s1"}, EntryRef{x}, false},
                                    {{}, PageRef{id16("journal"), page}, false},
                                    {{}, EntryRef{y}, false},
                                    {{}, EntryRef{y}, true}}));
  EXPECT_EQ(shown_in(index, x), (IdSet{entry.id, chat.id}));
  // Two links to y from one entry still make a single member of the set.
  EXPECT_EQ(shown_in(index, y), (IdSet{entry.id, page_doc.id}));
  EXPECT_EQ(shown_in(index, page), IdSet{entry.id});
  EXPECT_EQ(links_of(index, entry.id).size(), 1u);  // backlinks read the HTML and link fields alone
  EXPECT_TRUE(links_of(index, chat.id).empty());
  // The token with "link" false names the same actor but is not recorded.
  EXPECT_EQ(tokens_of_actor(index, id16("hero")), IdSet{token.id});

  // The token follows another actor, then none; the chat loses its link; all is taken out.
  Document moved = doc("token", DocKind::token, R"({"link":true,"actor":")" + id16("villain") + R"("})", "scene");
  doc_links(index, token.id, &moved);
  EXPECT_TRUE(tokens_of_actor(index, id16("hero")).empty());
  EXPECT_EQ(tokens_of_actor(index, id16("villain")), IdSet{token.id});
  doc_links(index, token.id, nullptr);
  // Links are recorded under the id passed in, not under the document's own, so this replaces what
  // the chat had shown.
  doc_links(index, chat.id, &page_doc);  // now a page with other text
  EXPECT_EQ(shown_in(index, x), IdSet{entry.id});
  for (const Document* d : {&entry, &chat, &page_doc}) doc_links(index, d->id, nullptr);
  EXPECT_TRUE(index.shown_links_of.empty() && index.shown_in.empty() && index.tokens_of_actor.empty() &&
              index.actor_of_token.empty());
}

// Here nobody calls doc_links directly: the index has to follow an update, a create and a remove
// applied as batches.
TEST(LinkIndex, WorldKeepsItsIndexThroughBatches) {
  const std::string target = id16("target");
  testing::WorldFixture fixture({doc("source", DocKind::entry, R"({"name":"S","body":{"html":"<p data-mention=\")" + target + R"(\"></p>"}})")});
  EXPECT_TRUE(linked_from(fixture.world.links, target).contains(id16("source")));
  ASSERT_TRUE(fixture.apply(testing::gm_user, {testing::update("source", R"({"body":{"html":"plain"}})")}));
  EXPECT_TRUE(linked_from(fixture.world.links, target).empty());
  ASSERT_TRUE(fixture.apply(testing::gm_user, {testing::create(doc("other", DocKind::entry,
                                                  R"({"name":"O","body":{"html":"@UUID[JournalEntry.)" + target + R"(]"}})"))}));
  EXPECT_TRUE(linked_from(fixture.world.links, target).contains(id16("other")));
  ASSERT_TRUE(fixture.apply(testing::gm_user, {testing::remove("other")}));
  // The whole map is empty, not just the set for the target, so removing the last linking document
  // also took its key.
  EXPECT_TRUE(fixture.world.links.linked_from.empty());
}

}  // namespace
}  // namespace kestu::server
