/*
 * Tests the path from a stored document to the copy a reader receives. The first tests build
 * documents, index them and check the ViewContext and the copy made from it; some call the
 * redaction helpers with a context written by hand. Later tests create documents through the op
 * engine and read them back through visible_documents_for, which also exercises the link index
 * kept by the world. Most cases pair a reader who lacks something with an owner or GM who has it.
 * An index built by hand must come after the documents are complete, because the view takes its
 * links from it.
 */
#include "server/richtext/view.hpp"

#include <gtest/gtest.h>

#include <map>

#include "server/systems/systems.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using testing::doc;
using testing::id16;
using testing::parse_json;
using testing::same_document;

// The first value says whether the reader understands all languages, the second lists the known
// ones.
const ReaderLanguages only_common{false, {"common"}};
const ReaderLanguages everything{true, {}};

// Gives everyone the stated level by default. Documents made without this helper serve below as
// the ones a player cannot see.
Document visible(Document d, AccessLevel level = AccessLevel::observer) {
  d.ownership.default_level = level;
  return d;
}

// The entry holds a secret, a foreign passage and a hidden pin to a missing document, each of
// which would change a player's copy. For the GM the context stays empty, and redact_for_user
// returns nothing, meaning that the stored document itself is sent.
TEST(View, GmSeesEverythingPlainly) {
  Document entry = doc("entry", DocKind::entry,
                       R"({"body":{"html":"<div class=secret>x</div><span data-lang=elvish>y</span>"},
                           "reveals":{"a":"all"},"pins":[{"entry":"Missing000000000","hidden":true}]})");
  DocumentMap docs{{entry.id, entry}};
  LinkIndex index = build_link_index(docs);
  ViewContext context = user_view_of_document(docs, index, testing::gm_user, entry, everything);
  EXPECT_TRUE(context.revealed.empty() && context.hidden.empty() && context.foreign.empty() && context.progress.empty());
  EXPECT_FALSE(context.redact || context.stub);
  EXPECT_FALSE(redact_for_user(entry, context));
}

// One entry with a link in each position that matters: in open text, in a revealed, an unrevealed
// and an unnamed secret section, in a pin and in a hidden pin. The ids that have no document
// behind them count as unseen.
TEST(View, PlayerContextOfAnEntry) {
  const std::string seen = id16("seen"), unseen = id16("unseen"), missing = id16("missing");
  Document entry = visible(doc("entry", DocKind::entry, R"({"body":{"html":"<i data-mention=\")" + seen + R"(\"></i><i data-mention=\")" + unseen + R"(\"></i><i data-mention=\")" + missing + R"(\"></i>)"
      R"(<div class=secret id=open><i data-mention=\"InOpen0000000000\"></i></div>)"
      R"(<div class=secret id=closed><i data-mention=\"InClosed00000000\"></i></div>)"
      R"(<div class=secret><i data-mention=\"NoId000000000000\"></i></div>)"
      R"(<p data-lang=elvish>x</p>"},
      "reveals":{"open":[")" + testing::player_user.id + R"("],"all":"all","arr":["all"]},
      "codes":{"b1":{"users":{")" + testing::player_user.id + R"(":40}}},
      "pins":[{"entry":")" + unseen + R"("},{"entry":"Pinned0000000000","hidden":true}]})"));
  DocumentMap docs{{entry.id, entry}, {seen, visible(doc("seen", DocKind::entry))}, {unseen, doc("unseen", DocKind::entry)}};
  LinkIndex index = build_link_index(docs);
  ViewContext player = user_view_of_document(docs, index, testing::player_user, entry, only_common);
  EXPECT_TRUE(player.redact);
  // "all" is listed here as the name of a section whose value is "all". The section "arr" is left
  // out, because an array is searched for user ids.
  EXPECT_EQ(player.revealed, (std::vector<std::string>{"all", "open"}));
  // The unseen entry is both mentioned and pinned but listed once. Links in the closed and unnamed
  // sections and the hidden pin are absent, as the player does not receive those parts. Capitals
  // sort before small letters.
  EXPECT_EQ(player.hidden, (std::vector<std::string>{"InOpen0000000000", missing, unseen}));
  EXPECT_EQ(player.foreign, std::vector<std::string>{"elvish"});
  EXPECT_EQ(player.progress, (std::vector<CodeProgress>{{"b1", 40}}));

  Document owned = entry;
  owned.ownership = testing::owned_by(testing::player_user.id);
  // The map must hold the new ownership too, so that lookups by id agree with the document passed
  // in. The text is unchanged, so the index still fits.
  docs[owned.id] = owned;
  ViewContext owner = user_view_of_document(docs, index, testing::player_user, owned, only_common);
  EXPECT_FALSE(owner.redact);
  EXPECT_TRUE(owner.foreign.empty());
  // The owner receives secret sections and hidden pins, so their links now have to be hidden as
  // well: six keys instead of three.
  EXPECT_EQ(owner.hidden, (std::vector<std::string>{"InClosed00000000", "InOpen0000000000", "NoId000000000000", "Pinned0000000000",
                                                    missing, unseen}));
}

