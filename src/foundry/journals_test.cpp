// Journals and pages folded into entries, from a Foundry store and from stored documents.
#include "foundry/journals.hpp"

#include <gtest/gtest.h>

#include "foundry/ids.hpp"
#include "foundry/test_support.hpp"
#include "testing/json_text.hpp"

namespace kestu::foundry {
namespace {

using testing::ConversionRun;

using test_support::parse;

// Version 3 here and 2 for pages are distinct nonzero values, so a test can tell whose version an
// entry carries.
Document journal(std::string id, std::string_view data) {
  return Document{std::move(id), DocKind::journal, std::nullopt, std::nullopt, parse(data), {}, 3};
}
Document page(std::string id, std::optional<std::string> parent, std::optional<std::string> type, std::string_view data) {
  return Document{std::move(id), DocKind::page, std::move(type), std::move(parent), parse(data), {}, 2};
}

// Covers the journal's own entry without pages. A null sort becomes 0 and a null img vanishes
// altogether, while the old `content` is kept under `foundry` and not used as the body. Data that
// is no object, such as 7, gives the same result as an empty object.
TEST(Journals, TopEntryTable) {
  struct Case {
    std::string journal;
    std::string expected;
  };
  const Case cases[] = {
      {"{}", R"({"body":{"format":"html","html":""},"inheritAccess":false,"name":"","sort":0,"type":"note"})"},
      {R"({"name":"Lore","sort":null,"folder":"F","img":null,"flags":{"a":1},"content":"<b>old</b>"})",
       R"({"body":{"format":"html","html":""},"flags":{"a":1},"folder":"F","foundry":{"content":"<b>old</b>"},"inheritAccess":false,"name":"Lore","sort":0,"type":"note"})"},
      {R"({"sort":"text sort"})", R"({"body":{"format":"html","html":""},"inheritAccess":false,"name":"","sort":"text sort","type":"note"})"},
      {"7", R"({"body":{"format":"html","html":""},"inheritAccess":false,"name":"","sort":0,"type":"note"})"},
  };
  for (const Case& c : cases) {
    auto entries = convert_pages(journal("Journal000000001", c.journal), {});
    // The fatal form stops the test here, before entries[0] is read from a vector that might be
    // empty.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, DocKind::entry);
    EXPECT_FALSE(entries[0].parent);
    EXPECT_EQ(json::write(entries[0].data), c.expected) << c.journal;
  }
}

// Each row isolates a choice in page_entry_data. Markdown of white space alone is dropped, but "
// *a* " keeps its spaces. A `src` on a text page goes to the extras, and an empty caption leaves
// the image object there. The last two rows differ in the document's type: an empty one hides the
// data's "image", so no media appears, while an absent one lets "pdf" through.
TEST(Journals, PageEntryDataTable) {
  struct Case {
    std::optional<std::string> type;
    std::string page;
    std::string expected;
  };
  const Case cases[] = {
      {"text", R"({"name":"P","sort":50,"text":{"content":"<p>x</p>","markdown":"  \n ","format":1},"src":"a.png","title":{"show":true}})",
       R"({"body":{"format":"html","html":"<p>x</p>"},"foundry":{"sort":50,"src":"a.png","type":"text"},"inheritAccess":true,"name":"P","sort":4,"title":{"show":true},"type":"note"})"},
      {"text", R"({"text":{"markdown":" *a* "},"title":3})",
       R"({"body":{"format":"html","html":"","markdown":" *a* "},"foundry":{"type":"text"},"inheritAccess":true,"name":"","sort":4,"type":"note"})"},
      {"image", R"({"src":"m.webp","image":{"caption":""}})",
       R"({"body":{"format":"html","html":""},"foundry":{"image":{"caption":""},"type":"image"},"inheritAccess":true,"media":{"kind":"image","src":"m.webp"},"name":"","sort":4,"type":"note"})"},
      {"image", R"({"image":{"caption":"Map"}})",
       R"({"body":{"format":"html","html":""},"foundry":{"type":"image"},"inheritAccess":true,"media":{"caption":"Map","kind":"image","src":null},"name":"","sort":4,"type":"note"})"},
      {"video", R"({"src":"v.webm","video":null})",
       R"({"body":{"format":"html","html":""},"foundry":{"type":"video"},"inheritAccess":true,"media":{"kind":"video","src":"v.webm"},"name":"","sort":4,"type":"note"})"},
      {"video", R"({"video":{"loop":true}})",
       R"({"body":{"format":"html","html":""},"foundry":{"type":"video"},"inheritAccess":true,"media":{"kind":"video","src":null,"video":{"loop":true}},"name":"","sort":4,"type":"note"})"},
      {"", R"({"type":"image","src":"x"})",
       R"({"body":{"format":"html","html":""},"foundry":{"src":"x","type":""},"inheritAccess":true,"name":"","sort":4,"type":"note"})"},
      {std::nullopt, R"({"type":"pdf","src":"x.pdf","sort":null})",
       R"({"body":{"format":"html","html":""},"foundry":{"type":"pdf"},"inheritAccess":true,"media":{"kind":"pdf","src":"x.pdf"},"name":"","sort":4,"type":"note"})"},
  };
  // Position 4 matches none of the sort values in the rows, so a 4 in the output can only come
  // from the argument.
  for (const Case& c : cases)
    EXPECT_EQ(json::write(page_entry_data(page("Page000000000001", "J", c.type, c.page), 4)), c.expected) << c.page;
}

// The cases go down the tie-breaks in order, each leaving the earlier keys equal. In the second
// row no page has a sort, so the list decides: P3 is at 0, P1 at 2 and P2 is unlisted, which gives
// three, one, two. In the last row "apple" comes before "Banana", though a comparison by bytes
// would put the capital first.
TEST(Journals, PageOrder) {
  struct Case {
    std::string name;
    std::string journal;
    std::vector<std::string> pages;  // data of pages P1, P2, ... in input order
    std::vector<std::string> order;  // expected names
  };
  const Case cases[] = {
      {"by sort", "{}", {R"({"name":"a","sort":100})", R"({"name":"b","sort":50})"}, {"b", "a"}},
      {"equal sort by list, unlisted last, repeat at first place",
       R"({"pages":["P3",5,"P1","P3"]})",
       {R"({"name":"one"})", R"({"name":"two"})", R"({"name":"three"})"},
       {"three", "one", "two"}},
      {"unlisted by zod id", "{}", {R"({"name":"z","flags":{"zod":{"zodId":2}}})", R"({"name":"y","flags":{"zod":{"zodId":1}}})"}, {"y", "z"}},
      {"then by lower-cased name", "{}", {R"({"name":"Banana"})", R"({"name":"apple"})"}, {"apple", "Banana"}},
  };
  for (const Case& c : cases) {
    Document j = journal("J", c.journal);
    std::vector<Document> pages;
    // The ids P1, P2 and so on follow the input order, so the page list in a row can refer to
    // pages by their place in it.
    for (std::size_t i = 0; i < c.pages.size(); ++i) pages.push_back(page("P" + std::to_string(i + 1), "J", "text", c.pages[i]));
    std::vector<const Document*> refs;
    // The references are collected in a second loop, after the vector has stopped growing, so that
    // they stay valid.
    for (const Document& p : pages) refs.push_back(&p);
    auto entries = convert_pages(j, refs);
    std::vector<std::string> names;
    // Entry 0 is the journal's own, so the pages start at 1 and page entry i must have sort i - 1.
    for (std::size_t i = 1; i < entries.size(); ++i) {
      names.push_back(entries[i].data["name"]);
      EXPECT_EQ(entries[i].data["sort"], i - 1) << c.name;
      EXPECT_EQ(entries[i].parent, "J");
    }
    EXPECT_EQ(names, c.order) << c.name;
  }
}

// The page P stands before its journal J in the input, yet comes out after it, which shows that
// pages are matched regardless of order. Q names a journal X that is not in the input, so it
// becomes a top-level entry without inherited access. The actor passes through with its version 9.
TEST(Journals, ImportEntriesFoldsTheOlderShape) {
  Document actor{"A", DocKind::actor, "npc", std::nullopt, parse(R"({"name":"Orc"})"), {}, 9};
  std::vector<Document> input = {actor, page("P", "J", "text", R"({"name":"p"})"), journal("J", R"({"name":"j"})"),
                                 page("Q", "X", "text", R"({"name":"q"})")};
  auto out = import_entries(input);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].kind, DocKind::actor);
  EXPECT_EQ(out[0].version, 9u);
  EXPECT_EQ(out[1].id, "J");
  EXPECT_EQ(out[1].kind, DocKind::entry);
  EXPECT_EQ(out[1].version, 3u);
  EXPECT_EQ(out[2].id, "P");
  EXPECT_EQ(out[2].parent, "J");
  EXPECT_EQ(out[2].data["sort"], 0);
  EXPECT_EQ(out[2].data["inheritAccess"], true);
  EXPECT_EQ(out[3].id, "Q");
  EXPECT_FALSE(out[3].parent);
  EXPECT_EQ(out[3].data["inheritAccess"], false);
  EXPECT_EQ(out[3].version, 2u);
}

