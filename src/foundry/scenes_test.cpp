// Scenes and their placeables on small hand-built stores.
#include "foundry/scenes.hpp"

#include <gtest/gtest.h>

#include "foundry/ids.hpp"
#include "foundry/test_support.hpp"
#include "testing/json_text.hpp"

namespace kestu::foundry {
namespace {

using testing::ConversionRun;

// The key of the one scene in each store here. Embedded documents carry it in front of their own
// id, so child() and the expected parent values rely on the same text.
const std::string scene_key = "Scene00000000001";

// Builds the collections through add_store_entry, the same path a real store takes, so keys are
// split and values parsed as in a read. For instance "!scenes!Scene00000000001" lands in
// collection "scenes" under "Scene00000000001". An entry that is refused fails the test and names
// its key, but the remaining ones are still added.
FoundryCollections store(std::initializer_list<std::pair<std::string, std::string>> entries) {
  FoundryStore s;
  for (const auto& [key, value] : entries) EXPECT_EQ(add_store_entry(s, key, value), EntryOutcome::added) << key;
  // A member of a local variable is not moved on return by itself, so without std::move the whole
  // map would be copied.
  return std::move(s.collections);
}

using test_support::parse;

// Converts the scene stored under scene_key in `scenes`.
void convert(ConversionRun& run, const FoundryCollections& scenes, const FoundryCollections* actors = nullptr) {
  // The lookup throws when a test forgot to store the scene, which ends that test instead of
  // converting nothing.
  const auto& scene = scenes.at("scenes").at(scene_key);
  convert_scene(run.converter, scenes, actors, scene_key, scene);
}

// Keeps the order of converter.documents, which several tests check through the index. The
// pointers lead into the converter's own list, so the run must outlive them and nothing more may
// be converted while they are in use.
std::vector<const Document*> of_kind(const Converter& converter, DocKind kind) {
  std::vector<const Document*> out;
  for (const auto& doc : converter.documents) {
    if (doc.kind == kind) out.push_back(&doc);
  }
  return out;
}

using testing::find_note;

// The store key of a document embedded in the scene. child("levels", "LevelA0000000000") gives
// "!scenes.levels!Scene00000000001.LevelA0000000000", which add_store_entry files in collection
// "scenes.levels" under the scene's key, a dot and the id. That dotted prefix is what
// embedded_children searches for.
std::string child(std::string_view collection, std::string_view id) {
  return "!scenes." + std::string(collection) + "!" + scene_key + "." + std::string(id);
}

// A padded scene: grid 100, distance 5 (20 pixels a unit), offset (1000, 800).
const std::string padded = R"({"name":"Keep","width":4000,"height":3000,"padding":0.25,"grid":{"size":100,"distance":5}})";

// Each row converts a lone scene and looks at one member of its data. The rows mark where a
// fallback starts: grid sizes under 1 rise to 1, while a zero or negative distance becomes 1. A
// grid type written as 2.0 is not taken as the integer 2 and gives a square grid. A weather member
// that is present but null still wins over the environment's weather.
TEST(Scenes, SceneDataTable) {
  struct Case {
    std::string name;
    std::string scene;
    std::string member;  // a path into data
    std::string expected;
    std::string note;  // a note this scene adds, or empty
  };
  const Case cases[] = {
      {"no grid", R"({"name":"s"})", "/grid", R"({"distance":1.0,"kind":"square","size":1.0,"units":""})", ""},
      {"grid size raised to 1", R"({"grid":{"size":0.5}})", "/grid/size", "1.0", ""},
      {"grid size kept", R"({"grid":{"size":50.7}})", "/grid/size", "50.7", ""},
      {"distance 0", R"({"grid":{"distance":0}})", "/grid/distance", "1.0", ""},
      {"distance negative", R"({"grid":{"distance":-5,"units":"ft"}})", "/grid", R"({"distance":1.0,"kind":"square","size":1.0,"units":"ft"})", ""},
      {"fractional grid type", R"({"grid":{"type":2.0}})", "/grid/kind", R"("square")", ""},
      {"hex rows", R"({"grid":{"type":2}})", "/grid/kind", R"("hex_rows")", ""},
      {"even hex columns", R"({"grid":{"type":5}})", "/grid/kind", R"("hex_cols")", "even-offset hex grids are drawn as odd-offset"},
      {"gridless", R"({"grid":{"type":0}})", "/grid/kind", R"("gridless")", ""},
      {"rain storm", R"({"weather":"rainStorm"})", "/weather", R"({"preset":"storm"})", ""},
      {"autumn leaves from environment", R"({"environment":{"weather":"autumnLeaves"}})", "/weather", R"({"preset":"leaves"})", ""},
      {"unknown weather", R"({"weather":"acid"})", "/weather", R"({"preset":""})", "weather \"acid\" has no Kestu preset"},
      {"null weather hides environment", R"({"weather":null,"environment":{"weather":"rain"}})", "/weather", R"({"preset":""})", ""},
      {"fog off", R"({"fog":{"mode":0}})", "/fog_exploration", "false", ""},
      {"fog on", R"({"fog":{"mode":2}})", "/fog_exploration", "true", ""},
      {"fog missing", R"({})", "/fog_exploration", "true", ""},
      {"darkness", R"({"environment":{"darknessLevel":0.7}})", "/darkness", "0.7", ""},
      {"shift y", R"({"shiftX":0,"shiftY":12})", "/name", R"("")", "background shift is ignored"},
      {"global light", R"({"environment":{"globalLight":{"enabled":true}}})", "/token_vision", "true", "global illumination is approximated by scene darkness"},
      {"tokens member of objects stays in foundry", R"({"tokens":[{"x":1}],"walls":["a"]})", "/foundry", R"({"tokens":[{"x":1}]})", ""},
  };
  for (const Case& c : cases) {
    // A new run for each row, since notes and documents pile up in the converter and would
    // otherwise leak into the next row's checks.
    ConversionRun run;
    auto scenes = store({{"!scenes!" + scene_key, c.scene}});
    convert(run, scenes);
    // Stops at once on a wrong count, because the next line indexes the first document.
    ASSERT_EQ(run.converter.documents.size(), 1u) << c.name;
    const json::Value& data = run.converter.documents[0].data;
    // Comparing written text also pins the form of numbers: a grid size must come out as 1.0, and
    // a plain 1 would fail.
    EXPECT_EQ(json::write(data.at(json::Value::json_pointer(c.member))), c.expected) << c.name;
    // An empty note demands a report with no notes at all, so a row also fails on an unexpected
    // extra one. With a note given, only its presence is checked.
    if (c.note.empty()) EXPECT_TRUE(run.converter.report.notes.empty()) << c.name;
    else EXPECT_TRUE(find_note(run.converter.report, c.note)) << c.name;
  }
}

// The stored ownership gives players nothing (default 0), so the observer level seen in the first
// pass can come only from the active flag. Both shifts are non-zero to show that they add one note
// together, not one for each axis.
TEST(Scenes, ActiveSceneIsSharedAndTheShiftNotedOnce) {
  for (bool active : {true, false}) {
    ConversionRun run;
    std::string scene = std::string(R"({"name":"S","shiftX":3,"shiftY":4,"ownership":{"default":0},"active":)") +
                        (active ? "true" : "false") + "}";
    auto scenes = store({{"!scenes!" + scene_key, scene}});
    convert(run, scenes);
    const Document& doc = run.converter.documents.at(0);
    EXPECT_EQ(doc.id, scene_key);
    EXPECT_EQ(doc.ownership.default_level, active ? AccessLevel::observer : AccessLevel::none);
    EXPECT_EQ(find_note(run.converter.report, "background shift is ignored")->count, 1u);
    EXPECT_EQ(find_note(run.converter.report, "the active scene is shared with all players") != nullptr, active);
  }
}

// The stored sort values would give Top, Ground, Cellar, but the expected order follows the bottom
// elevation: -5, 0, 10. Ground has no elevation and counts as bottom 0. A missing top lies 1000
// above the bottom, so Ground ends at 1000 and Top at 1010, while Cellar keeps its own -1.
TEST(Scenes, LevelsSortedWithIdsBackgroundAndInitialLevel) {
  ConversionRun run;
  auto scenes = store({
      {"!scenes!" + scene_key, R"({"name":"Tower","initialLevel":"LevelB0000000000"})"},
      {child("levels", "LevelA0000000000"), R"({"_id":"LevelA0000000000","name":"Top","elevation":{"bottom":10},"background":{"src":"top.webp"},"sort":1})"},
      {child("levels", "LevelB0000000000"), R"({"_id":"LevelB0000000000","name":"Ground","background":{"src":"ground.webp"},"foreground":{"src":7},"sort":2})"},
      {child("levels", "LevelC0000000000"), R"({"_id":"LevelC0000000000","name":"Cellar","elevation":{"bottom":-5,"top":-1},"sort":3})"},
  });
  convert(run, scenes);
  auto levels = of_kind(run.converter, DocKind::level);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0]->data["name"], "Cellar");
  EXPECT_EQ(levels[1]->data["name"], "Ground");
  EXPECT_EQ(levels[2]->data["name"], "Top");
  EXPECT_EQ(json::write(levels[1]->data["bottom"]), "0.0");
  EXPECT_EQ(json::write(levels[1]->data["top"]), "1000.0");
  EXPECT_EQ(json::write(levels[2]->data["top"]), "1010.0");
  EXPECT_EQ(json::write(levels[0]->data["top"]), "-1.0");
  EXPECT_EQ(levels[1]->data["foreground"], 7);  // a level copies whatever it holds
  EXPECT_EQ(levels[1]->parent, scene_key);
  const json::Value& scene = run.converter.documents[0].data;
  // The scene takes its pictures from the initial level, here Ground, and not from the lowest one
  // or the first by sort. Cellar has no background, so a wrong choice would show up as a missing
  // or different picture.
  EXPECT_EQ(scene["initial_level"], "LevelB0000000000");
  EXPECT_EQ(scene["background"], "ground.webp");
  EXPECT_TRUE(scene["foreground"].is_null());  // the scene takes texts only
}