// Covers the kinds that take their own branches: a page with its text under "text", a chat message
// with one language for the whole message, and a combatant whose combat asks for blank stubs.
TEST(View, PagesChatsAndCombatants) {
  const std::string unseen = id16("unseen");
  Document page = visible(doc("page", DocKind::page,
                              R"({"text":{"content":"<p>@UUID[JournalEntry.)" + unseen + R"(]{The Vault}</p><p class=secret>s</p>"}})",
                              "entry"));
  Document chat = visible(doc("chat", DocKind::chat_message, R"({"language":"elvish","content":"Hello"})"));
  Document common_chat = visible(doc("chat2", DocKind::chat_message, R"({"language":"common","content":"Hello"})"));
  Document combat = visible(doc("combat", DocKind::combat, R"({"unseen":"blank"})"));
  Document combatant = visible(doc("fighter", DocKind::combatant, R"({"seen":false,"initiative":12,"group":"","x":1})", "combat"));
  // The documents are copied into the map, so all of them must be finished before this point.
  DocumentMap docs{{page.id, page}, {unseen, doc("unseen", DocKind::entry)}, {chat.id, chat}, {combat.id, combat},
                   {combatant.id, combatant}};
  LinkIndex index = build_link_index(docs);

  ViewContext page_view = user_view_of_document(docs, index, testing::player_user, page, only_common);
  EXPECT_TRUE(page_view.redact);
  EXPECT_EQ(page_view.hidden, std::vector<std::string>{unseen});
  Document page_copy = redacted_copy(page, page_view);
  // The label goes together with the reference, since "The Vault" would give away the name. The
  // secret paragraph disappears without a trace.
  EXPECT_EQ(page_copy.data["text"]["content"], R"(<p><span data-mention="">(hidden)</span></p>)");

  ViewContext chat_view = user_view_of_document(docs, index, testing::player_user, chat, only_common);
  EXPECT_EQ(chat_view.foreign, std::vector<std::string>{"elvish"});
  Document chat_copy = redacted_copy(chat, chat_view);
  EXPECT_EQ(chat_copy.data["foreign"], true);
  // The made-up words are not fixed here, just that the spoken text is gone.
  EXPECT_NE(chat_copy.data["content"], "Hello");
  // The same kind of message in a known language leaves the foreign list empty, so the language is
  // what makes the difference.
  EXPECT_TRUE(user_view_of_document(docs, index, testing::player_user, common_chat, only_common).foreign.empty());

  ViewContext stub = user_view_of_document(docs, index, testing::player_user, combatant, only_common);
  EXPECT_TRUE(stub.stub);
  Document stub_copy = redacted_copy(combatant, stub);
  EXPECT_EQ(stub_copy.id, combatant.id);
  // The empty group becomes null, the unknown member "x" is dropped and "defeated" is filled in as
  // false.
  EXPECT_TRUE(json::equal(stub_copy.data, parse_json(R"({"defeated":false,"group":null,"initiative":12,"seen":false,"stub":true})")));
  EXPECT_FALSE(user_view_of_document(docs, index, testing::gm_user, combatant, everything).stub);
}

