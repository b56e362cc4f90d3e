/*
 * Checks the scanner on short literal tags, mostly through tag_at_start, which reads at offset 0.
 * The tables cover where a tag is recognised, where it ends, and which attribute wins when names
 * repeat or stand bare. A separate table tests decode_attribute_value directly, since class, id
 * and data-* values are all compared after that decoding. The last test covers tag_attributes,
 * which lists what HtmlTag leaves out.
 */
#include "html/tag_scanner.hpp"

#include <gtest/gtest.h>

#include "html/char_refs.hpp"

namespace kestu::html {
namespace {

std::optional<HtmlTag> tag_at_start(std::string_view text) { return next_html_tag(text, 0); }

// Two kinds of refusal: no letter follows '<' or "</", or the text stops before the closing '>'.
// In "<a href=\"x>" the '>' lies inside the open quote and so ends nothing.
TEST(TagScanner, NoTagWhereNoneBegins) {
  for (std::string_view text : {"<", "<1a>", "< a>", "<!-- x -->", "<!DOCTYPE html>", "<?xml?>", "</ a>", "</",
                                "<a", "<a href=\"x>", "<a href='x", "<a href=", "<a href= ", "<a b"}) {
    EXPECT_FALSE(tag_at_start(text)) << text;
  }
}

TEST(TagScanner, SelfClosingMark) {
  struct Case {
    std::string_view text;
    bool self_closing;
    std::size_t end;
  };
  // Each `end` is the length of its text, because the tag fills it: <img src="a"/> has 14 bytes.
  // Without the quotes the slash joins the value, and the mark is false.
  for (const Case& c : {Case{"<br/>", true, 5}, Case{"<br />", true, 6}, Case{"<br/ >", false, 6},
                        Case{"<img src=\"a\"/>", true, 14}, Case{"<img src=a/>", false, 12},
                        Case{"<br//>", true, 6}, Case{"<a b/>", true, 6}}) {
    auto tag = tag_at_start(c.text);
    ASSERT_TRUE(tag) << c.text;
    EXPECT_EQ(tag->self_closing, c.self_closing) << c.text;
    EXPECT_EQ(tag->end, c.end) << c.text;
  }
}

TEST(TagScanner, ReadsNamesClassIdAndSecretRange) {
  // The '>' in the title must not end the tag. The blanks in the id test its trimming.
  std::string_view text = "<DIV title='>' CLASS=\"Note SECRET\" ID=\" s1 \">";
  auto tag = tag_at_start(text);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->name, "div");
  EXPECT_FALSE(tag->closing);
  EXPECT_EQ(tag->class_name, "Note SECRET");
  EXPECT_TRUE(tag->secret);
  ASSERT_TRUE(tag->secret_attr);
  // The range takes in the name and both quotes, so cutting it removes the whole attribute.
  EXPECT_EQ(text.substr(tag->secret_attr->begin, tag->secret_attr->end - tag->secret_attr->begin),
            "CLASS=\"Note SECRET\"");
  EXPECT_EQ(tag->id, "s1");
  EXPECT_EQ(tag->end, text.size());
}

// An empty optional means that the field was never set, which differs from one set to an empty
// string.
TEST(TagScanner, AttributeRulesTable) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool secret;
    std::optional<std::string> id;
    std::optional<std::string> mention;
    std::optional<std::string> lang;
  };
  // In the row with non-breaking spaces the literal is split before "elvish", because a hex escape
  // would otherwise swallow the 'e' as another digit. In "=class" the '=' is the first byte of the
  // name, so no class attribute is seen there.
  const Case cases[] = {
      {"second class holds the token", "<p class=\"a\" class=\"x secret\">", true, {}, {}, {}},
      {"a word containing secret", "<p class=\"secretive not-secret\">", false, {}, {}, {}},
      {"first id wins", "<p id=a id=b>", false, "a", {}, {}},
      {"bare id counts for nothing", "<p id id=b>", false, "b", {}, {}},
      {"bare class counts for nothing", "<p class secret>", false, {}, {}, {}},
      {"class by numeric reference", "<p class=\"&#115;ecret\">", true, {}, {}, {}},
      {"class by hex reference", "<p class=\"&#X73;ecret\">", true, {}, {}, {}},
      {"token split by a tab reference", "<p class=\"a&Tab;secret\">", true, {}, {}, {}},
      {"legacy name before a letter stays literal", "<p class=\"&ampsecret\">", false, {}, {}, {}},
      {"unquoted class", "<p class=secret>", true, {}, {}, {}},
      {"mention decoded and trimmed", "<span data-mention=\" &#x61;bc \">", false, {}, "abc", {}},
      {"mention in capitals", "<span DATA-MENTION=x>", false, {}, "x", {}},
      {"lang trimmed and lowered", "<span Data-Lang=\"  Elvish \">", false, {}, {}, "elvish"},
      {"lang after non-breaking spaces", "<span data-lang=\"\xC2\xA0" "elvish\xE3\x80\x80\">", false, {}, {}, "elvish"},
      {"'=' begins an attribute name", "<p =class=\"secret\">", false, {}, {}, {}},
      {"value after blanks around '='", "<p class = 'secret'>", true, {}, {}, {}},
      {"non-ASCII attribute name read over", "<p \xC3\xA9t\xC3\xA9=1 id=z>", false, "z", {}, {}},
      {"quote inside the other quote", "<p title=\"it's\" id='a\"b'>", false, "a\"b", {}, {}},
  };
  for (const Case& c : cases) {
    auto tag = tag_at_start(c.text);
    ASSERT_TRUE(tag) << c.name;
    EXPECT_EQ(tag->secret, c.secret) << c.name;
    EXPECT_EQ(tag->id, c.id) << c.name;
    EXPECT_EQ(tag->mention, c.mention) << c.name;
    EXPECT_EQ(tag->lang, c.lang) << c.name;
  }
}