// A single level is folded into the scene: its background is used, but no level document is made.
// With no converted level to point to, both the unknown initial level and the token's valid
// reference must become null, or they would name a document that does not exist.
TEST(Scenes, OneLevelMakesNoLevelDocumentButGivesTheBackground) {
  ConversionRun run;
  auto scenes = store({
      {"!scenes!" + scene_key, R"({"initialLevel":"nowhere"})"},
      {child("levels", "LevelA0000000000"), R"({"_id":"LevelA0000000000","background":{"src":"map.webp"}})"},
      {child("tokens", "Token0000000001"), R"({"level":"LevelA0000000000"})"},
  });
  convert(run, scenes);
  EXPECT_TRUE(of_kind(run.converter, DocKind::level).empty());
  EXPECT_EQ(run.converter.documents[0].data["background"], "map.webp");
  EXPECT_TRUE(run.converter.documents[0].data["initial_level"].is_null());
  EXPECT_TRUE(of_kind(run.converter, DocKind::token).at(0)->data["level"].is_null());
}

// Covers the two ways embedded documents are handled. Tokens, walls, lights and regions become
// documents of their own, while tiles and sounds are gathered under the scene's "foundry" member
// as embedded_tiles and embedded_sounds.
TEST(Scenes, KeptSubCollectionsAndDocumentOrder) {
  ConversionRun run;
  auto scenes = store({
      {"!scenes!" + scene_key, padded},
      {child("tiles", "Tile00000000001"), R"({"x":1})"},
      {child("tiles", "Tile00000000002"), R"({"x":2})"},
      {child("sounds", "Sound0000000001"), R"({"path":"a.ogg"})"},
      {child("regions", "Region000000001"), R"({"shapes":[{"type":"rectangle","x":1000,"y":800,"width":10,"height":10}]})"},
      {child("lights", "Light0000000001"), "{}"},
      {child("walls", "Wall00000000001"), R"({"c":[0,0,1,1]})"},
      {child("tokens", "Token0000000001"), "{}"},
  });
  convert(run, scenes);
  std::vector<DocKind> kinds;
  for (const auto& doc : run.converter.documents) kinds.push_back(doc.kind);
  // The order is fixed by kind, with the scene first as the parent of the rest. It does not depend
  // on the order in which the entries are given or stored.
  EXPECT_EQ(kinds, (std::vector<DocKind>{DocKind::scene, DocKind::token, DocKind::wall, DocKind::light, DocKind::region}));
  const json::Value& foundry = run.converter.documents[0].data["foundry"];
  EXPECT_EQ(foundry["embedded_tiles"].size(), 2u);
  EXPECT_EQ(foundry["embedded_sounds"].size(), 1u);
  // A collection without entries leaves no member behind, not even an empty array.
  EXPECT_FALSE(foundry.contains("embedded_notes"));
  // The count goes up once for each tile, so two tiles give one note with count 2.
  EXPECT_EQ(find_note(run.converter.report, "tiles are kept with the scene but not shown yet")->count, 2u);
  EXPECT_EQ(find_note(run.converter.report, "ambient sounds are kept with the scene but not shown yet")->count, 1u);
}