// Compares the written JSON text, so it also pins down the order of the members. An initiative
// that is a string is passed on as it is, the name is dropped, and data that is not an object
// yields a stub with default values.
TEST(View, CombatantStubShowsOnlyThePlaceInTheOrder) {
  auto stub_of = [](std::string_view data) {
    return json::write(combatant_stub_data(doc("k", DocKind::combatant, data, "combat")));
  };
  EXPECT_EQ(stub_of(R"({"initiative":"high","group":"","name":"Secret"})"),
            R"({"defeated":false,"group":null,"initiative":"high","seen":false,"stub":true})");
  EXPECT_EQ(stub_of(R"({"initiative":3,"group":"g","defeated":true})"),
            R"({"defeated":true,"group":"g","initiative":3,"seen":false,"stub":true})");
  EXPECT_EQ(stub_of("[]"), R"({"defeated":false,"group":null,"initiative":null,"seen":false,"stub":true})");
}

// The context is written by hand, so this tests the redaction alone, whatever the access rules
// would have said about the reader. Its list of revealed sections must be sorted, as ViewContext
// requires.
TEST(View, RedactionOfAnEntryForAPlayer) {
  Document entry = visible(doc("entry", DocKind::entry, R"({"body":{"html":"<div class=\"secret\" id=\"mine\">A</div><div class=\"secret\" id=\"everyone\">B</div><div class=\"secret\" id=\"theirs\">C</div>",
      "markdown":"<div class=secret>D</div>"},
      "reveals":{"mine":[")" + testing::player_user.id + R"("],"everyone":"all","theirs":["someone"]},
      "codes":{"b1":{"users":{"x":90},"tried":{"c1":1,"c2":2}},"b2":{"tried":{}}},
      "pins":[{"entry":"E1","hidden":true,"scene":"s"},{"entry":"E2","scene":"s"},3]})"));
  DocumentMap docs{{entry.id, entry}};
  ViewContext context;
  context.redact = true;
  context.revealed = {"everyone", "mine"};
  context.progress = {{"b1", 40}};
  Document copy = redacted_copy(entry, context);
  // The two revealed sections stay and change their class to "revealed"; the third, revealed to
  // someone else, is removed whole.
  EXPECT_EQ(copy.data["body"]["html"],
            R"(<div class="revealed" id="mine">A</div><div class="revealed" id="everyone">B</div>)");
  // The markdown consists of one secret section without an id, which cannot be revealed, so an
  // empty string remains.
  EXPECT_EQ(copy.data["body"]["markdown"], "");
  // The reveal list names other readers, so it does not travel with the copy.
  EXPECT_FALSE(copy.data.contains("reveals"));
  // The other user's 90 is gone and the reader's own 40 appears as "mine", with 0 where there is
  // no progress. "tried" shrinks from an object with counts to the list of its keys.
  EXPECT_TRUE(json::equal(copy.data["codes"], parse_json(R"({"b1":{"mine":40,"tried":["c1","c2"]},"b2":{"mine":0,"tried":[]}})")));
  // The hidden pin is removed, the other one loses its scene, and the number 3, which is not a pin
  // object, passes through.
  EXPECT_TRUE(json::equal(copy.data["pins"], parse_json(R"([{"entry":"E2"},3])")));
  EXPECT_EQ(copy.version, entry.version);
  EXPECT_EQ(copy.ownership, entry.ownership);
}

