/*
 * Checks what world_info, search and read answer for a given user, and the text helpers under
 * search. Most tests build documents in memory, load them into a WorldFixture, call a tool as the
 * player or a GM and compare the JSON answer or the refusal message. The same world is asked as
 * different users, so the ownership set on a document decides which of them must see it. Kind
 * parsing, text cleaning and snippet cutting need no world and are called directly.
 */
#include "server/mcp/world_tools.hpp"

#include <gtest/gtest.h>

#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;

// The ownership left at its default hides the document from the player, so a test that wants it
// seen passes visible_to_all. The parent is given by its stem, as for doc().
Document named(std::string_view stem, DocKind kind, std::string_view name, Ownership ownership = {},
               std::optional<std::string_view> parent = std::nullopt) {
  Document d = doc(stem, kind, "{}", parent);
  d.data["name"] = name;
  d.ownership = std::move(ownership);
  return d;
}

// Everyone gets observer level and no user is listed, so the player can read the entry without
// owning it.
Document entry_with_text(std::string_view stem, std::string_view name, std::string_view html) {
  Document d = named(stem, DocKind::entry, name, Ownership{AccessLevel::observer, {}});
  d.data["body"] = {{"format", "html"}, {"html", html}};
  return d;
}

// Keeps the order of the answer, so comparing the list checks the sorting as well as the matches.
// A result without a string name throws here.
std::vector<std::string> names_of(const json::Value& answer) {
  std::vector<std::string> names;
  for (const json::Value& result : answer["results"]) names.push_back(result["name"].get<std::string>());
  return names;
}

// Case counts: "Entry" is refused although entry is a kind. Empty text is refused too, leaving the
// message with nothing after its last space.
TEST(ParseKind, ExactWireNamesOnly) {
  EXPECT_EQ(parse_kind("roll_table").value(), DocKind::roll_table);
  EXPECT_EQ(parse_kind("Entry").error().message, "unknown kind Entry");
  EXPECT_EQ(parse_kind("").error().message, "unknown kind ");
}