// Each row places one token in the padded scene. Foundry stores the top left corner but the
// converted position is the centre: a 2x2 token at (1000, 800) becomes 1000 - 1000 + 2 * 100 / 2 =
// 100 in x and 800 - 800 + 100 = 100 in y. Ranges are scaled by 20 pixels a unit, so sight of 60
// becomes 1200 and dim light of 30 becomes 600. Only a non-empty text that matches no actor is
// noted as a lost link; an empty or numeric actor id gives null silently.
TEST(Scenes, TokensTable) {
  struct Case {
    std::string name;
    std::string token;
    std::string member;
    std::string expected;
    std::string note;
  };
  const Case cases[] = {
      {"2x2 centre", R"({"x":1000,"y":800,"width":2,"height":2})", "", "", ""},
      {"default size centre", R"({"x":1050,"y":850})", "/x", "100.0", ""},
      {"vision", R"({"sight":{"enabled":true,"range":60}})", "/vision", R"({"angle":360.0,"enabled":true,"range":1200.0})", ""},
      {"no sight", R"({})", "/vision", R"({"angle":360.0,"enabled":false,"range":0.0})", ""},
      {"negative disposition", R"({"disposition":-1})", "/disposition", "-1", ""},
      {"fractional disposition", R"({"disposition":1.5})", "/disposition", "0", ""},
      {"delta cleaned", R"({"name":"Orc","delta":{"_id":"a","name":null,"system":{"hp":null,"ac":5},"items":[{}],"effects":[]}})",
       "/delta", R"({"system":{"ac":5}})", "an unlinked token's own items and effects are not imported"},
      {"delta left empty", R"({"delta":{"_id":"a","items":[]}})", "/delta", "null", ""},
      {"delta array nulls stay", R"({"delta":{"list":[null,1]}})", "/delta", R"({"list":[null,1]})", ""},
      {"orphaned actor", R"({"name":"Ghost","actorId":"NoSuchActor0000"})", "/actor", "null", "tokens whose actor no longer exists lose the link"},
      {"empty actor id", R"({"actorId":""})", "/actor", "null", ""},
      {"numeric actor id", R"({"actorId":7})", "/actor", "null", ""},
      {"null texture", R"({"texture":{"src":null}})", "/img", "null", ""},
      {"token light", R"({"light":{"dim":30,"bright":15,"negative":true,"animation":{"type":"torch"}}})", "/light",
       R"({"alpha":0.5,"angle":360.0,"animation":"torch","bright":300.0,"color":null,"dim":600.0})", "darkness sources become ordinary lights"},
  };
  for (const Case& c : cases) {
    ConversionRun run;
    auto scenes = store({{"!scenes!" + scene_key, padded}, {child("tokens", "Token0000000001"), c.token}});
    convert(run, scenes);
    auto tokens = of_kind(run.converter, DocKind::token);
    ASSERT_EQ(tokens.size(), 1u) << c.name;
    const json::Value& data = tokens[0]->data;
    // The row without a member checks x and y together, since one path can reach only one of them.
    if (c.member.empty()) {
      EXPECT_EQ(json::write(data["x"]), "100.0") << c.name;
      EXPECT_EQ(json::write(data["y"]), "100.0") << c.name;
    } else {
      EXPECT_EQ(json::write(data.at(json::Value::json_pointer(c.member))), c.expected) << c.name;
    }
    if (c.note.empty()) EXPECT_TRUE(run.converter.report.notes.empty()) << c.name;
    else EXPECT_TRUE(find_note(run.converter.report, c.note)) << c.name;
    // Holds for each row: a token belongs to its scene, whatever its own data lacks.
    EXPECT_EQ(tokens[0]->parent, scene_key);
  }
}