// The attribute name is matched without regard to case, and the original text counts as well as
// the shown one. A body that is not a string, and an actor whose body contains the words, do not
// count.
TEST(View, HasLanguageText) {
  EXPECT_TRUE(has_language_text(doc("e", DocKind::entry, R"({"body":{"original":"<b DATA-LANG=x>"}})")));
  EXPECT_FALSE(has_language_text(doc("e", DocKind::entry, R"({"body":{"html":1}})")));
  EXPECT_TRUE(has_language_text(doc("p", DocKind::page, R"({"text":{"markdown":"<b data-lang=x>"}})")));
  EXPECT_FALSE(has_language_text(doc("c", DocKind::chat_message, R"({"language":"common"})")));
  EXPECT_FALSE(has_language_text(doc("a", DocKind::actor, R"({"body":{"html":"data-lang"}})")));
}

// Languages come from three sources: grants in a setting, the fields of an actor the reader owns,
// and active effects that give understanding of all languages. Each is checked by adding or
// removing it while the rest stays the same.
TEST(ReaderLanguages, SourcesOfUnderstanding) {
  LanguageSource source{"details.languages", "details.custom", {"Comprehend Languages"}};
  // One user's grant is a single string with mixed separators and capitals, the other's is an
  // array. The "*" in the array grants all languages.
  Document grants = doc("grants", DocKind::setting,
                        R"({"grants":{")" + testing::player_user.id + R"(":"Elvish, dwarvish; GIANT",")" +
                            testing::other_player.id + R"(":["Elvish, dwarvish","*"]}})");
  grants.type = "languages";
  Document actor = doc("actor", DocKind::actor, R"({"details":{"languages":["Primordial"],"custom":"deep speech\nKlingon"}})");
  actor.ownership = testing::owned_by(testing::player_user.id);
  Document item = doc("item", DocKind::item, "{}", "actor");
  // The name differs from the configured one in case and leading spaces and must still match.
  // "disabled" is the string "true", which does not switch the effect off; the boolean set further
  // down does.
  Document effect = doc("effect", DocKind::effect, R"({"name":"  comprehend languages","disabled":"true"})", "item");
  // The item and its effect are left out at first, so that the first checks see the grants and the
  // actor's fields alone.
  DocumentMap docs{{grants.id, grants}, {actor.id, actor}};

  ReaderLanguages player = reader_languages(docs, &source, testing::player_user);
  EXPECT_FALSE(player.all);
  // "common" is known without any grant. "deep speech" is stored as "deep", and "Klingon" is not
  // in the list.
  EXPECT_EQ(player.known, (std::set<std::string, std::less<>>{"common", "deep", "dwarvish", "elvish", "giant", "primordial"}));
  // Knowing primordial includes terran. The reverse does not hold, as checked near the end of this
  // test.
  EXPECT_TRUE(knows_language(player, "terran"));
  EXPECT_FALSE(knows_language(player, "orc"));
  EXPECT_TRUE(reader_languages(docs, &source, testing::other_player).all);
  EXPECT_TRUE(reader_languages(docs, &source, testing::assistant_user).all);
  // Without a language source the actor's fields cannot be located, so deep and primordial drop
  // out and the grants remain.
  EXPECT_EQ(reader_languages(docs, nullptr, testing::player_user).known,
            (std::set<std::string, std::less<>>{"common", "dwarvish", "elvish", "giant"}));
  EXPECT_EQ(reader_languages({}, &source, testing::observer_user).known, (std::set<std::string, std::less<>>{"common"}));

  docs.emplace(item.id, item);
  docs.emplace(effect.id, effect);
  EXPECT_TRUE(reader_languages(docs, &source, testing::player_user).all);  // the effect on a carried item
  docs[effect.id].data["disabled"] = true;
  EXPECT_FALSE(reader_languages(docs, &source, testing::player_user).all);
  ReaderLanguages primordial{false, {"common", "terran"}};
  EXPECT_FALSE(knows_language(primordial, "primordial"));
  EXPECT_EQ(dotted_path_pointer("a.b.c"), "/a/b/c");
}

