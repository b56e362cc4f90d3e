/*
 * Pins how coded blocks are parsed, how progress is read, and what a reader's copy shows at a
 * given percentage. The Codes tests go through the public functions on whole HTML texts, while the
 * PuzzleScript tests call encode_coded_text through the `encoded` helper, which supplies a block
 * and progress directly. Checks on encoded words look for the presence or absence of the clear
 * text, not for exact sigils.
 */
#include "server/richtext/codes.hpp"

#include <gtest/gtest.h>

#include "server/richtext/puzzle_script.hpp"
#include "testing/json_text.hpp"

namespace kestu::server {
namespace {

using test_support::parse;

// Covers dropped pieces, the fallback and the limits. In "20:300" the percent is above 255, so the
// only step is lost and the default returns, whereas 200 is accepted and capped to 100.
TEST(Codes, ParseLadder) {
  auto ladder = [](std::string text) { return parse_ladder(&text); };
  EXPECT_EQ(ladder("0:40, 8:100, -5:10, x:50, 3"), (DecodeLadder{{-5, 10}, {0, 40}, {8, 100}}));
  EXPECT_EQ(ladder("20:300"), default_ladder());
  EXPECT_EQ(ladder("20:200"), (DecodeLadder{{20, 100}}));
  EXPECT_EQ(ladder("1:1,2:2,3:3,4:4,5:5,6:6,7:7,8:8,9:9,10:10,11:11,12:12").size(), 10u);
  EXPECT_EQ(ladder(""), default_ladder());
  EXPECT_EQ(parse_ladder(nullptr), default_ladder());
  EXPECT_EQ(ladder("500:+5, 1:5, 1:6"), (DecodeLadder{{1, 5}, {1, 6}, {99, 5}}));  // stable, clamped
}

// Numbers outside the range are clamped but malformed ones leave the DC empty, and in both cases
// the block itself must still be found.
TEST(Codes, FindCodedBlockReadsTheDc) {
  struct Case {
    std::string_view dc;
    std::optional<std::int64_t> expected;
  };
  for (const Case& c : {Case{"5000", 999}, Case{"-500", -99}, Case{" 15 ", 15}, Case{"12.5", std::nullopt},
                        Case{"", std::nullopt}, Case{"-", std::nullopt}}) {
    std::string html = "<div data-code=\"b1\" data-dc=\"" + std::string(c.dc) + "\">x</div>";
    auto block = find_coded_block(html, "b1");
    ASSERT_TRUE(block) << c.dc;
    EXPECT_EQ(block->dc, c.expected) << c.dc;
  }
  EXPECT_TRUE(find_coded_block("<img data-code=\"b1\">", "b1"));  // void elements found for rolls
  EXPECT_FALSE(find_coded_block("<p>data-code b1</p>", "b1"));
  EXPECT_TRUE(find_coded_block("<p DATA-CODE=b1>x</p>", "b1"));  // attribute names in any case
}

// The id holds '/' and '~', which a JSON pointer would have to escape, to show that it is matched
// as a plain key. Blocks b, d and e drop out: a negative number, a string and no record for this
// user.
TEST(Codes, UserProgress) {
  auto data = parse(R"({"codes":{"a":{"users":{"u/1~":50.9}},"b":{"users":{"u/1~":-3}},"c":{"users":{"u/1~":250}},
                        "d":{"users":{"u/1~":"40"}},"e":{"users":{}}}})");
  EXPECT_EQ(user_code_progress(data, "u/1~"), (std::vector<CodeProgress>{{"a", 50}, {"c", 100}}));
  EXPECT_TRUE(user_code_progress(parse(R"({"codes":[]})"), "u").empty());
}