// The token has no ownership of its own, so what it ends up with must come from the actor. Default
// 2 becomes observer, and u1's level 3 becomes owner under the account acc1 that the users map
// gives for u1.
TEST(Scenes, TokenKeepsItsActorOnlyWhenTheActorIsImported) {
  auto scenes = store({{"!scenes!" + scene_key, "{}"},
                       {child("tokens", "Token0000000001"), R"({"name":"Orc","actorId":"Actor00000000001","actorLink":true})"}});
  auto actors = store({{"!actors!Actor00000000001", R"({"ownership":{"default":2,"u1":3}})"}});
  ConversionRun world;
  world.converter.users = {{"u1", "acc1"}};
  convert(world, scenes, &actors);
  // Document 0 is the scene, so the only token is document 1.
  const Document& linked = world.converter.documents.at(1);
  EXPECT_EQ(linked.data["actor"], "Actor00000000001");
  EXPECT_EQ(linked.data["link"], true);
  EXPECT_EQ(linked.ownership, (Ownership{AccessLevel::observer, {{"acc1", AccessLevel::owner}}}));
  EXPECT_TRUE(world.converter.report.notes.empty());

  ConversionRun pack;  // a compendium has no actor store
  convert(pack, scenes);
  EXPECT_TRUE(pack.converter.documents.at(1).data["actor"].is_null());
  // Without an actor there is nothing to take ownership from, so the token keeps the default
  // Ownership. The unmatched link is noted just as for an actor deleted from a world.
  EXPECT_EQ(pack.converter.documents.at(1).ownership, Ownership{});
  EXPECT_EQ(find_note(pack.converter.report, "tokens whose actor no longer exists lose the link")->count, 1u);
}