// What the live table will send: every visible document through the per-reader view, after
// batches applied by the op engine. The hidden words never reach the player; the GM gets
// the stored text.
TEST(View, HiddenWordsNeverReachAPlayer) {
  // Each line is markup that a browser reads differently from a simple text search. A slash does
  // not close a div, "&#115;" is the letter s and "&#86;" the letter V, and an end tag inside a
  // comment, script, textarea or quoted attribute ends nothing. One line breaks off inside an
  // attribute. The last three hide a mention or reference instead of a section.
  const std::vector<std::string_view> tricky = {
      R"(<div class="secret" id="x"/>HIDDEN</div>)",
      R"(<div class="&#115;ecret">HIDDEN</div>)",
      R"(<DIV CLASS=SECRET>HIDDEN</DIV>)",
      R"(<div class=secret><!-- </div> -->HIDDEN</div>)",
      R"(<div class=secret><script></div></script>HIDDEN</div>)",
      R"(<div class=secret><textarea></div></textarea>HIDDEN</div>)",
      R"(<div class=secret title="</div>">HIDDEN</div>)",
      R"(<section class="secret" id="a" title="HIDDEN)",
      R"(<span data-mention="Vault00000000000">HIDDEN</span>)",
      R"(<span DATA-MENTION="&#86;ault00000000000"/>HIDDEN</span>)",
      R"(@UUID[JournalEntry.Vault00000000000]{HIDDEN})",
  };
  // The vault entry has the forbidden word as its name, and the player has no access to it, so a
  // name looked up for a label would be caught too.
  testing::WorldFixture fixture({doc("Vault", DocKind::entry, R"({"name":"HIDDEN"})"),
                                 visible(doc("journal", DocKind::journal, R"({"name":"J"})"))});
  std::vector<Op> ops;
  int n = 0;
  for (std::string_view html : tricky) {
    // The visible paragraph in front shows that the redaction removes the secret and not the whole
    // text.
    json::Value data{{"name", "Entry"}, {"body", {{"html", "<p>shown</p>" + std::string(html)}}}};
    Document entry = visible(doc("e" + std::to_string(n++) + "x", DocKind::entry));
    // The counter goes up twice per round, so entries take even numbers and pages odd ones. The
    // closing x keeps 2 and 20 apart even where a short id is filled up with zeros.
    entry.data = data;
    ops.push_back(testing::create(entry));
    Document page = visible(doc("p" + std::to_string(n++) + "x", DocKind::page, "{}", "journal"));
    page.data = json::Value{{"text", {{"content", std::string(html)}}}};
    ops.push_back(testing::create(page));
  }
  // Creating the documents through the op engine means the world's own link index is used, not one
  // built for the test.
  auto applied = fixture.apply(testing::gm_user, std::move(ops));
  ASSERT_TRUE(applied) << applied.error();

  const std::array kinds{DocKind::entry, DocKind::page};
  std::size_t received = 0;
  for (const Document& d : visible_documents_for(fixture.world.docs, fixture.world.links, testing::player_user, kinds, nullptr)) {
    // The search covers the whole data as written JSON, so a leak in any field is found, not just
    // one in the body.
    std::string text = json::write(d.data);
    EXPECT_EQ(text.find("HIDDEN"), std::string::npos) << text;
    if (d.kind == DocKind::entry) {
      EXPECT_NE(text.find("shown"), std::string::npos);
    }
    ++received;
  }
  // Eleven cases give 22 documents. Without this count the loop above would also pass if the
  // player received nothing. The vault is an entry but is not among them.
  EXPECT_EQ(received, 2 * tricky.size());
  // The GM's copies must equal the stored documents, which shows that redaction for a player does
  // not touch the world itself.
  for (const Document& d : visible_documents_for(fixture.world.docs, fixture.world.links, testing::gm_user, kinds, nullptr)) {
    EXPECT_TRUE(same_document(d, fixture.world.docs.at(d.id)));
  }
}