// The stray quote ends data-check at "in", and the label is decoded on reading and escaped again
// on writing. The block id loses its surrounding spaces.
TEST(Codes, ReaderCopyOfABlock) {
  const std::string html =
      "<p>Before</p><div class=\"x\" data-code=\" cipher1 \" data-dc=\"15\" data-ladder=\"0:50\" data-check=\"in\"t\" "
      "data-check-label='A &amp; B'>The key lies <b>under</b> the stone</div><p>After</p>";
  auto out = render_coded_blocks(html, {}, "Entry00000000000");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->starts_with("<p>Before</p><div class=\"code coded\" data-code=\"cipher1\" data-check=\"in\" "
                               "data-check-label=\"A &amp; B\"><p>"))
      << *out;
  EXPECT_TRUE(out->ends_with("</p></div><p>After</p>")) << *out;
  // Neither the hidden words nor the numbers and attributes that describe the puzzle may appear
  // anywhere in the copy.
  for (std::string_view secret : {"key", "stone", "data-dc", "data-ladder", "15"}) {
    EXPECT_EQ(out->find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(render_coded_blocks(html, {}, "Entry00000000000"), out);  // the same on every render

  auto decoded = render_coded_blocks(html, {{"cipher1", 100}}, "Entry00000000000");
  ASSERT_TRUE(decoded);
  EXPECT_NE(decoded->find("class=\"code decoded\""), std::string::npos);
  EXPECT_NE(decoded->find(">The key lies <b>under</b> the stone</div>"), std::string::npos);
}

// A blank id or a void element makes no block. In the nested case the inner closing div must not
// end the block, so only "z" lies outside it, and an unclosed block is closed at the end of the
// text.
TEST(Codes, BlockBoundaries) {
  EXPECT_FALSE(render_coded_blocks("<p data-code=\"  \">x</p>", {}, "e"));
  EXPECT_FALSE(render_coded_blocks("<img data-code=\"b\">", {}, "e"));
  auto nested = render_coded_blocks("<div data-code=b><div>x</div>y</div>z", {{"b", 100}}, "e");
  EXPECT_EQ(nested, "<div class=\"code decoded\" data-code=\"b\"><div>x</div>y</div>z");
  auto unclosed = render_coded_blocks("<div data-code=b>x", {{"b", 100}}, "e");
  EXPECT_EQ(unclosed, "<div class=\"code decoded\" data-code=\"b\">x</div>");
  // With sixteen data attributes ahead of it, data-code comes seventeenth and is expected to go
  // unread.
  std::string seventeen = "<div";
  for (int i = 0; i < 16; ++i) seventeen += " data-k" + std::to_string(i) + "=v";
  EXPECT_FALSE(render_coded_blocks(seventeen + " data-code=b>x</div>", {}, "e"));
  EXPECT_EQ(clean_attribute_value(std::string(300, 'a')).size(), 200u);
}

// Returns the encoded content with the closing tag but no opening tag. A zero percent adds no
// progress entry, just as user_code_progress leaves zeros out, and an empty ladder text selects
// the default.
std::string encoded(std::string_view content, unsigned percent, std::string_view block = "b",
                    std::string_view ladder = "", std::optional<std::string> script = std::nullopt) {
  std::string ladder_text(ladder);
  CodedElement element{"div", std::string(block), ladder.empty() ? default_ladder() : parse_ladder(&ladder_text),
                       std::move(script), 0};
  std::string out;
  std::vector<CodeProgress> progress;
  if (percent > 0) progress.push_back({std::string(block), percent});
  encode_coded_text(progress, "Entry00000000000", element, content, out);
  return out;
}

// Expects two-letter words with one space between them, hence the step of three. It searches the
// whole output, so a pair that also occurs in the markup would count as shown.
std::size_t shown_words(const std::string& out, std::string_view words) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < words.size(); i += 3) {
    if (out.find(words.substr(i, 2)) != std::string::npos) ++count;
  }
  return count;
}