// The first three rows give the filter's parameters at three depths: under tmFilters.tmParams,
// under tmParams and directly in the entry. Strengths are scaled and capped: outerStrength 3 gives
// 0.5, yet 12 gives 1.0 and not 2.0. A non-empty "animated" sets pulse to 1. For an adjustment,
// saturate 0 means greyscale, a colour means tint, and with neither the filter is left out with a
// note. Filters that are not an array give null without a note.
TEST(Scenes, TokenFiltersTable) {
  struct Case {
    std::string filters;
    std::string expected;
    std::string note;
  };
  const Case cases[] = {
      {R"([{"tmFilters":{"tmParams":{"filterType":"glow","outerStrength":12,"color":65280,"animated":{"a":{}}}}}])",
       R"([{"color":"#00ff00","kind":"glow","pulse":1,"strength":1.0}])", ""},
      {R"([{"tmParams":{"filterType":"glow","outerStrength":3}}])", R"([{"kind":"glow","pulse":0,"strength":0.5}])", ""},
      {R"([{"filterType":"outline","thickness":2}])", R"([{"kind":"outline","pulse":0,"strength":0.4}])", ""},
      {R"([{"filterType":"adjustment","saturate":0}])", R"([{"kind":"greyscale","strength":1.0}])", ""},
      {R"([{"filterType":"adjustment","saturate":0.4,"color":"0xff0000"}])", R"([{"color":"#ff0000","kind":"tint","strength":0.5}])", ""},
      {R"([{"filterType":"adjustment","saturate":1}])", "null",
       "Token Magic FX colour adjustments other than greyscale and tint are left out"},
      {R"([{"filterType":"fire"},{"filterType":"frost"},{"filterType":"twist"}])",
       R"([{"kind":"fire","strength":0.8},{"kind":"frost","strength":0.8},{"kind":"shimmer","strength":0.6}])", ""},
      {R"([{"filterType":"no-such-filter"}])", "null", "Token Magic FX \"no-such-filter\" filters"},
      {R"({"filterType":"glow"})", "null", ""},
  };
  for (const Case& c : cases) {
    ConversionRun run;
    json::Value token = parse(R"({"name":"T","flags":{"tokenmagic":{"filters":)" + c.filters + "}}}");
    // Called directly, without a scene, so the notes checked below can come only from the filters.
    EXPECT_EQ(json::write(convert_token_filters(run.converter, token, "T")), c.expected) << c.filters;
    if (c.note.empty()) EXPECT_TRUE(run.converter.report.notes.empty()) << c.filters;
    else EXPECT_TRUE(find_note(run.converter.report, c.note)) << c.filters;
  }
}

// Numbers and "0x" texts are read as integers and cut to their low 24 bits: 65280 is 0x00ff00, and
// 4294967295 is 0xffffffff, which leaves ffffff. A plus sign after "0x" is accepted and hex digits
// come out in lower case. Negative or fractional numbers, a prefix without digits, and
// 0x1ffffffff, which needs 33 bits, give no colour.
TEST(Scenes, ColourTextTable) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"65280", "#00ff00"},       {"4294967295", "#ffffff"}, {"-1", std::nullopt},         {"1.5", std::nullopt},
      {R"("0x+1A2b3C")", "#1a2b3c"}, {R"("0x")", std::nullopt}, {R"("0x+")", std::nullopt},   {R"("0x-12")", std::nullopt},
      {R"("#abc")", std::nullopt}, {R"("#zzzzzz")", "#zzzzzz"}, {R"("0x1ffffffff")", std::nullopt}, {"null", std::nullopt},
  };
  for (const auto& [colour, expected] : cases)
    EXPECT_EQ(colour_text(parse(R"({"color":)" + colour + "}")), expected) << colour;
}