// References written inside another reference's label, beside a hidden mention, as the live
// table and the published view deliver them: nothing of a document the player cannot see
// survives, and the text after the references comes once. Broken markup before a link (an
// end tag a table cell ignores, a bracket never closed, sections ended by the end of one
// around them) is read the same way by the link index and by the passes.
TEST(View, NestedReferencesReachAPlayerOnce) {
  struct Case {
    std::string_view body;
    std::string_view expected;
  };
  // A label ends at the first closing brace, even when another reference lies inside it. In the
  // first case the label ends after "the cellar", so one brace remains in the result; in the
  // second the first label swallows the whole second reference. In the third the outer target is
  // visible, so its text stays and just the inner reference is replaced. In the last case the
  // revealed section stays while the secret parts nested in and after it go.
  const Case cases[] = {
      {R"(<p>See @UUID[JournalEntry.aaaaaaaaaaaaaaaa]{the map, @UUID[JournalEntry.bbbbbbbbbbbbbbbb]{the cellar}} and ask <span data-mention="cccccccccccccccc">Lord Vexx, the traitor</span>.</p>)",
       R"(<p>See <span data-mention="">(hidden)</span>} and ask <span data-mention="">(hidden)</span>.</p>)"},
      {R"(<p>@JournalEntry[qrstuvwxyzabcdef]{re] @UUID[JournalEntry.abcdefghijklmnop]{rel} tail</p>)",
       R"(<p><span data-mention="">(hidden)</span> tail</p>)"},
      {R"(<p>@UUID[JournalEntry.vvvvvvvvvvvvvvvv]{see @UUID[JournalEntry.bbbbbbbbbbbbbbbb]{the cellar}} tail</p>)",
       R"(<p>@UUID[JournalEntry.vvvvvvvvvvvvvvvv]{see <span data-mention="">(hidden)</span>} tail</p>)"},
      {R"(<div class="secret"><table><tr><td><div></td></tr></table></div><p>Ask <span data-mention="cccccccccccccccc">Lord Vexx, the traitor</span>.</p>)",
       R"(<p>Ask <span data-mention="">(hidden)</span>.</p>)"},
      {R"(<div class="secret"><table><tr><td><div></td></tr></table></div><p>Ask @UUID[JournalEntry.cccccccccccccccc]{Lord Vexx, the traitor}.</p>)",
       R"(<p>Ask <span data-mention="">(hidden)</span>.</p>)"},
      {R"(<p>@UUID[JournalEntry.cccccccccccccccc]{x @UUID[y} @UUID[JournalEntry.cccccccccccccccc]{Lord Vexx, the traitor} tail</p>)",
       R"(<p><span data-mention="">(hidden)</span> <span data-mention="">(hidden)</span> tail</p>)"},
      {R"(<div class=secret id=open><span class=secret>the map</div> <b class=secret>the cellar</span> <span data-mention="cccccccccccccccc">Lord Vexx</span></b><p>tail</p>)",
       R"(<div class="revealed" id=open></div> <p>tail</p>)"},
  };
  std::vector<Document> gm_only;
  for (std::string_view id : {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc"}) {
    // All three share the name that the labels try to show, and the player has no access to them.
    gm_only.push_back(doc(id, DocKind::entry, R"({"name":"Lord Vexx, the traitor"})"));
  }
  // The one target the player can see, needed for the case where an outer reference stays.
  gm_only.push_back(visible(doc("vvvvvvvvvvvvvvvv", DocKind::entry, R"({"name":"Shown"})")));
  testing::WorldFixture fixture(gm_only);
  std::vector<Op> ops;
  std::map<std::string, std::string_view> expected;
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    Document entry = visible(doc("nested" + std::to_string(n), DocKind::entry));
    // The reveal is set on each entry but affects just the last case, which is the one with a
    // section called "open".
    entry.data = json::Value{{"name", "Entry"}, {"body", {{"html", std::string(cases[n].body)}}}, {"reveals", {{"open", "all"}}}};
    expected.emplace(entry.id, cases[n].expected);
    ops.push_back(testing::create(entry));
  }
  auto applied = fixture.apply(testing::gm_user, std::move(ops));
  ASSERT_TRUE(applied) << applied.error();

  const std::array kinds{DocKind::entry};
  std::size_t checked = 0;
  for (const Document& d : visible_documents_for(fixture.world.docs, fixture.world.links, testing::player_user, kinds, nullptr)) {
    auto wanted = expected.find(d.id);
    // The visible target is an entry too and comes back with the others; it has no expected text
    // and is skipped.
    if (wanted == expected.end()) continue;
    const std::string& html = d.data["body"]["html"].get_ref<const std::string&>();
    EXPECT_EQ(html, wanted->second);
    // Besides ids and names the list holds pieces of labels such as "re]" and "rel", which would
    // be left over if a reference were cut at the wrong place.
    for (std::string_view secret : {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc", "qrstuvwxyzabcdef",
                                    "abcdefghijklmnop", "the map", "the cellar", "Lord Vexx", "re]", "rel"}) {
      EXPECT_EQ(html.find(secret), std::string::npos) << secret << " in " << html;
    }
    // First and last position are equal when the text occurs once, and also when it is absent, as
    // in the cases without it. This catches text copied twice around a replaced reference.
    EXPECT_EQ(html.find("tail"), html.rfind("tail")) << html;
    EXPECT_EQ(html.find(" and ask "), html.rfind(" and ask ")) << html;
    ++checked;
  }
  // Makes sure that each case really came back to the player, since a missing entry would
  // otherwise go unnoticed.
  EXPECT_EQ(checked, std::size(cases));
}

