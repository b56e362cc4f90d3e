/*
 * Checks which elements and chat messages are rewritten, where a rewritten element ends, and how
 * escaping survives the round trip. Made-up words are not compared with fixed results; the tests
 * look at the markup around them, at repeatability for one seed, and at the absence of the stored
 * words.
 */
#include "server/richtext/foreign_text.hpp"

#include <gtest/gtest.h>

#include "html/escape.hpp"

namespace kestu::server {
namespace {

const std::vector<std::string> elvish{"elvish"};

// Nothing is returned when no language is foreign, when the marked one is not listed, or when
// data-lang occurs only as text. The attribute name and value match in any letter case, with outer
// spaces ignored.
TEST(ForeignText, RewritesElementsInUnknownLanguages) {
  std::string html = "<p>Hi <span data-lang=\"elvish\" class=x>Mae govannen</span> there</p>";
  auto out = render_foreign_text(html, elvish, 42);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->starts_with("<p>Hi <span class=\"lang foreign\" data-lang=\"elvish\" data-label=\"Elvish\"><p>")) << *out;
  EXPECT_TRUE(out->ends_with("</p></span> there</p>")) << *out;
  EXPECT_EQ(out->find("govannen"), std::string::npos);
  EXPECT_EQ(render_foreign_text(html, elvish, 42), out);
  EXPECT_FALSE(render_foreign_text(html, {}, 42));
  EXPECT_FALSE(render_foreign_text(html, std::vector<std::string>{"dwarvish"}, 42));
  EXPECT_FALSE(render_foreign_text("<p>data-lang=elvish</p>", elvish, 42));
  EXPECT_TRUE(render_foreign_text("<span DATA-LANG=\" Elvish \">x</span>", elvish, 42));
}

TEST(ForeignText, ElementBoundariesAndAttributes) {
  auto count = [](const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Four paragraphs remain: one, two, a and b. The empty one leaves no trace.
  auto div = render_foreign_text("<div data-lang=elvish><p>one</p><p></p><p>two</p><ul><li>a</li><li>b</li></ul></div>", elvish, 1);
  ASSERT_TRUE(div);
  EXPECT_EQ(count(*div, "<p>"), 4u);
  auto nested = render_foreign_text("<span data-lang=elvish>a<span>b</span>c</span>d", elvish, 1);
  ASSERT_TRUE(nested);
  EXPECT_TRUE(nested->ends_with("</span>d"));
  EXPECT_EQ(count(*nested, "</span>"), 1u);
  auto unclosed = render_foreign_text("<b data-lang=elvish>never closed", elvish, 1);
  ASSERT_TRUE(unclosed);
  EXPECT_TRUE(unclosed->ends_with("</p></b>"));
  EXPECT_FALSE(render_foreign_text("<img data-lang=elvish>", elvish, 1));
  auto odd = render_foreign_text("<i data-lang='a\"&b'>x</i>", std::vector<std::string>{"a\"&b"}, 1);
  ASSERT_TRUE(odd);
  EXPECT_NE(odd->find("data-lang=\"a&amp;b\" data-label=\"a&amp;b\""), std::string::npos) << *odd;
  auto two = render_foreign_text("<i data-lang=elvish>same</i><i data-lang=elvish>same</i>", elvish, 1);
  ASSERT_TRUE(two);
  std::size_t mid = two->find("</i>");
  // Both elements have the same tag and text, so a difference can only come from their seeds. The
  // offset of 4 steps over the closing tag.
  EXPECT_NE(two->substr(0, mid), two->substr(mid + 4, mid));
}

TEST(ForeignText, EscapedTextIsReadDecodedAndWrittenEscaped) {
  std::string out = replace_foreign_text("Tom &amp; Jerry &lt;3", "common", 5);
  EXPECT_NE(out.find(" &amp; "), std::string::npos) << out;
  EXPECT_NE(out.find(" &lt;"), std::string::npos) << out;
  // The first entity must decode a single time, and the non-breaking space becomes an ordinary
  // one, hence two spaces.
  EXPECT_EQ(unescape_html("&amp;lt; &nbsp;&#39;&apos;&quot;"), "&lt;  ''\"");
  EXPECT_EQ(html::escaped_text("a&<>\"'"), "a&amp;&lt;&gt;\"'");
}

TEST(ForeignText, ChatMessagesAndSeeds) {
  auto data = *json::parse(R"({"language":"dwarvish","content":"Well met"})");
  EXPECT_TRUE(rewrite_foreign_chat(data, std::vector<std::string>{"dwarvish"}, 9));
  EXPECT_EQ(data["foreign"], true);
  EXPECT_NE(data["content"], "Well met");
  auto common = *json::parse(R"({"language":"common","content":"Hi"})");
  // A message in "common" stays untouched even when that language is listed as foreign.
  EXPECT_FALSE(rewrite_foreign_chat(common, std::vector<std::string>{"common"}, 9));
  EXPECT_FALSE(common.contains("foreign"));
  std::set<std::string, std::less<>> used;
  // Closing tags are ignored, so orc is collected from the void img, which render_foreign_text
  // itself would not rewrite.
  collect_marked_languages("<p data-lang=' Giant '>x</p></p data-lang=orc><img data-lang=Orc>", used);
  EXPECT_EQ(used, (std::set<std::string, std::less<>>{"giant", "orc"}));
  EXPECT_NE(document_seed("a"), document_seed("b"));
}

}  // namespace
}  // namespace kestu::server