// Coordinates lose the padding offset, so [1100,900,1400,900] runs from (100,100) to (400,100).
// Entries that are not numbers are passed over before counting, which is why the row with "x"
// among five entries still makes a wall. A direction of 2.0 is not the integer 2 and falls back to
// "both". Thresholds are noted only when at least one of them is not null.
TEST(Scenes, WallsTable) {
  struct Case {
    std::string wall;
    std::string member;
    std::string expected;
    std::string note;
  };
  const Case cases[] = {
      {R"({"c":[1100,900,1400,900]})", "/shape", R"({"a":[100.0,100.0],"b":[400.0,100.0],"kind":"segment"})", ""},
      {R"({"c":[1100,"x",900,1400,900]})", "/shape/b", "[400.0,100.0]", ""},
      {R"({"c":[0,0,1,1],"move":20,"sight":10,"light":30,"sound":40})", "/senses",
       R"({"light":"proximity","move":"normal","sight":"limited","sound":"reverse_proximity"})", ""},
      {R"({"c":[0,0,1,1],"move":0})", "/senses/move", R"("none")", ""},
      {R"({"c":[0,0,1,1],"dir":2,"door":2,"ds":2})", "", R"(["right","secret","locked"])", ""},
      {R"({"c":[0,0,1,1],"dir":2.0})", "/dir", R"("both")", ""},
      {R"({"c":[0,0,1,1],"threshold":{"light":5,"sight":null}})", "/levels", "[]", "wall proximity thresholds are not used yet"},
      {R"({"c":[0,0,1,1],"threshold":{"light":null,"sight":null}})", "/door_state", R"("closed")", ""},
  };
  for (const Case& c : cases) {
    ConversionRun run;
    auto scenes = store({{"!scenes!" + scene_key, padded}, {child("walls", "Wall00000000001"), c.wall}});
    convert(run, scenes);
    auto walls = of_kind(run.converter, DocKind::wall);
    ASSERT_EQ(walls.size(), 1u) << c.wall;
    const json::Value& data = walls[0]->data;
    // The row without a member checks direction, door kind and door state at once, as they are
    // three separate integer codes on the same wall.
    if (c.member.empty()) {
      EXPECT_EQ(json::write(json::Value::array({data["dir"], data["door"], data["door_state"]})), c.expected);
    } else {
      EXPECT_EQ(json::write(data.at(json::Value::json_pointer(c.member))), c.expected) << c.wall;
    }
    if (c.note.empty()) EXPECT_TRUE(run.converter.report.notes.empty()) << c.wall;
    else EXPECT_TRUE(find_note(run.converter.report, c.note)) << c.wall;
  }
}