// The player's counts leave out the hidden scene, giving 2 of 3, and the folder, which is visible
// but not a kind that is counted.
TEST(WorldInfo, CountsTypesAndScenesAsTheUserSeesThem) {
  Document hidden_scene = named("scenehidden", DocKind::scene, "Crypt");
  Document open_scene = named("sceneopen", DocKind::scene, "Town", visible_to_all);
  Document unnamed_scene = doc("scenenoname", DocKind::scene, R"({"name":5})");
  unnamed_scene.ownership = visible_to_all;
  // Of the three fields only "rank" may be listed: "bare" is no object and the key 3 is no string.
  // As the type extends "person", it is reported under that id instead of the document's own.
  Document extends_person = doc("typeperson", DocKind::setting,
                                R"({"extends":"person","label":{"en":"Hero"},"fields":[{"key":"rank"},"bare",{"key":3}]})");
  extends_person.type = "entityType";
  extends_person.ownership = visible_to_all;
  // With no "extends" the document's id stands for the type. Fields that are not an array read as
  // an empty list, and a missing label as null.
  Document own_type = doc("typeown", DocKind::setting, R"({"fields":"nope"})");
  own_type.type = "entityType";
  own_type.ownership = visible_to_all;
  Document folder = named("folder", DocKind::folder, "F", visible_to_all);
  WorldFixture fixture({hidden_scene, open_scene, unnamed_scene, extends_person, own_type, folder});

  json::Value player = world_info_of(fixture.world, player_user).value();
  EXPECT_EQ(player["counts"], parse_json(R"({"scene":2,"setting":2})"));
  // Ten built-in types, the number the empty world below gives, plus the two visible type
  // settings. The one extending person is added beside the built-in person and does not replace
  // it.
  ASSERT_EQ(player["entry_types"].size(), 12u);
  EXPECT_EQ(player["entry_types"][1]["id"], "person");
  EXPECT_EQ(player["entry_types"][1]["fields"][7], "locatedIn");
  // The world's own types come after the ten built-in ones. Sorting them by id keeps the test from
  // depending on the order in which the tool lists them.
  std::vector<json::Value> own(player["entry_types"].begin() + 10, player["entry_types"].end());
  std::sort(own.begin(), own.end(), [](const json::Value& a, const json::Value& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(own[0], parse_json(R"({"fields":["rank"],"id":"person","label":{"en":"Hero"},"world's own":true})"));
  EXPECT_EQ(own[1], parse_json(R"({"fields":[],"id":"typeown000000000","label":null,"world's own":true})"));
  EXPECT_EQ(player["scenes"].size(), 2u);
  for (const json::Value& scene : player["scenes"]) {
    EXPECT_NE(scene["id"], hidden_scene.id);
    // The name 5 is not a string, so the scene is still listed, with an empty name.
    if (scene["id"] == unnamed_scene.id) {
      EXPECT_EQ(scene["name"], "");
    }
  }
  EXPECT_EQ(player["you"], parse_json(R"({"gm":false,"name":"Player","role":"player"})"));
  EXPECT_EQ(player["world"], parse_json(R"({"system":"","title":"Test world"})"));
  EXPECT_EQ(player["notes"],
            "Date fields hold the world calendar's dates: copy the shape from an existing entry. Link fields hold "
            "entry ids.");

  json::Value gm = world_info_of(fixture.world, gm_user).value();
  EXPECT_EQ(gm["counts"]["scene"], 3);
  // An assistant counts as a GM here but keeps a role name of its own.
  EXPECT_EQ(world_info_of(fixture.world, assistant_user).value()["you"],
            parse_json(R"({"gm":true,"name":"Assistant","role":"assistant_gm"})"));

  WorldFixture empty;
  json::Value nothing = world_info_of(empty.world, player_user).value();
  // A kind with no documents gets no zero in the counts; the object stays empty. Scenes are
  // likewise an empty array, not null.
  EXPECT_EQ(nothing["counts"], json::Value::object());
  EXPECT_EQ(nothing["entry_types"].size(), 10u);
  EXPECT_EQ(nothing["scenes"], json::Value::array());
}

TEST(Search, LimitsNameOrderAndFilters) {
  std::vector<Document> docs;
  for (auto [stem, name] : std::vector<std::pair<std::string, std::string>>{
           {"b", "beta"}, {"a", "Alpha"}, {"a2", "alpha 2"}, {"c", "gamma"}, {"d", "delta"}}) {
    docs.push_back(named("ent" + stem, DocKind::entry, name, visible_to_all));
  }
  Document nameless = doc("nameless", DocKind::actor);
  nameless.ownership = visible_to_all;
  // This type lies in the data, while the document's own type stays unset. Search and read treat
  // the two differently, as the end of this test shows.
  nameless.data["type"] = "npc";
  docs.push_back(nameless);
  Document child = named("child", DocKind::item, "Sword", visible_to_all, "nameless");
  docs.push_back(child);
  // Settings are left out unless asked for by kind, so the searches below find 7 of these 8
  // documents: five entries, the actor and the item.
  Document setting = named("setting", DocKind::setting, "Alpha setting", visible_to_all);
  docs.push_back(setting);
  WorldFixture fixture(docs);
  auto search = [&](std::string_view args) { return search_world(fixture.world, player_user, parse_json(args)); };

  // Order ignores case: by bytes, "Sword" would come before "beta". The nameless actor sorts
  // first, as an empty name.
  EXPECT_EQ(names_of(search("{}").value()),
            (std::vector<std::string>{"", "Alpha", "alpha 2", "beta", "delta", "gamma", "Sword"}));
  struct LimitCase {
    std::string args;
    std::size_t results;
    std::uint64_t more;
  };
  // Results and "more" add up to 7 in each case. A limit of 0 is raised to 1, leaving 6. A
  // negative number, a fraction or a string is ignored, and the default has room for all 7.
  for (const LimitCase& c : std::vector<LimitCase>{{R"({"limit":0})", 1, 6},
                                                    {R"({"limit":2})", 2, 5},
                                                    {R"({"limit":1000})", 7, 0},
                                                    {R"({"limit":-3})", 7, 0},
                                                    {R"({"limit":2.5})", 7, 0},
                                                    {R"({"limit":"10"})", 7, 0}}) {
    json::Value answer = search(c.args).value();
    EXPECT_EQ(answer["results"].size(), c.results) << c.args;
    EXPECT_EQ(answer["more"], c.more) << c.args;
  }
  EXPECT_EQ(search(R"({"kind":"Entry"})").error().message, "unknown kind Entry");
  // A kind that is not a string is ignored like a missing one, whereas an unknown string is
  // refused.
  EXPECT_EQ(search(R"({"kind":7})").value()["results"].size(), 7u);
  EXPECT_EQ(names_of(search(R"({"kind":"setting"})").value()), std::vector<std::string>{"Alpha setting"});
  EXPECT_EQ(names_of(search(R"({"query":"ALPHA","limit":1})").value()), std::vector<std::string>{"Alpha"});
  // "Alpha" and "alpha 2" both match, so a limit of 1 leaves 1. "Alpha setting" is not counted,
  // since no kind was asked for.
  EXPECT_EQ(search(R"({"query":"ALPHA","limit":1})").value()["more"], 1);
  json::Value npc = search(R"({"type":"npc"})").value();
  ASSERT_EQ(npc["results"].size(), 1u);
  // Compares the whole object: a document without a parent has no "parent" key at all, unlike the
  // child found next.
  EXPECT_EQ(npc["results"][0], parse_json(R"({"id":"nameless00000000","kind":"actor","name":"","type":"npc"})"));
  EXPECT_EQ(search(R"({"parent":"nameless00000000"})").value()["results"][0]["parent"], "nameless00000000");
  // Search fell back on the type in the data; read reports the document's own type, which is null
  // here.
  EXPECT_EQ(read_document(fixture.world, player_user, nameless.id).value()["type"], nullptr);
}

TEST(Search, EntryTextMatchesAndSnippets) {
  const std::string ninety_nine(99, 'x');  // with the space after it, 100 characters before the match
  std::vector<Document> docs{
      entry_with_text("href", "Linked", "<p><a href=\"/x\">text</a></p>"),
      entry_with_text("lt", "Less", "a<b"),
      entry_with_text("gt", "Greater", "x>y"),
      entry_with_text("short", "Short", "<p>   start   of\n the  needle here</p>"),
      entry_with_text("long", "Long", "<p>" + ninety_nine + " needle tail</p>"),
      entry_with_text("named", "needle in name", "<p>needle</p>"),
  };
  WorldFixture fixture(docs);
  auto results = [&](std::string_view query) {
    json::Value args{{"query", query}, {"in_text", true}};
    return search_world(fixture.world, player_user, args).value()["results"];
  };
  // The word stands only inside a tag, which is removed before matching.
  EXPECT_EQ(results("href").size(), 0u);
  EXPECT_EQ(results("a b").size(), 0u);  // "a<b" reads as "a"
  // A lone ">" reads as a space, so "x>y" is searched as "x y".
  ASSERT_EQ(results("x y").size(), 1u);
  json::Value needles = results("needle");
  ASSERT_EQ(needles.size(), 3u);
  EXPECT_EQ(needles[0]["name"], "Long");
  // The snippet starts 60 characters before the match: 100 - 60 = 40 of the 99 x's are dropped and
  // 59 stay, then the space.
  EXPECT_EQ(needles[0]["snippet"], std::string(59, 'x') + " needle tail");  // from the 41st character
  EXPECT_EQ(needles[1]["name"], "needle in name");
  // The name already matches, so no snippet is given although the text holds the word too.
  EXPECT_FALSE(needles[1].contains("snippet"));
  // The match lies fewer than 60 characters in, so the snippet starts with the text, its white
  // space already collapsed.
  EXPECT_EQ(needles[2]["snippet"], "start of the needle here");
  // Without in_text only names match.
  EXPECT_EQ(search_world(fixture.world, player_user, json::Value{{"query", "needle"}}).value()["results"].size(), 1u);
}

TEST(Search, SnippetsAreCutOnCharactersWhenLowerCasingChangesLengths) {
  // "İ" lowers to two characters (three bytes from two); "ẞ" to "ß" (three bytes to two).
  const std::string dotted = "İ";
  const std::string sharp = "ẞ";
  struct Case {
    std::string cleaned;
    std::string query;
    std::string snippet;
  };
  // Lowered, these 100 characters take 300 bytes instead of 200, so the match is at byte 300 of
  // the lowered text but 200 of the source. Using the lowered position unmapped would point past
  // the end of the source.
  std::string many_dotted;
  for (int i = 0; i < 100; ++i) many_dotted += dotted;
  // The opposite case: the match is at byte 200 of the lowered text and 300 of the source, so an
  // unmapped position would cut too early.
  std::string many_sharp;
  for (int i = 0; i < 100; ++i) many_sharp += sharp;
  std::string sixty_dotted;
  for (int i = 0; i < 60; ++i) sixty_dotted += dotted;
  std::string sixty_sharp;
  for (int i = 0; i < 60; ++i) sixty_sharp += sharp;
  const std::vector<Case> cases{
      {many_dotted + "needle", "needle", sixty_dotted + "needle"},
      {many_sharp + "needle", "needle", sixty_sharp + "needle"},
      {"ab" + sharp + "cd", lower_by_character(sharp).text, "ab" + sharp + "cd"},
      {"x" + dotted + "y", lower_by_character(dotted).text, "x" + dotted + "y"},
  };
  for (const Case& c : cases) {
    // Two of the queries are lowered already, so lowering them again must change nothing.
    auto snippet = find_snippet(c.cleaned, lower_by_character(c.query).text);
    ASSERT_TRUE(snippet) << c.cleaned;
    EXPECT_EQ(*snippet, c.snippet);
  }
  EXPECT_EQ(find_snippet("abc", "z"), std::nullopt);
  const std::string long_text(300, 'q');
  // The match is at the start and 300 characters follow, so this shows the longest snippet: 160.
  EXPECT_EQ(find_snippet(long_text, "q")->size(), 160u);
}

TEST(CleanEntryText, MarkupAndWhiteSpace) {
  struct Case {
    std::string html;
    std::string cleaned;
  };
  // A tag becomes a space, so words on either side of it do not run together, and the ends are
  // trimmed. A "<" that is never closed swallows the rest of the text. The no-break space counts
  // as white space.
  const std::vector<Case> cases{
      {"<p>a</p><p>b</p>", "a b"}, {"a<b", "a"},         {"x>y", "x y"},
      {"  lead\u00a0 trail ", "lead trail"}, {"<br/>", ""}, {"one<i>two</i>", "one two"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_entry_text(c.html), c.cleaned) << c.html;
}

TEST(Read, VisibleChildrenAndSizeForms) {
  Document folder = named("folder", DocKind::folder, "Folder", visible_to_all);
  Document seen = named("seen", DocKind::entry, "Seen", visible_to_all, "folder");
  // Same folder, but with no ownership: the player's answer must leave it out, while the GM gets
  // both children.
  Document unseen = named("unseen", DocKind::actor, "Unseen", {}, "folder");
  Document hidden = named("hidden", DocKind::entry, "Hidden");
  Document big_text = entry_with_text("bigtext", "Big", std::string(250'000, 'w'));
  // Cutting the body cannot make this one fit, as the fields alone hold 210,000 characters. The
  // actor below has no body to cut in the first place.
  Document big_fields = entry_with_text("bigfields", "Fields", std::string(150'000, 'w'));
  big_fields.data["fields"] = {{"lore", std::string(210'000, 'f')}};
  Document big_actor = named("bigactor", DocKind::actor, "Huge", visible_to_all);
  big_actor.data["notes"] = std::string(210'000, 'n');
  WorldFixture fixture({folder, seen, unseen, hidden, big_text, big_fields, big_actor});
  auto read = [&](const Document& d, const SessionUser& user = player_user) {
    return read_document(fixture.world, user, d.id);
  };

  json::Value answer = read(folder).value();
  ASSERT_EQ(answer["children"].size(), 1u);
  EXPECT_EQ(answer["children"][0], parse_json(R"({"id":"seen000000000000","kind":"entry","name":"Seen","type":null})"));
  EXPECT_EQ(answer["parent"], nullptr);
  EXPECT_EQ(answer["version"], 1);
  EXPECT_EQ(read(folder, gm_user).value()["children"].size(), 2u);
  // A hidden document and a missing one give the same message, so the answer does not tell a
  // player that the id exists.
  EXPECT_EQ(read(hidden).error().message, "no such document (or you can't see it)");
  EXPECT_EQ(read_document(fixture.world, player_user, "nosuchdocument00").error().message,
            "no such document (or you can't see it)");

  json::Value cut = read(big_text).value();
  EXPECT_EQ(cut["note"], "the text was cut short");
  // Of 250,000 characters 100,000 are kept, and the rest of the data still comes with them.
  EXPECT_EQ(cut["data"]["body"]["html"].get<std::string>().size(), 100'000u);
  json::Value too_large = read(big_fields).value();
  // Comparing the whole object shows that this form drops "parent" and "version" along with
  // "data", but keeps the children, through which the parts can be read.
  EXPECT_EQ(too_large, parse_json(R"({"children":[],"id":"bigfields0000000","kind":"entry","name":"Fields",)"
                                  R"j("note":"too large to return whole; read its parts with search(parent=…)","type":null})j"));
  json::Value actor = read(big_actor).value();
  EXPECT_FALSE(actor.contains("data"));
  EXPECT_EQ(actor["note"], "too large to return whole; read its parts with search(parent=…)");
}

}  // namespace
}  // namespace kestu::server
