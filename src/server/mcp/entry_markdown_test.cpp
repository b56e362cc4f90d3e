/*
 * Checks the Markdown conversion at two levels: the link pass alone, compared as exact strings,
 * and the whole conversion, compared exactly or by the fragments that must or must not appear. A
 * small resolver stands in for the world's entries and knows a single document. Secret sections
 * carry random ids, so those tests first replace the opening tag with a fixed mark.
 */
#include "server/mcp/entry_markdown.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

const std::string mill_id = "MillMillMill0001";

// Answers for two exact spellings only; other targets have to pass as an id or stay plain text.
std::optional<std::string> knows_old_mill(std::string_view text) {
  if (text == "Old Mill" || text == "old mill") return mill_id;
  return std::nullopt;
}

// Builds the expected link markup without escaping, so a label with special characters must be
// passed in already escaped.
std::string span(std::string_view id, std::string_view label) {
  return "<span data-type=\"doc-link\" data-mention=\"" + std::string(id) + "\" data-label=\"" + std::string(label) +
         "\">@UUID[JournalEntry." + std::string(id) + "]{" + std::string(label) + "}</span>";
}

TEST(EntryMarkdown, LinkPassAsATable) {
  struct Case {
    std::string markdown;
    std::string expected;
  };
  // Covers a known name, an unknown one that leaves its label, an id the resolver doesn't know, a
  // label with a second bar (only the first one splits), escaping, an unclosed link and white
  // space round the target.
  const std::vector<Case> cases{
      {"Meet [[Old Mill]] today", "Meet " + span(mill_id, "Old Mill") + " today"},
      {"Meet [[Nowhere]] today", "Meet Nowhere today"},
      {"[[ABCDEFGHabcdefgh|the gate]]", span("ABCDEFGHabcdefgh", "the gate")},
      {"[[A|B|C]]", "B|C"},
      {"[[Old Mill|a<b>&\"c\"]]", span(mill_id, "a&lt;b&gt;&amp;&quot;c&quot;")},
      {"open [[ but never closed", "open [[ but never closed"},
      {"[[ Old Mill ]] and [[x]]", span(mill_id, "Old Mill") + " and x"},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_wiki_links(c.markdown, knows_old_mill), c.expected) << c.markdown;
}

TEST(EntryMarkdown, RendersCommonMarkWithTablesAndStrikethroughOnly) {
  std::string html = entry_markdown_to_html(
      "Meet [[Old Mill]] today\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~ and [^1]\n\n<div class=\"box\">raw</div>\n",
      knows_old_mill);
  EXPECT_NE(html.find("<p>Meet " + span(mill_id, "Old Mill") + " today</p>"), std::string::npos) << html;
  EXPECT_NE(html.find("<table>"), std::string::npos);
  EXPECT_NE(html.find("<thead>"), std::string::npos);
  EXPECT_NE(html.find("<del>gone</del>"), std::string::npos);
  EXPECT_NE(html.find("[^1]"), std::string::npos);  // no footnotes
  EXPECT_NE(html.find("<div class=\"box\">raw</div>"), std::string::npos) << html;
}

// Looks for forbidden fragments instead of an exact result, so it doesn't depend on what the
// sanitiser leaves behind. The null resolver is allowed: replace_wiki_links tests it before
// calling.
TEST(EntryMarkdown, AgentHtmlIsSanitised) {
  std::string html = entry_markdown_to_html(
      "<script>alert(1)</script>\n\n<img src=x onerror=alert(2)>\n\n[x](javascript:alert(3))\n\n<iframe src=\"/\"></iframe>",
      nullptr);
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_EQ(html.find("alert(1)"), std::string::npos) << html;
  EXPECT_EQ(html.find("onerror"), std::string::npos) << html;
  EXPECT_EQ(html.find("javascript:"), std::string::npos) << html;
  EXPECT_EQ(html.find("<iframe"), std::string::npos) << html;
}

TEST(EntryMarkdown, SecretBlocksAsATable) {
  const std::regex open_tag("<section class=\"secret\" id=\"secret-[0-9a-f]{10}\">");
  auto shape = [&](const std::string& html) { return std::regex_replace(html, open_tag, "<S>"); };
  struct Case {
    std::string markdown;
    std::string expected;
  };
  // The cases fix the marker rules: case and outer white space don't matter for the opening
  // marker, a space inside it does, a second opening marker within a block is text, and so is a
  // closing marker outside one.
  const std::vector<Case> cases{
      {"one\n\ntwo\n:::secret\nthree\n:::\n", "<p>one</p>\n<p>two</p>\n<S><p>three</p>\n</section>"},
      {"  :::SECRET  \r\nhidden", "<S><p>hidden</p>\n</section>"},
      {"::: secret\nplain", "<p>::: secret\nplain</p>\n"},
      {":::secret\n:::secret\n:::", "<S><p>:::secret</p>\n</section>"},
      {":::\ntext", "<p>:::\ntext</p>\n"},
      {" \n\t\n", ""},
      {":::secret\n:::", "<S></section>"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(entry_markdown_to_html(c.markdown, nullptr)), c.expected) << c.markdown;

  std::string two = entry_markdown_to_html(":::secret\na\n:::\n:::secret\nb\n:::", nullptr);
  std::smatch first, second;
  ASSERT_TRUE(std::regex_search(two, first, open_tag));
  // The second search starts behind the first match, otherwise it would find the same tag again.
  std::string rest = first.suffix();
  ASSERT_TRUE(std::regex_search(rest, second, open_tag));
  EXPECT_NE(first.str(), second.str());
}

// Links are replaced before the Markdown is parsed, so code spans get no exception: the span
// markup ends up inside the code element, escaped.
TEST(EntryMarkdown, LinksInsideCodeAreReplacedToo) {
  std::string html = entry_markdown_to_html("`[[Old Mill]]`", knows_old_mill);
  EXPECT_NE(html.find("<code>&lt;span data-type=&quot;doc-link&quot;"), std::string::npos) << html;
}

}  // namespace
}  // namespace kestu::server