// Two levels are stored because a single one would make no level documents and leave nothing to
// map to. Their _id values A and B differ from their store ids on purpose: references use the _id,
// and the converted data must hold the store id.
TEST(Scenes, WallsWithoutFourNumbersAreDroppedAndLevelsMapped) {
  ConversionRun run;
  auto scenes = store({
      {"!scenes!" + scene_key, "{}"},
      {child("levels", "LevelA0000000000"), R"({"_id":"A"})"},
      {child("levels", "LevelB0000000000"), R"({"_id":"B","elevation":{"bottom":5}})"},
      {child("walls", "Wall00000000001"), R"({"_id":"w1","c":[1,2,3]})"},
      {child("walls", "Wall00000000002"), R"({"_id":"w2","c":[1,2,3,4,5]})"},
      {child("walls", "Wall00000000003"), R"({"c":[1,2,3,4],"levels":["A",7,"Z","A"]})"},
      {child("lights", "Light0000000001"), R"({"levels":["B","A"],"walls":false,"x":5})"},
      {child("regions", "Region000000001"), R"({"levels":["B"],"shapes":[{"type":"polygon","points":[0,0,1,0,1,1]}]})"},
  });
  convert(run, scenes);
  auto walls = of_kind(run.converter, DocKind::wall);
  ASSERT_EQ(walls.size(), 1u);
  // Of "A", 7, "Z" and "A", the number and the unknown level are dropped, while the repeated A
  // stays twice and in its place.
  EXPECT_EQ(json::write(walls[0]->data["levels"]), R"(["LevelA0000000000","LevelA0000000000"])");
  const Note* lost = find_note(run.converter.report, "walls without valid coordinates");
  ASSERT_TRUE(lost);
  // Three numbers and five numbers are both refused, as a wall needs exactly four. Both walls
  // share one note, which counts them and lists their _id values as examples.
  EXPECT_EQ(lost->count, 2u);
  EXPECT_EQ(lost->examples, (std::vector<std::string>{"w1", "w2"}));
  // A light holds a single level, unlike a wall, so the first entry of ["B","A"] is the one used.
  EXPECT_EQ(of_kind(run.converter, DocKind::light).at(0)->data["level"], "LevelB0000000000");
  EXPECT_EQ(of_kind(run.converter, DocKind::region).at(0)->data["level"], "LevelB0000000000");
  EXPECT_TRUE(find_note(run.converter.report, "lights that ignore walls are blocked by walls"));
}

// Compares the whole data of a light, so a member added to the converted form must be added to
// these rows too. The position loses the offset (1500 - 1000 = 500, 900 - 800 = 100) and radii
// grow by 20 (30 becomes 600). Missing coordinates count as 0 and end at (-1000, -800). A numeric
// colour and an animation without a type become null, but stay untouched in the "foundry" copy.
TEST(Scenes, LightsTable) {
  struct Case {
    std::string light;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"x":1500,"y":900,"config":{"dim":30,"bright":15,"color":"#ff8800"}})",
       R"({"config":{"alpha":0.5,"angle":360.0,"animation":null,"bright":300.0,"color":"#ff8800","dim":600.0},"foundry":{"config":{"bright":15,"color":"#ff8800","dim":30},"x":1500,"y":900},"hidden":false,"level":null,"x":500.0,"y":100.0})"},
      {R"({"hidden":true,"config":{"color":5,"animation":{"speed":2}}})",
       R"({"config":{"alpha":0.5,"angle":360.0,"animation":null,"bright":0.0,"color":null,"dim":0.0},"foundry":{"config":{"animation":{"speed":2},"color":5},"hidden":true},"hidden":true,"level":null,"x":-1000.0,"y":-800.0})"},
  };
  for (const Case& c : cases) {
    ConversionRun run;
    auto scenes = store({{"!scenes!" + scene_key, padded}, {child("lights", "Light0000000001"), c.light}});
    convert(run, scenes);
    EXPECT_EQ(json::write(of_kind(run.converter, DocKind::light).at(0)->data), c.expected) << c.light;
  }
}

// Rectangles turn about their centre. With 90 degrees around (100, 50), the corner (0, 0) lies at
// (-100, -50) from it, turns to (50, -100) and ends at (150, -50). A leftover number at the end of
// a polygon's points is ignored. The 1000.1 row shows that points are narrowed to single precision
// after the offset is taken off: 0.1 becomes 0.10000000149011612, whereas narrowing first would
// give about 0.09998.
TEST(Scenes, RegionShapesTable) {
  struct Case {
    std::string shape;
    std::string expected;  // the polygon, or the first and ninth point of an ellipse
  };
  const Case cases[] = {
      {R"({"type":"rectangle","x":1000,"y":800,"width":200,"height":100})", "[[0.0,0.0],[200.0,0.0],[200.0,100.0],[0.0,100.0]]"},
      {R"({"type":"rectangle","x":1000,"y":800,"width":200,"height":100,"rotation":90})",
       "[[150.0,-50.0],[150.0,150.0],[50.0,150.0],[50.0,-50.0]]"},
      {R"({"type":"circle","x":1100,"y":900,"radius":50})", "[[150.0,100.0],[100.0,150.0]]"},
      {R"({"type":"ellipse","x":1100,"y":900,"radiusX":40,"radiusY":20})", "[[140.0,100.0],[100.0,120.0]]"},
      {R"({"type":"polygon","points":[1000,800,1100,800,1100,900]})", "[[0.0,0.0],[100.0,0.0],[100.0,100.0]]"},
      {R"({"type":"polygon","points":[1000,800,1100,800,1100,900,7]})", "[[0.0,0.0],[100.0,0.0],[100.0,100.0]]"},
      {R"({"type":"polygon","points":[1000.1,800,1100,800,1100,900]})", "[[0.10000000149011612,0.0],[100.0,0.0],[100.0,100.0]]"},
  };
  for (const Case& c : cases) {
    ConversionRun run;
    auto scenes = store({{"!scenes!" + scene_key, padded},
                         {child("regions", "Region000000001"), R"({"name":"R","shapes":[)" + c.shape + "]}"}});
    convert(run, scenes);
    const json::Value& shape = of_kind(run.converter, DocKind::region).at(0)->data["shapes"][0];
    // Circles and ellipses become 32 points, and no other row has that many. Point 8 is a quarter
    // turn from point 0 (8 of 32), so the two together show both radii and the direction of
    // travel.
    if (shape.size() == 32) {
      EXPECT_EQ(json::write(json::Value::array({shape[0], shape[8]})), c.expected) << c.shape;
    } else {
      EXPECT_EQ(json::write(shape), c.expected) << c.shape;
    }
  }
}