// The share is rounded down: of ten words, 9 percent shows none, 59 shows five and 60 shows six.
// Words shown at 50 must stay visible at 60, and the output must repeat for the same block but
// differ for another. A single word stays hidden even at 99.
TEST(PuzzleScript, ShowsAShareOfTheWordsThatGrows) {
  const std::string_view words = "aa bb cc dd ee ff gg hh ii jj";
  EXPECT_EQ(shown_words(encoded(words, 0), words), 0u);
  EXPECT_EQ(shown_words(encoded(words, 9), words), 0u);
  std::string at50 = encoded(words, 50);
  std::string at60 = encoded(words, 60);
  EXPECT_EQ(shown_words(at50, words), 5u);
  EXPECT_EQ(shown_words(encoded(words, 59), words), 5u);
  EXPECT_EQ(shown_words(at60, words), 6u);
  for (std::size_t i = 0; i < words.size(); i += 3) {
    if (at50.find(words.substr(i, 2)) != std::string::npos) {
      EXPECT_NE(at60.find(words.substr(i, 2)), std::string::npos);
    }
  }
  EXPECT_EQ(encoded(words, 50), at50);
  EXPECT_NE(encoded(words, 50, "other"), at50);
  EXPECT_EQ(shown_words(encoded("zz", 99), "zz"), 0u);
}

// The threshold follows the ladder's percentages: the default tops out at 90 and the one-step
// ladder at 40. The class is matched in any letter case.
TEST(PuzzleScript, KeyWordsAppearAtTheThreshold) {
  const std::string content = "<span class=\"Code-Key\">qq</span> rr";
  EXPECT_EQ(encoded(content, 89).find("qq"), std::string::npos);
  EXPECT_NE(encoded(content, 90).find("qq"), std::string::npos);
  EXPECT_NE(encoded(content, 40, "b", "0:40").find("qq"), std::string::npos);
}

// List items and the heading give three paragraphs, and the one with only punctuation adds none.
// Punctuation between words stays readable and is escaped.
TEST(PuzzleScript, ParagraphsGapsAndSigils) {
  std::string out = encoded("<ul><li>one</li><li>two</li></ul><h2>three</h2><p>..--..</p>", 0);
  EXPECT_EQ(out.substr(0, 3), "<p>");
  std::size_t paragraphs = 0;
  for (std::size_t at = out.find("<p>"); at != std::string::npos; at = out.find("<p>", at + 1)) ++paragraphs;
  EXPECT_EQ(paragraphs, 3u);
  EXPECT_TRUE(out.ends_with("</div>"));

  std::string gaps = encoded("a &amp; b &lt; c's", 0);
  EXPECT_NE(gaps.find(" &amp; "), std::string::npos);
  EXPECT_NE(gaps.find(" &lt; "), std::string::npos);
  EXPECT_NE(gaps.find("'"), std::string::npos);
  EXPECT_NE(encoded("a < b", 0).find("&lt;"), std::string::npos);

  // Measures the first span's text in bytes: a word of 40 letters comes out as only 24 sigils.
  std::string long_word = encoded(std::string(40, 'w'), 0);
  std::size_t begin = long_word.find("\">") + 2;
  std::size_t end = long_word.find("</span>");
  EXPECT_EQ((end - begin) / 3, 24u);  // default sigils are three bytes each

  std::string runic = encoded("word", 0, "b", "", "dwarvish");
  EXPECT_NE(runic.find("\xE1\x9A"), std::string::npos);  // dwarvish is written in runes
  // At 100 percent the content passes through with its markup intact, followed by the closing tag.
  EXPECT_EQ(encoded("<b>in</b>side", 100), "<b>in</b>side</div>");
}

// Tags between the words are dropped, so a content link they broke would be whole again once
// its words show: its '@' goes out as a character reference.
TEST(PuzzleScript, ALinkBrokenByTagsStaysBroken) {
  std::string out = encoded("<span class=code-key>@UUID[JournalEntry.c<i></i>x]</span> aa", 90);  // key words show
  EXPECT_NE(out.find("&#64;UUID[JournalEntry.cx]"), std::string::npos) << out;
  EXPECT_EQ(out.find('@'), std::string::npos) << out;
}

}  // namespace
}  // namespace kestu::server