// Builds the collections from raw keys of the form "!collection!id", or "!collection!parent.child"
// for embedded documents. A key that add_store_entry does not accept as added fails the test at
// once and is named in the message.
FoundryCollections store(std::initializer_list<std::pair<std::string, std::string>> entries) {
  FoundryStore s;
  for (const auto& [key, value] : entries) EXPECT_EQ(add_store_entry(s, key, value), EntryOutcome::added) << key;
  return std::move(s.collections);
}

// Runs the whole path from store to emitted documents. The journal's id comes from its key, not
// from the `_id` "x" in its value. Neither page has a sort, so the page list puts Page000000000002
// first, against the order of the keys.
TEST(Journals, ConvertJournalSanitisesPagesAndKeepsCategories) {
  const std::string j = "Journal000000001";
  auto journals = store({
      {"!journal!" + j, R"({"_id":"x","name":"Lore","pages":["Page000000000002","Page000000000001"],"categories":["Cat0000000000001"],"ownership":{"default":2}})"},
      {"!journal.pages!" + j + ".Page000000000001", R"({"name":"First","type":"text","text":{"content":"<p onclick=\"x()\">hi</p><script>bad()</script>","markdown":"raw <script>"}})"},
      {"!journal.pages!" + j + ".Page000000000002", R"({"name":"Second","type":"image","src":"pic.webp"})"},
      {"!journal.categories!" + j + ".Cat0000000000001", R"({"_id":"Cat0000000000001","name":"Rules"})"},
  });
  ConversionRun run;
  convert_journal(run.converter, journals);
  const auto& docs = run.converter.documents;
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].id, j);
  EXPECT_EQ(docs[0].ownership.default_level, AccessLevel::observer);
  // The list of category ids has been replaced by the category objects, each with its `_id`, while
  // the page list is kept as plain ids.
  EXPECT_EQ(json::write(docs[0].data["foundry"]),
            R"({"categories":[{"_id":"Cat0000000000001","name":"Rules"}],"pages":["Page000000000002","Page000000000001"]})");
  EXPECT_EQ(docs[1].id, "Page000000000002");
  EXPECT_EQ(docs[2].id, "Page000000000001");
  // The handler attribute and the script element are gone from the HTML, and the markdown beside
  // it comes out exactly as stored.
  EXPECT_EQ(docs[2].data["body"]["html"], "<p>hi</p>");
  EXPECT_EQ(docs[2].data["body"]["markdown"], "raw <script>");
  // Pages and journals are counted alike under "entry": one journal and two pages make 3.
  EXPECT_EQ(run.converter.report.converted, (std::map<std::string, std::uint64_t>{{"entry", 3}}));
}

// A journal whose id is taken must move together with its pages.
TEST(Journals, JournalSharingAnEmittedIdGetsADerivedOne) {
  ConversionRun run;
  const std::string shared_id = "Shared0000000001";
  run.converter.emitted_ids.insert(shared_id);  // an actor of the same world took it
  auto journals = store({{"!journal!" + shared_id, R"({"name":"J"})"},
                         {"!journal.pages!" + shared_id + ".Page000000000001", R"({"name":"p"})"}});
  convert_journal(run.converter, journals);
  const auto& docs = run.converter.documents;
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_NE(docs[0].id, shared_id);
  EXPECT_EQ(docs[0].id, stable_id("journal!" + shared_id));
  // The page's key still names the old journal id, so its parent has to come from the id chosen
  // for the journal.
  EXPECT_EQ(docs[1].parent, docs[0].id);
  // Only the journal is counted as remapped; the page keeps its own id.
  EXPECT_EQ(run.converter.remapped_ids, 1u);
}

}  // namespace
}  // namespace kestu::foundry