// The first region holds only a hole without a size, so it is reported twice, once for the hole
// and once for having no shape, and gives no document. The second keeps its rectangle alone: the
// line is an unsupported type and is noted as lost, and a polygon of two points encloses nothing.
TEST(Scenes, RegionNotesBehavioursAndSkips) {
  ConversionRun run;
  const std::string region_a = child("regions", "RegionA000000000"), region_b = child("regions", "RegionB000000000");
  auto scenes = store({
      {"!scenes!" + scene_key, "{}"},
      {region_a, R"({"name":"Hole","shapes":[{"type":"rectangle","hole":true}],"behaviors":[]})"},
      {region_b, R"({"name":"Hall","behaviors":["Beh000000000001"],"shapes":[{"type":"rectangle","width":1,"height":1},{"type":"line"},{"type":"polygon","points":[0,0,1,1]}]})"},
      {"!scenes.regions.behaviors!" + scene_key + ".RegionB000000000.Beh000000000001", R"({"_id":"Beh000000000001","type":"suppressWeather"})"},
      {"!scenes.regions.behaviors!" + scene_key + ".RegionB000000000.Beh000000000002", R"({"type":"executeMacro"})"},
  });
  convert(run, scenes);
  auto regions = of_kind(run.converter, DocKind::region);
  // Only one region survives, so a failure here must stop the test before index 0 is used.
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0]->id, "RegionB000000000");
  EXPECT_EQ(regions[0]->data["indoors"], true);
  EXPECT_EQ(regions[0]->data["shapes"].size(), 1u);
  // The region lists only the first behaviour's id, yet both stored ones appear. The embedded
  // documents replace the list, without their _id, and keep their order.
  EXPECT_EQ(json::write(regions[0]->data["foundry"]["behaviors"]), R"([{"type":"suppressWeather"},{"type":"executeMacro"}])");
  const auto& report = run.converter.report;
  EXPECT_EQ(find_note(report, "holes in regions are filled in")->examples, std::vector<std::string>{"Hole"});
  EXPECT_EQ(find_note(report, "regions without a shape")->examples, std::vector<std::string>{"Hole"});
  EXPECT_EQ(find_note(report, "region shapes of type \"line\"")->severity, NoteSeverity::lost);
  // One of the two behaviours suppresses weather and is used for "indoors", so only the macro is
  // counted.
  EXPECT_EQ(find_note(report, "region behaviours other than suppressing weather are kept but not used yet")->count, 1u);
}

// Here the behaviour sits in the region itself as an object, with no embedded document to replace
// it. Being disabled, it must not mark the region as indoors.
TEST(Scenes, DisabledWeatherBehaviourIsNotIndoors) {
  ConversionRun run;
  auto scenes = store({{"!scenes!" + scene_key, "{}"},
                       {child("regions", "Region000000001"),
                        R"({"shapes":[{"type":"circle","radius":1}],"behaviors":[{"type":"suppressWeather","disabled":true}]})"}});
  convert(run, scenes);
  EXPECT_EQ(of_kind(run.converter, DocKind::region).at(0)->data["indoors"], false);
  // A disabled behaviour of the supported type is still not one of the "other" behaviours, so
  // nothing is noted.
  EXPECT_TRUE(run.converter.report.notes.empty());
}

}  // namespace
}  // namespace kestu::foundry
