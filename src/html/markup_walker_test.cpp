/*
 * Checks the walker, the secret sections and the script escapes, the first two by turning each
 * walk into a short string and comparing it with one written by hand. trace lists the pieces
 * next_markup returns; sections_trace labels each run of text with the sections open around it,
 * which also exercises the OpenElement counts under SecretSections::step. The script test needs no
 * walker: it builds script data for each pair of escape levels and reads it back with
 * ScriptDataReader.
 */
#include "html/markup_walker.hpp"

#include <gtest/gtest.h>

namespace kestu::html {
namespace {

// The walk as a compact trace: tags as <name> or </name>, comments as C, hidden pieces as H.
std::string trace(std::string_view text) {
  // Text between pieces does not appear, so a sequence the walker takes for text shows as a
  // missing entry. Attributes of tags are left out too; only names are printed.
  MarkupWalker walker(text);
  std::string out;
  while (auto markup = next_markup(walker)) {
    if (!out.empty()) out += ' ';
    switch (markup->kind) {
      case MarkupKind::tag:
        out += markup->tag.closing ? "</" : "<";
        out += markup->tag.name + ">";
        break;
      case MarkupKind::comment: out += "C"; break;
      // Hidden pieces are printed with their source, which pins both ends; a comment is a bare C,
      // so its end shows only through the pieces after it.
      case MarkupKind::hidden: out += "H(" + std::string(text.substr(markup->begin, markup->end - markup->begin)) + ")"; break;
    }
  }
  return out;
}

TEST(MarkupWalker, ReadsMarkupAsABrowserTokenizerDoes) {
  struct Case {
    std::string_view name;
    std::string_view html;
    std::string_view trace;
  };
  // In the nested script case the reader goes from data to escaped at the comment opener, to
  // nested at the inner "<script>", and back to escaped at the first "</script>"; the "-->"
  // returns it to data, so the second "</script>" ends the element and "<b>" is a tag.
  const Case cases[] = {
      {"plain", "<p>a</p>", "<p> </p>"},
      {"comment hides a closing tag", "<div><!-- </div> --></div>", "<div> C </div>"},
      {"empty comments end at once", "<!--><b><!---><i>", "C <b> C <i>"},
      {"comment ended by --!>", "<!-- a --!><b>", "C <b>"},
      {"<!--!> does not end a comment", "<!--!><b>-->", "C"},
      {"unclosed comment runs to the end", "<div><!-- </div>", "<div> H(<!-- </div>)"},
      {"cdata is a bogus comment to the first >", "<![CDATA[</div>]]><b>", "H(<![CDATA[</div>) <b>"},
      {"processing instruction", "<?php </div> ?><b>", "H(<?php </div>) <b>"},
      {"doctype", "<!DOCTYPE html><b>", "H(<!DOCTYPE html>) <b>"},
      {"end tag without a letter", "</ div><b>", "H(</ div>) <b>"},
      {"empty end tag", "</><b>", "H(</>) <b>"},
      {"cut-off tag runs to the end", "<b><div class=\"secret\" id=\"a\"", "<b> H(<div class=\"secret\" id=\"a\")"},
      {"unclosed quote runs to the end", "<a title=\"</div>", "H(<a title=\"</div>)"},
      {"'<' before a digit or blank is text", "1 <2 < 3</b>", "</b>"},
      {"'</' at the end is text", "a</", ""},
      {"script is raw text", "<script>if (a</div>) x</script><b>", "<script> </script> <b>"},
      {"script end tag in capitals", "<script></div></SCRIPT ><b>", "<script> </script> <b>"},
      {"script escapes nest a script text", "<script><!--<script></script></div>--></script><b>",
       "<script> </script> <b>"},
      {"escaped script still ends at its end tag", "<script><!-- </script><b>", "<script> </script> <b>"},
      {"style", "<style></div></style >", "<style> </style>"},
      {"textarea", "<textarea></div><b></textarea>", "<textarea> </textarea>"},
      {"title", "<title></div></title>", "<title> </title>"},
      {"xmp iframe noembed noframes noscript",
       "<xmp></b></xmp><iframe></b></iframe><noembed></b></noembed><noframes></b></noframes><noscript></b></noscript>",
       "<xmp> </xmp> <iframe> </iframe> <noembed> </noembed> <noframes> </noframes> <noscript> </noscript>"},
      {"self-closing raw-text element still opens", "<textarea/></div></textarea>", "<textarea> </textarea>"},
      {"unclosed raw text runs to the end", "<textarea></div>", "<textarea>"},
      {"plaintext runs to the end", "<plaintext></plaintext></div>", "<plaintext>"},
      {"near-miss end tag is text", "<style></styles></style>", "<style> </style>"},
      {"raw-text end tag cut off", "<style>a</style", "<style>"},
      {"raw-text end tag with a cut-off attribute", "<style>a</style x=\"", "<style> H(</style x=\")"},
      {"attribute holding >", "<div title=\"a>b\"><b>", "<div> <b>"},
  };
  for (const Case& c : cases) EXPECT_EQ(trace(c.html), c.trace) << c.name;
}

// The secret sections open at each run of text, as ids joined by '/', '-' for one without an id.
std::string sections_trace(std::string_view text) {
  MarkupWalker walker(text);
  SecretSections sections;
  std::string out;
  std::size_t run = 0;
  auto note_run = [&](std::size_t end) {
    // Adjacent pieces leave an empty run, which is not printed.
    if (end <= run) return;
    std::string ids;
    for (const auto& open : sections.open) ids += (ids.empty() ? "" : "/") + open.id.value_or("-");
    out += std::string(text.substr(run, end - run)) + "[" + ids + "]";
  };
  while (auto markup = next_markup(walker)) {
    // The run is labelled before the tag is counted: text ahead of an end tag still lies inside
    // the section that tag closes.
    note_run(markup->begin);
    run = markup->end;
    if (markup->kind == MarkupKind::tag) sections.step(markup->tag);
  }
  note_run(text.size());
  return out;
}

TEST(SecretSections, EachSectionEndsWhereABrowserEndsIt) {
  struct Case {
    std::string_view name;
    std::string_view html;
    std::string_view trace;
  };
  // In the case with same-named elements, the inner p raises the depth of a to 2 and its end tag
  // lowers it to 1, so y is still inside; the second end tag reaches 0 before z.
  const Case cases[] = {
      {"nested", "<div class=secret id=a>x<div class=secret id=b>y</div>z</div>w", "x[a]y[a/b]z[a]w[]"},
      {"same-named elements counted", "<p class=secret id=a><p>x</p>y</p>z", "x[a]y[a]z[]"},
      {"an end tag in a cell ends nothing opened outside",
       "<div class=secret id=a><table><tr><td></div>x</td></tr></table>y</div>z", "x[a]y[a]z[]"},
      {"a cell closes what opened in it", "<div class=secret id=a><table><tr><td><div>x</td></tr></table>y</div>z",
       "x[a]y[a]z[]"},
      {"the end of a section ends those inside it", "<div class=secret id=a><span class=secret id=b>x</div>y</span>z",
       "x[a/b]y[]z[]"},
      {"void and self-closing", "<img class=secret id=a>x<span class=secret id='b'/>y", "x[]y[b]"},
      {"no id", "<b class=secret>x</b>y", "x[-]y[]"},
      {"end tag in a comment", "<b class=secret id=a><!-- </b> -->x</b>y", "x[a]y[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(sections_trace(c.html), c.trace) << c.name;
}

// Text written in place of other text inside a script leads the escape to where that text
// left it, and leaves it so that the byte after it reads as it did after that text.
TEST(ScriptData, EscapeChangesReachTheirEscape) {
  struct Level {
    ScriptEscape escape;
    std::string_view reached_by;  // script data that ends escaped so, between tokens
  };
  // The letter after the comment opener clears its two dashes; straight after them, the '>'
  // appended below would end the escape.
  const Level levels[] = {
      {ScriptEscape::none, "a"}, {ScriptEscape::escaped, "<!--a"}, {ScriptEscape::nested, "<!--<script>a"}};
  for (const Level& from : levels) {
    ASSERT_EQ(script_escape_after(ScriptEscape::none, from.reached_by), from.escape);
    // Pairs with equal levels are included; the change is then empty and the text must stay at its
    // level.
    for (const Level& to : levels) {
      std::string written = std::string(from.reached_by) + std::string(script_escape_change(from.escape, to.escape));
      EXPECT_EQ(script_escape_after(ScriptEscape::none, written), to.escape) << written;
      // A '>' must not alter the level, as it would if the change to an escape ended in two
      // dashes.
      EXPECT_EQ(script_escape_after(ScriptEscape::none, written + ">"), to.escape) << written << "> ";
      // Where the element ends follows: only outside a nested text does the end tag end it.
      std::string element = written + "</script>x";
      std::size_t end = ScriptDataReader(element, 0).find_end();
      // For a nested level the "</script>" only leaves the nesting, the text then ends, and
      // find_end returns npos, so both sides are false.
      EXPECT_EQ(end == written.size(), to.escape != ScriptEscape::nested) << element;
    }
  }
}

}  // namespace
}  // namespace kestu::html