TEST(TagScanner, DataAttributesKeepSixteenInOrder) {
  std::string text = "<div";
  // Seventeen entries go one past the cap: data-k16 is dropped, and the DATA-LANG after it is the
  // eighteenth.
  for (int i = 0; i < 17; ++i) text += " data-k" + std::to_string(i) + "=\"v\"";
  text += " DATA-LANG=\" Dwarvish \">";
  auto tag = tag_at_start(text);
  ASSERT_TRUE(tag);
  ASSERT_EQ(tag->data.size(), 16u);
  EXPECT_EQ(tag->data.front().first, "data-k0");
  EXPECT_EQ(tag->data.back().first, "data-k15");
  EXPECT_EQ(tag->lang, "dwarvish");  // still read, though beyond the sixteen

  // data-=x has nothing after the hyphen and adds no entry, hence one. The list keeps the blanks
  // of the value, unlike the trimmed `lang` field.
  auto lang = tag_at_start("<span DATA-LANG=\" Elvish \" data-=x>");
  ASSERT_TRUE(lang);
  ASSERT_EQ(lang->data.size(), 1u);
  EXPECT_EQ(lang->data[0].first, "data-lang");
  EXPECT_EQ(lang->data[0].second, " Elvish ");
}

TEST(TagScanner, ClosingTagsAndVoidElements) {
  // Attributes on an end tag are read over like those on a start tag, so they do not prevent it
  // from being recognised.
  auto closing = tag_at_start("</Section data-mention=x>");
  ASSERT_TRUE(closing);
  EXPECT_TRUE(closing->closing);
  EXPECT_EQ(closing->name, "section");

  auto img = tag_at_start("<img>");
  auto div_self = tag_at_start("<div/>");
  auto br_close = tag_at_start("</br>");
  EXPECT_TRUE(is_void_element(*img));
  EXPECT_FALSE(is_void_element(*div_self));  // browsers ignore the slash: an opening tag
  EXPECT_TRUE(div_self->self_closing);
  // The test goes by name alone, so an end tag </br> counts too.
  EXPECT_TRUE(is_void_element(*br_close));
}

TEST(CharRefs, DecodesAttributeValues) {
  struct Case {
    std::string_view raw;
    std::string_view decoded;
  };
  // Zero, a surrogate and numbers above 0x10FFFF become U+FFFD, even one too large for 32 bits,
  // which must not wrap round to a valid character. &#128; becomes the euro sign. Without a
  // semicolon "&amp" stays literal before '=' but is decoded before '!'. Names the decoder does
  // not handle, here &eacute;, are left as written.
  for (const Case& c : {Case{"a&amp;b", "a&b"}, Case{"&lt;&gt;&quot;", "<>\""}, Case{"&#0;", "\xEF\xBF\xBD"},
                        Case{"&#x110000;", "\xEF\xBF\xBD"}, Case{"&#xD800;", "\xEF\xBF\xBD"},
                        Case{"&#128;", "\xE2\x82\xAC"}, Case{"&#65", "A"}, Case{"&#;", "&#;"},
                        Case{"&#x;", "&#x;"}, Case{"&amp=", "&amp="}, Case{"&amp!", "&!"},
                        Case{"&fjlig;", "fj"}, Case{"&eacute;", "&eacute;"}, Case{"&unknown;", "&unknown;"},
                        Case{"&#99999999999999;", "\xEF\xBF\xBD"}}) {
    EXPECT_EQ(decode_attribute_value(c.raw), c.decoded) << c.raw;
  }
}

TEST(TagScanner, ListsEveryAttributeInOrder) {
  // The slash after 'y' separates two attributes without any blank, and the repeated src is listed
  // twice, whereas HtmlTag keeps the first of its named fields.
  std::string_view text = "<IMG Src=\"a&amp;b\" hidden onError=x SRC='y'/onload=z>";
  EXPECT_EQ(tag_attributes(text, 0), (std::vector<TagAttribute>{{"src", "a&b", true},
                                                                {"hidden", "", false},
                                                                {"onerror", "x", true},
                                                                {"src", "y", true},
                                                                {"onload", "z", true}}));
  EXPECT_TRUE(tag_attributes("<img src='x", 0).empty());
}

}  // namespace
}  // namespace kestu::html