// A hidden mention or reference inside a coded block the player has decoded in part, or in a
// passage in a language the player lacks: those passes rewrite the words and drop the tags
// inside, so the links are hidden before them.
TEST(View, HiddenLinksInCodedAndForeignTextReachNoPlayer) {
  const std::string hidden = id16("hidden");
  // Progress of 99 on block b1 leaves nearly all words of the coded paragraphs readable, so a name
  // still present when they are decoded would very likely show up.
  Document entry = visible(doc("entry", DocKind::entry, R"({"body":{"html":")"
      R"(<p data-code=\"b1\">Ask <span data-mention=\")" + hidden + R"(\">Lord Vexx</span> now</p>)"
      R"(<p data-code=\"b1\">Ask @UUID[JournalEntry.)" + hidden + R"(]{Lord Vexx} now</p>)"
      R"(<p data-lang=\"elvish\">Ask <span data-mention=\")" + hidden + R"(\">Lord Vexx</span> now</p>)"
      R"(<p data-lang=\"elvish\">Ask @UUID[JournalEntry.)" + hidden + R"(]{Lord Vexx} now</p>"},)"
      R"("codes":{"b1":{"users":{")" + testing::player_user.id + R"(":99}}}})"));
  DocumentMap docs{{entry.id, entry}, {hidden, doc("hidden", DocKind::entry)}};
  LinkIndex index = build_link_index(docs);
  // The full path is used, context and then copy, because the order of the passes inside the copy
  // is what is being tested.
  Document copy = redacted_copy(entry, user_view_of_document(docs, index, testing::player_user, entry, only_common));
  const std::string& html = copy.data["body"]["html"].get_ref<const std::string&>();
  // The words of the label are searched one by one, since rewriting can change one and leave the
  // other. The id is included because it would identify the target.
  for (std::string_view word : {std::string_view("Lord"), std::string_view("Vexx"), std::string_view(hidden)}) {
    EXPECT_EQ(html.find(word), std::string::npos) << word << " in " << html;
  }
  EXPECT_NE(html.find("now"), std::string::npos) << html;  // the decoded words around them stay
}

}  // namespace
}  // namespace kestu::server
