/*
 * Runs secret_pass and mention_pass over tables of small markup texts and compares the results
 * with the exact expected bytes. A pass returns nothing for an unchanged text, so the tables are
 * compared through a fallback to the input. Several tests feed a result back in, because a
 * rewritten text has to be stable under a second pass. Two other readers serve as yardsticks:
 * html5lib, when installed, confirms the premise of the tricky table, and html_links reads texts
 * as the link index does. The revealed and hidden ids are listed in byte order, since both passes
 * look them up by binary search.
 */
#include "server/richtext/hide_passes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "server/richtext/view.hpp"
#include "server/world/link_text.hpp"
#include "testing/shell.hpp"

namespace kestu::server {
namespace {

// Gives the text a reader would get: the rewritten copy, or the input itself when the pass reports
// no change. The two outcomes look alike here, so a test that cares whether a copy was made calls
// secret_pass directly. With no second argument every secret section is withheld.
std::string secret_view(std::string_view text, const std::vector<std::string>& revealed = {}) {
  auto out = secret_pass(text, revealed);
  return out ? *out : std::string(text);
}

// One row of a table. The views point at string literals, which outlive the tests; a row whose
// expected text is put together at run time needs an owning string instead, as in ScriptCase.
struct Case {
  std::string_view name;
  std::string_view text;
  std::string_view expected;
};

// Well-formed markup: what the secret pass of a player's copy gives.
TEST(SecretPass, SectionsAreRemovedOrRevealed) {
  // Has to stay in byte order ("mine" before "open"), or the binary search in the pass can miss an
  // id and withhold its section.
  const std::vector<std::string> revealed{"mine", "open"};
  // On reveal only the attribute's own bytes are replaced, which explains the odd blank in the
  // last row: the first class becomes class="revealed", the second is replaced by nothing, and the
  // space in front of it stays, giving "id=mine >". The void row shows that an img opens no
  // section, so "b" after it is kept without any end tag.
  const Case cases[] = {
      {"removed with its content", "<p>a</p><div class=\"secret\" id=\"x\"><p>b</p></div><p>c</p>", "<p>a</p><p>c</p>"},
      {"revealed keeps content, class replaced", "<div class=\"note secret\" id=\"open\" title=t>b</div>",
       "<div class=\"revealed\" id=\"open\" title=t>b</div>"},
      {"nested same-name elements are counted", "<div class=secret><div>a</div>b</div>c", "c"},
      {"unclosed section removes the rest", "a<section class=secret>b<p>c", "a"},
      {"void secret element alone", "a<img class=secret src=x>b", "ab"},
      {"no id: never revealed", "<div class=secret>x</div>y", "y"},
      {"revealed section judges nested ones on their own", "<div class=secret id=open>a<span class=secret>b</span>c</div>",
       "<div class=\"revealed\" id=open>ac</div>"},
      {"closing tag with class secret does nothing", "a</div class=secret>b", "a</div class=secret>b"},
      {"second secret class dropped on reveal", "<p class=secret id=mine class='x secret'>a</p>",
       "<p class=\"revealed\" id=mine >a</p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(secret_view(c.text, revealed), c.expected) << c.name;
}

// Checks that the optional is empty, not just that the text is equal, so an identical copy would
// fail here.
TEST(SecretPass, ProseMentioningSecretIsNotCopied) {
  // The word gets past the early check and the whole text is walked, but no tag carries the class,
  // so nothing is marked as changed.
  EXPECT_FALSE(secret_pass("<p>The secret door</p>", {}));
  // Has neither "secret" nor "&#", so the pass returns before it walks the markup at all.
  EXPECT_FALSE(secret_pass("<p>nothing here</p>", {}));
}

// Markup written to trick a reader that is not a browser: the hidden words must never reach
// the player, and markup the browser reads without showing may not carry them either.
const Case tricky_cases[] = {
    {"comment hides a closing tag", "<div class=secret><!-- </div> -->HIDDEN</div>ok", "ok"},
    {"unclosed comment inside a section", "<div class=secret>HIDDEN<!-- </div>", ""},
    {"unclosed comment outside is dropped", "<p class=secret></p>ok<!-- HIDDEN", "ok"},
    {"script raw text", "<div class=secret><script>x='</div>'</script>HIDDEN</div>ok", "ok"},
    {"script escape nesting", "<div class=secret><script><!--<script></script></div>HIDDEN--></script></div>ok", "ok"},
    {"style raw text", "<div class=secret><style></div></style>HIDDEN</div>ok", "ok"},
    {"textarea", "<div class=secret><textarea></div>HIDDEN</textarea>HIDDEN</div>ok", "ok"},
    {"title", "<div class=secret><title></div></title>HIDDEN</div>ok", "ok"},
    {"xmp", "<div class=secret><xmp></div></xmp>HIDDEN</div>ok", "ok"},
    {"iframe", "<div class=secret><iframe></div></iframe>HIDDEN</div>ok", "ok"},
    {"noembed", "<div class=secret><noembed></div></noembed>HIDDEN</div>ok", "ok"},
    {"noframes", "<div class=secret><noframes></div></noframes>HIDDEN</div>ok", "ok"},
    {"plaintext", "<div class=secret><plaintext></div>HIDDEN", ""},
    {"attribute holding >", "<div class=secret title='></div>'>HIDDEN</div>ok", "ok"},
    {"attribute holding a closing tag", "<div class=\"secret\"><a title=\"</div>\">HIDDEN</a></div>ok", "ok"},
    {"uppercase tags and class", "<DIV CLASS=SECRET>HIDDEN</Div>ok", "ok"},
    {"nested secrets", "<div class=secret>A<div class=secret>B</div>HIDDEN</div>ok", "ok"},
    {"class by character reference", "<div class=\"&#115;ecret\">HIDDEN</div>ok", "ok"},
    {"class by hex reference", "<div class='&#x53;ECRET'>HIDDEN</div>ok", "ok"},
    {"token split by a named tab", "<div class=\"x&Tab;secret\">HIDDEN</div>ok", "ok"},
    {"entity-encoded text stays text", "<div class=secret>&lt;/div&gt;HIDDEN</div>ok", "ok"},
    {"self-closing secret element has content", "<div class=\"secret\" id=\"x\"/>HIDDEN</div>ok", "ok"},
    {"self-closing inner element counts as opening", "<div class=secret><div/>HIDDEN</div>HIDDEN</div>ok", "ok"},
    {"cut-off tag at the end", "ok<section class=\"secret\" id=\"a\" title=\"HIDDEN", "ok"},
    {"cut-off tag inside a section", "<div class=secret><a title=\"</div>HIDDEN", ""},
    {"cdata does not end a section", "<div class=secret><![CDATA[</div>]]>HIDDEN</div>ok", "ok"},
    {"processing instruction", "<div class=secret><?x </div>?>HIDDEN</div>ok", "ok"},
    {"bogus comment outside is dropped", "<p class=secret></p>ok<!HIDDEN>", "ok"},
    {"end tag without a name", "<div class=secret></ div>HIDDEN</div>ok", "ok"},
    {"end tag out of scope in a table cell", "<div class=secret><table><tr><td></div>HIDDEN</td></tr></table>HIDDEN</div>ok", "ok"},
    {"end tag out of scope in an object", "<span class=secret><object></span>HIDDEN</object></span>ok", "ok"},
    {"elements closed inside a cell", "<div class=secret><table><tr><td><div>HIDDEN</div><div>HIDDEN</td></tr></table></div>ok", "ok"},
    {"secret after a '<' of text", "a<<div class=secret>HIDDEN</div>div class=secret>b", "a&lt;div class=secret>b"},
    {"a link's bracket cut by a section", "@UUID[JournalEntry.c<b class=secret>HIDDEN</b>]{x}ok",
     "&#64;UUID[JournalEntry.c]{x}ok"},
    {"a link's type word cut by dropped markup", "@UU<!HIDDEN>ID[JournalEntry.c] @a[b] <i class=secret>HIDDEN</i>@b",
     "&#64;UUID[JournalEntry.c] @a[b] @b"},
};

// No id is revealed here, so each section in the table is withheld. The search for HIDDEN does not
// lean on the expected column: a row whose expected text held the word by mistake would still
// fail.
TEST(SecretPass, ReadsTrickyMarkupAsABrowserDoes) {
  for (const Case& c : tricky_cases) {
    std::string out = secret_view(c.text);
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_EQ(out.find("HIDDEN"), std::string::npos) << c.name;
    // Guards the seams that removal leaves. In "a<<div class=secret>HIDDEN</div>div
    // class=secret>b" the lone '<' would join the "div class=secret>" after the gap into a new
    // section; written as "&lt;" it stays text, and the second pass finds nothing to remove.
    EXPECT_EQ(secret_view(out), out) << c.name << ": a second pass changes nothing";
  }
}

// Text a real browser parser (html5lib: the HTML standard's tokenizer and tree construction)
// shows outside every secret element of a text.
std::optional<std::string> browser_text_outside_secrets(std::string_view html) {
  // Probed once per test process, since each probe starts a Python interpreter. An empty optional
  // therefore means that the library is missing, never that the text shows nothing.
  static const bool available = std::system("/usr/bin/python3 -c 'import html5lib' 2>/dev/null") == 0;
  if (!available) return std::nullopt;
  // The process id keeps test processes running at the same time from overwriting each other's
  // input. Calls within one process reuse the name, which works because they run one after
  // another.
  std::filesystem::path input = std::filesystem::temp_directory_path() / ("kestu-html-" + std::to_string(::getpid()));
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the command below reads it. Binary mode keeps the bytes as they are.
  std::ofstream(input, std::ios::binary) << html;
  // KESTU_SOURCE_DIR has to be defined by the build as a string literal, because it is joined with
  // its neighbours at compile time. The markup travels in a file rather than on the command line,
  // so its quotes and angle brackets never meet the shell.
  std::string command = "/usr/bin/python3 " KESTU_SOURCE_DIR "/src/server/richtext/testdata/browser_secret_text.py < " +
                        input.string();
  std::string out = kestu::test_support::run_shell(command).output;
  std::filesystem::remove(input);
  return out;
}

// The table's premise checked against a browser's reading: in the stored text every hidden
// word stands inside a secret element or is never shown.
TEST(SecretPass, TrickyCasesHideTheWordsInABrowser) {
  // The empty text only asks whether the library is there. Without it the test is skipped and not
  // failed, so the suite still runs on a machine that lacks it.
  if (!browser_text_outside_secrets("")) GTEST_SKIP() << "python3-html5lib is not installed";
  for (const Case& c : tricky_cases) {
    auto shown = browser_text_outside_secrets(c.text);
    // Stops the test before the optional is dereferenced below.
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->find("HIDDEN"), std::string::npos) << c.name << ": " << *shown;
  }
}

// The link index and the secret pass read sections one way: a link the index finds inside a
// section withheld from the reader is exactly a link the secret pass removes, so a link the
// view leaves off the reader's hidden list never reaches the reader.
TEST(SecretPass, RemovesExactlyTheLinksTheIndexFindsInWithheldSections) {
  // Sections without an id, or with one other than "open", are withheld; a link inside nested
  // sections is readable only when all of them are revealed.
  const std::vector<std::string> revealed{"open"};
  // Ids are unique within a case, because links are matched by id below. The img case, traced: m1
  // sits on a revealed void element and is kept, m2 on a withheld one and goes with its tag, and
  // m3 goes too, since the '/' in "<span class=secret/>" does not close the span and the section
  // runs to the end of the text.
  const std::string_view cases[] = {
      "<div class=secret><table><tr><td><div></td></tr></table></div><p><i data-mention=m1></i></p>",
      "<div class=secret><table><tr><td></div><i data-mention=m1></i></td></tr></table><i data-mention=m2></i></div>"
      "<i data-mention=m3></i>",
      "<div class=secret id=open><span class=secret>x</div> <b class=secret>y</span> <i data-mention=m1></i></b>"
      "<i data-mention=m2></i>",
      "<div class=secret id=open><i data-mention=m1></i><p class=secret id=open><p>@UUID[JournalEntry.m2]</p>"
      "<i data-mention=m3></i></p></div><i data-mention=m4></i>",
      "<section class=secret><object></section><i data-mention=m1></i></object></section><i data-mention=m2></i>",
      "<img class=secret id=open data-mention=m1><img class=secret data-mention=m2><span class=secret/>"
      "<i data-mention=m3></i>",
      "<b class=secret><!-- </b> --><i data-mention=m1></i></b><script></b></script><i data-mention=m2></i>",
  };
  for (std::string_view html : cases) {
    std::string kept = secret_view(html, revealed);
    std::vector<FoundLink> kept_links = html_links(kept).links;
    // Walks the links of the stored text, not of the copy, so that removed ones are judged as
    // well.
    for (const FoundLink& link : html_links(html).links) {
      // Takes the target as an EntryRef, so a link added to these cases has to point at an entry.
      const std::string& id = std::get<EntryRef>(link.target).id;
      bool found = std::any_of(kept_links.begin(), kept_links.end(),
                               [&](const FoundLink& k) { return std::get<EntryRef>(k.target).id == id; });
      // The equality fails in both directions: for a withheld link that survives in the copy, and
      // for a readable one that was removed along with something else.
      EXPECT_EQ(contains_all(link.blocks, revealed), found) << id << " in " << html << " -> " << kept;
    }
  }
}

// Only markup that a browser drops unseen is taken out, and a properly closed comment is not
// counted as such. Dropping the div first copies everything before it, the comment included.
TEST(SecretPass, WellFormedCommentsStay) {
  EXPECT_EQ(secret_view("<!-- note --><div class=secret>x</div><p>y</p>"), "<!-- note --><p>y</p>");
}

TEST(MentionPass, HidesMentionsAndLinksOfHiddenDocuments) {
  // A page is keyed as its journal's id, a dot and its own id, an entry by its id alone. The page
  // link that names the journal and the relative ".Page000000000000" both come to the first key,
  // the latter through the base id passed below.
  const std::vector<std::string> hidden{"Base0000000000000.Page000000000000", "Hidden0000000000"};
  // Where a row expects "&#64;", a reference was left open in front of a replaced one. Its '@' is
  // written as a character reference so that it cannot read on across the placeholder to a later
  // ']' and form a link the text never had.
  const Case cases[] = {
      {"mention with its content", "<p>See <span data-mention=\"Hidden0000000000\">The <b>Vault</b></span>.</p>",
       "<p>See <span data-mention=\"\">(hidden)</span>.</p>"},
      {"visible mention stays", "<span data-mention=\"Seen000000000000\">x</span>",
       "<span data-mention=\"Seen000000000000\">x</span>"},
      {"empty mention stays", "<span data-mention=\"\">x</span>", "<span data-mention=\"\">x</span>"},
      {"closing tag never replaced", "a</span data-mention=\"Hidden0000000000\">b", "a</span data-mention=\"Hidden0000000000\">b"},
      {"mention by character reference", "<a data-mention=\"&#72;idden0000000000\">Vault</a>!",
       "<span data-mention=\"\">(hidden)</span>!"},
      {"mention attribute in capitals", "<A DATA-MENTION=Hidden0000000000>Vault</A>!",
       "<span data-mention=\"\">(hidden)</span>!"},
      {"self-closing mention keeps its content hidden", "<span data-mention='Hidden0000000000'/>Vault</span>!",
       "<span data-mention=\"\">(hidden)</span>!"},
      {"void mention", "<img data-mention=Hidden0000000000>x", "<span data-mention=\"\">(hidden)</span>x"},
      {"content link with its label", "Go @UUID[JournalEntry.Hidden0000000000]{The Vault} now",
       "Go <span data-mention=\"\">(hidden)</span> now"},
      {"short content link", "@JournalEntry[Hidden0000000000#Rules]", "<span data-mention=\"\">(hidden)</span>"},
      {"page link", "@UUID[JournalEntry.Base0000000000000.JournalEntryPage.Page000000000000]{P}",
       "<span data-mention=\"\">(hidden)</span>"},
      {"relative page link", "@UUID[.Page000000000000]{P}", "<span data-mention=\"\">(hidden)</span>"},
      {"visible content link stays", "@UUID[JournalEntry.Seen000000000000]{Seen}", "@UUID[JournalEntry.Seen000000000000]{Seen}"},
      {"a broken reference swallows nothing",
       "@UUID[JournalEntry.Hidden0000000000]{x @UUID[y} @UUID[JournalEntry.Hidden0000000000]{Lord}",
       "<span data-mention=\"\">(hidden)</span> <span data-mention=\"\">(hidden)</span>"},
      {"a reference inside an unclosed bracket", "@UUID[JournalEntry.Seen000000000000 @JournalEntry[Hidden0000000000]{Lord}",
       "&#64;UUID[JournalEntry.Seen000000000000 <span data-mention=\"\">(hidden)</span>"},
      {"in raw text the placeholder is text: a broken reference before it stays broken",
       "<textarea>@UUID[.Pagex @UUID[.Page000000000000] y]</textarea>",
       "<textarea>&#64;UUID[.Pagex <span data-mention=\"\">(hidden)</span> y]</textarea>"},
      {"mention in a comment is no mention", "<!-- <span data-mention=Hidden0000000000> -->x",
       "<!-- <span data-mention=Hidden0000000000> -->x"},
  };
  for (const Case& c : cases) {
    auto out = mention_pass(c.text, hidden, "Base0000000000000");
    // Rows for visible or inert markup expect the input back, which the pass reports as nothing.
    std::string view = out ? *out : std::string(c.text);
    EXPECT_EQ(view, c.expected) << c.name;
    auto again = mention_pass(view, hidden, "Base0000000000000");
    // The placeholder is itself a mention element, but with an empty id, which the pass skips;
    // otherwise each run would replace it again. Expecting nothing is stricter than comparing
    // texts, as it also rules out a needless copy.
    EXPECT_FALSE(again) << c.name << ": a second pass changes nothing";
  }
}

// A reference written inside another's label: both are found, their spans overlap, and the
// player's copy walks over them once, never repeating the text after them.
TEST(MentionPass, NestedReferencesAreCopiedOnce) {
  // Each row carries its own hidden list, as the text is the same for all of them.
  struct NestedCase {
    std::string_view name;
    std::vector<std::string> hidden;
    std::string_view expected;
  };
  // The outer label opens at "{re]" and runs to the first '}', the one that closes "{rel}". Both
  // references therefore end at the same byte, and the inner one lies wholly inside the outer
  // label.
  const std::string_view text =
      "<p>@JournalEntry[qrstuvwxyzabcdef]{re] @UUID[JournalEntry.abcdefghijklmnop]{rel} tail</p>";
  // With both hidden, the outer one is replaced first and the inner then begins inside the dropped
  // range, so it adds no second placeholder. With only the inner hidden, the outer '@' stays as it
  // is, because its bracket is already complete.
  const NestedCase cases[] = {
      {"both hidden", {"abcdefghijklmnop", "qrstuvwxyzabcdef"}, "<p><span data-mention=\"\">(hidden)</span> tail</p>"},
      {"outer hidden", {"qrstuvwxyzabcdef"}, "<p><span data-mention=\"\">(hidden)</span> tail</p>"},
      {"inner hidden", {"abcdefghijklmnop"},
       "<p>@JournalEntry[qrstuvwxyzabcdef]{re] <span data-mention=\"\">(hidden)</span> tail</p>"},
  };
  for (const NestedCase& c : cases) {
    auto out = mention_pass(text, c.hidden, "Base000000000000");
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, c.expected) << c.name;
    // The expected text shows this already; the separate search names the id that leaked when a
    // row fails.
    for (const std::string& id : c.hidden) EXPECT_EQ(out->find(id), std::string::npos) << c.name;
    // The first and the last occurrence are at the same index only when there is exactly one.
    EXPECT_EQ(out->find(" tail"), out->rfind(" tail")) << c.name << ": the tail appears once";
  }
}

// References that overlap without nesting: the second begins in the first's label and ends
// after it. Every byte of a hidden one is gone, and the text after both comes once.
TEST(MentionPass, OverlappingReferencesAreCopiedOnce) {
  // The first label ends at the first '}', which stands inside the second reference's bracket.
  // That makes the second id "Inner}", brace included, and lets its range run on past the first
  // one to the end of "{LABEL}".
  const std::string_view text = "a @UUID[JournalEntry.Outer0000000000]{x @UUID[JournalEntry.Inner}]{LABEL} z";
  const std::vector<std::string> both{"Inner}", "Outer0000000000"};
  // The second range begins before the point already dropped, so it only moves the end of the gap
  // forward from "Inner}" to "{LABEL}": one placeholder for both. The optional is compared
  // directly, so an empty one fails too.
  EXPECT_EQ(mention_pass(text, both, "B"), "a <span data-mention=\"\">(hidden)</span> z");
  const std::vector<std::string> inner{"Inner}"};
  EXPECT_EQ(mention_pass(text, inner, "B"), "a @UUID[JournalEntry.Outer0000000000]{x <span data-mention=\"\">(hidden)</span> z");
}

// A reference hidden inside a script whose bracket or label holds a "<!--", a "<script" or a
// "-->" changes the escape of the script data around it. Its replacement leaves the escape as
// the reference did, so the script still ends where it ended: a hidden link or mention that
// stood after it stays hidden, and one that stood in it is not brought out of it.
TEST(MentionPass, ReferencesHiddenInAScriptLeaveItsEndWhereItWas) {
  // In byte order, like any hidden list. The first key comes from the relative reference in
  // "@Embed[.\"< -->]", read against the base "B"; the last one ends in a brace for the
  // overlapping case.
  const std::vector<std::string> hidden{"B.\"<", "H0000000000000000", "H0000000000000002}"};
  const std::string placeholder(hidden_mention_placeholder);
  struct ScriptCase {
    std::string_view name;
    std::string_view text;
    // Owns its text, because the rows are joined around the placeholder at run time and a view
    // would dangle.
    std::string expected;
  };
  // Take the "<!--" in the label. The stored script is escaped after the reference, so
  // "<script></script>" only nests and the mention behind it is script text. The placeholder holds
  // no "<!--", so without help that "</script>" would end the element and turn the mention into a
  // real one. The pass therefore writes "<!-- " before the text that follows. Adjacent references
  // are treated as a single gap, with one such insert after the last placeholder.
  const ScriptCase cases[] = {
      {"a \"-->\" in the bracket ends the nesting", "<script><!--<script/@Embed[.\"< -->]</script/@Embed[.\"<]",
       "<script><!--<script/" + placeholder + "--></script/@Embed[.\"<]"},
      {"a \"<!--\" in the label escapes",
       "<script>@UUID[JournalEntry.H0000000000000000]{<!--}<script></script><i data-mention=H0000000000000000>x</i>"
       "--></script>",
       "<script>" + placeholder + "<!-- <script></script><i data-mention=H0000000000000000>x</i>--></script>"},
      {"a \"<script>\" in the label nests",
       "<script><!--@UUID[JournalEntry.H0000000000000000]{<script>}</script><i data-mention=H0000000000000000>x</i>"
       "--></script>",
       "<script><!--" + placeholder + "<script></script><i data-mention=H0000000000000000>x</i>--></script>"},
      {"a \"</script>\" in the label leaves the nesting",
       "<script><!--<script>@UUID[JournalEntry.H0000000000000000]{</script>}</script><i data-mention=H0000000000000000>"
       "x</i>",
       "<script><!--<script>" + placeholder + "</script></script>" + placeholder},
      {"overlapping references: the escape after the second counts",
       "<script><!--<script>@UUID[JournalEntry.H0000000000000000]{x @UUID[JournalEntry.H0000000000000002} -->]{y}"
       "</script><i data-mention=H0000000000000000>x</i>",
       "<script><!--<script>" + placeholder + "--></script>" + placeholder},
      {"adjacent references: one change for both",
       "<script>@UUID[JournalEntry.H0000000000000000]{<!--}@UUID[JournalEntry.H0000000000000000]{<script>}"
       "</script><i data-mention=H0000000000000000>x</i>--></script>",
       "<script>" + placeholder + placeholder + "<!--<script></script><i data-mention=H0000000000000000>x</i>--></script>"},
      {"a reference that leaves the escape as it found it needs nothing",
       "<script><!--@UUID[JournalEntry.H0000000000000000]{a-b}--></script>x",
       "<script><!--" + placeholder + "--></script>x"},
  };
  for (const ScriptCase& c : cases) {
    auto out = mention_pass(c.text, hidden, "B");
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, c.expected) << c.name;
    // Some results still hold a hidden id as plain script text, so a search for the bytes would be
    // wrong here. What counts is that the link index reads no hidden link in the result.
    for (const FoundLink& link : html_links(*out).links) {
      EXPECT_FALSE(std::binary_search(hidden.begin(), hidden.end(), hidden_reference_key(link.target, "B")))
          << c.name << ": a hidden link reads again in " << *out;
    }
    // Also shows that the escape text written after a gap does not call for more of itself on the
    // next run.
    EXPECT_FALSE(mention_pass(*out, hidden, "B")) << c.name << ": a second pass changes nothing";
  }
}

}  // namespace
}  // namespace kestu::server
