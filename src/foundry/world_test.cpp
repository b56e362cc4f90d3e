// Whole worlds and packs whose stores the real classic-level writes at test time.
#include "foundry/world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "foundry/ids.hpp"
#include "foundry/test_support.hpp"

namespace kestu::foundry {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSink;
using testing::ScratchFolder;
using testing::StoreEntries;
using testing::write_file;
using testing::write_store;

// Answers from a fixed table and records each name it is asked for, so a test can check both the
// order and the fallback for unnamed users.
struct NameLookup : UserLookup {
  std::map<std::string, std::string> accounts;  // name -> account id
  std::vector<std::string> asked;
  std::optional<std::string> find(std::string_view name) override {
    asked.emplace_back(name);
    auto found = accounts.find(std::string(name));
    if (found == accounts.end()) return std::nullopt;
    return found->second;
  }
};

// shared_id is given to both an actor and a world item, to force a remapped id. The scene's first
// token refers to actor.
const std::string scene = "Scene00000000001", actor = "Actor00000000001", shared_id = "Shared0000000001";
const std::string journal = "Journal000000001";

// A small world: users, a folder, a padded scene with two levels and tokens (linked and
// orphaned), an actor and a world item sharing one id, a journal with pages, settings
// (one a user's own), messages and a combat with combatants. Some stores compacted, some not.
fs::path make_world(const fs::path& root) {
  fs::path world = root / "worlds" / "keep";
  write_file(world / "world.json",
             R"({"id":"keep","title":"The Keep","system":"dnd5e","systemVersion":"3.1.0","coreVersion":"12.331"})");
  // Store name to its entries and the flag write_store takes for compacting. The map sorts by
  // name, but the import reads in the order of world_store_names, so the order here does not
  // matter. Stores left out, such as cards and fog, must import as empty.
  const std::map<std::string, std::pair<StoreEntries, bool>> stores = {
      {"users",
       {{{"!users!User000000000001", R"({"name":"Ann","role":4})"},
         {"!users!User000000000002", R"({"name":"","_id":"User000000000002","role":2.5})"},
         {"!users!User000000000003", R"({"name":"Bob"})"}},
        true}},
      {"folders", {{{"!folders!Folder0000000001", R"({"name":"NPCs","type":"Actor"})"}}, false}},
      {"scenes",
       {{{"!scenes!" + scene, R"({"name":"Keep","width":4000,"height":3000,"padding":0.25,"grid":{"size":100,"distance":5},"active":true})"},
         {"!scenes.levels!" + scene + ".LevelA000000000", R"({"_id":"LevelA000000000","elevation":{"bottom":10}})"},
         {"!scenes.levels!" + scene + ".LevelB000000000", R"({"_id":"LevelB000000000"})"},
         {"!scenes.tokens!" + scene + ".Token0000000001", R"({"name":"Orc","actorId":")" + actor + R"(","x":1000,"y":800})"},
         {"!scenes.tokens!" + scene + ".Token0000000002", R"({"name":"Ghost","actorId":"Gone000000000001"})"},
         {"!scenes.walls!" + scene + ".Wall00000000001", R"({"c":[1100,900,1400,900]})"}},
        true}},
      {"actors",
       {{{"!actors!" + actor, R"({"name":"Orc","type":"npc","ownership":{"default":0,"User000000000001":3}})"},
         {"!actors!" + shared_id, R"({"name":"Twin actor","type":"npc"})"},
         {"!actors.items!" + actor + ".Item000000000001", R"({"name":"Axe","type":"weapon"})"}},
        false}},
      {"items", {{{"!items!" + shared_id, R"({"name":"Twin item","type":"loot"})"}}, true}},
      {"journal",
       {{{"!journal!" + journal,
          R"({"name":"Lore","pages":["Page000000000001"],)"
          R"("flags":{"foundryvtt-simple-calendar":{"noteData":{"startDate":{"year":1,"month":1,"day":2,"hour":1}}}}})"},
         {"!journal.pages!" + journal + ".Page000000000001", R"({"name":"One","type":"text","text":{"content":"<p onclick=x>hi</p>"}})"}},
        false}},
      {"settings",
       {{{"!settings!Setting000000001", R"({"key":"dnd5e.rulesVersion","value":"\"modern\""})"},
         {"!settings!Setting000000002", R"({"key":"core.time","value":"12"})"},
         {"!settings!Setting000000003", R"({"key":"core.mine","value":"1","user":"User000000000001"})"},
         {"!settings!Setting000000004", R"({"key":"core.text","value":"not json"})"},
         {"!settings!Setting000000005",
          R"({"key":"foundryvtt-simple-calendar.calendar-configuration",)"
          R"("value":"[{\"id\":\"c\",\"months\":[{\"numberOfDays\":10},{\"numberOfDays\":20}]}]"})"}},
        true}},
      {"messages",
       {{{"!messages!Msg0000000000001", "{}"},
         {"!messages!Msg0000000000002", "{}"},
         {"!messages!Msg0000000000003", "{}"},
         {"!messages!Broken0000000001", "{not json"}},
        false}},
      {"combats",
       {{{"!combats!Combat0000000001", "{}"},
         {"!combats.combatants!Combat0000000001.C000000000000001", "{}"},
         {"!combats.combatants!Combat0000000001.C000000000000002", "{}"}},
        true}},
  };
  fs::create_directories(world / "data");
  for (const auto& [name, contents] : stores) {
    // ASSERT macros need a function returning void, so a failed write is recorded here and the
    // building goes on.
    if (!write_store(world / "data" / name, contents.first, contents.second)) ADD_FAILURE() << "cannot write " << name;
  }
  return world;
}

using testing::find_note;

TEST(World, ImportsAFoundryWorldTheSameWayTwice) {
  ScratchFolder scratch{"world-import"};
  fs::path world = make_world(scratch.path);
  auto manifest = read_foundry_manifest(world, PackageKind::world);
  ASSERT_TRUE(manifest);
  NameLookup lookup;
  // The second user has an empty name and is found by id instead. Bob has no entry, which covers a
  // user without an account.
  lookup.accounts = {{"Ann", "acc-ann"}, {"User000000000002", "acc-two"}};
  RecordingSink sink;
  auto first = import_world(*manifest, lookup, sink);
  ASSERT_TRUE(first) << fmt_foundry_error(first.error());

  // Checked before the second import below, which uses the same lookup and appends its own
  // questions.
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"Ann", "User000000000002", "Bob"}));
  // Ann keeps role 4. The second user's 2.5 is not a whole number and falls back to 1. Bob has no
  // account and so is no member, though the report still lists him.
  EXPECT_EQ(first->members, (std::vector<ImportMember>{{"acc-ann", 4}, {"acc-two", 1}}));
  ASSERT_EQ(first->report.users.size(), 3u);
  EXPECT_FALSE(first->report.users[2].account);

  std::vector<std::string> order;
  std::set<std::string> ids;
  for (const auto& doc : first->documents) {
    order.emplace_back(doc_kind_name(doc.kind));
    // The twin actor and twin item start with one id, so this fails unless one of them is given a
    // new one.
    EXPECT_TRUE(ids.insert(doc.id).second) << "repeated id " << doc.id;
  }
  // Follows the order of the convert calls, with embedded documents right after their parent: the
  // axe sits between the two actors, and the journal's page after its entry. The indexes into docs
  // below depend on this list.
  EXPECT_EQ(order, (std::vector<std::string>{"folder", "scene", "level", "level", "token", "token", "wall", "actor",
                                             "item", "actor", "item", "entry", "entry", "setting", "setting",
                                             "setting"}));
  // The counts add up to the 16 documents listed above. The three settings are the clock, the
  // calendar and the collected world settings; the first two are counted separately from emitted
  // documents.
  EXPECT_EQ(first->report.converted,
            (std::map<std::string, std::uint64_t>{{"actor", 2}, {"entry", 2}, {"folder", 1}, {"item", 2}, {"level", 2},
                                                  {"scene", 1}, {"setting", 3}, {"token", 2}, {"wall", 1}}));
  const auto& docs = first->documents;
  EXPECT_EQ(docs[4].data["actor"], actor);
  // The token has no ownership of its own; it takes the actor's, where level 3 for
  // User000000000001 becomes owner for the account that user was matched to.
  EXPECT_EQ(docs[4].ownership.users.at("acc-ann"), AccessLevel::owner);
  EXPECT_EQ(docs[1].ownership.default_level, AccessLevel::observer);  // the active scene
  // The event handler attribute is dropped from the page's HTML while the element and its text
  // stay.
  EXPECT_EQ(docs[12].data["body"]["html"], "<p>hi</p>");

  // The clock and the calendar keep their fixed ids; the note in the journal is dated on the
  // calendar: year 1 (30 days), month 1 (10 days), day 2, one hour.
  EXPECT_EQ(docs[13].id, "WorldClock000000");
  EXPECT_EQ(json::write(docs[13].data), R"({"time":12.0})");
  EXPECT_EQ(docs[14].id, "WorldCalendar000");
  EXPECT_EQ(docs[14].data["calendar"]["name"], "Simple Calendar");
  EXPECT_EQ(docs[11].id, journal);
  EXPECT_EQ(docs[11].data["type"], "event");
  // 30 days for the year, 10 for the month before and 2 for the day make 42 days, or 3628800
  // seconds; one hour adds 3600. Month and day count from zero, so month 1 is the second month.
  EXPECT_EQ(json::write(docs[11].data["fields"]), R"({"date":3632400.0})");
  // The page carries no date of its own and stays a plain note, although its entry became an
  // event.
  EXPECT_EQ(docs[12].data["type"], "note");

  const Document& settings = docs.back();
  EXPECT_EQ(settings.id, stable_id("foundry-settings"));
  EXPECT_EQ(settings.type, "foundry");
  // core.mine is absent because it belongs to a user. The other values are shown parsed, except
  // core.text, which is not JSON and stays a string.
  EXPECT_EQ(json::write(settings.data),
            R"({"rules_version":"modern","system":"dnd5e","values":{"core.text":"not json","core.time":12,"dnd5e.rulesVersion":"modern",)"
            R"("foundryvtt-simple-calendar.calendar-configuration":[{"id":"c","months":[{"numberOfDays":10},{"numberOfDays":20}]}]}})");

  const auto& report = first->report;
  EXPECT_EQ(report.world, "keep");
  EXPECT_EQ(report.system_version, "3.1.0");
  // The broken message never reaches the collection, so it is not among these three; it is named
  // under the unreadable entries instead.
  EXPECT_EQ(find_note(report, "chat messages")->count, 3u);
  // One combat and its two combatants.
  EXPECT_EQ(find_note(report, "combats")->count, 3u);
  // A store without documents leaves no note at all.
  EXPECT_FALSE(find_note(report, "card decks"));
  const Note* unreadable = find_note(report, "store entries that could not be read");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->examples, std::vector<std::string>{"!messages!Broken0000000001"});
  // The token named Ghost refers to an actor that is not in the world.
  EXPECT_EQ(find_note(report, "tokens whose actor no longer exists lose the link")->count, 1u);
  EXPECT_GE(report.remapped_ids, 1u);  // the actor and the item that share an id

  // Importing again must give the same ids at the same positions, including those made for
  // remapped documents, so ids may not depend on chance or on the earlier run.
  auto second = import_world(*manifest, lookup, sink);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->documents.size(), docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(second->documents[i].id, docs[i].id);
}

// There is no data folder here, so each store is missing. That is neither an error nor a loss: no
// notes appear, and without settings no settings document is made either.
TEST(World, EmptyWorldFolderGivesOnlyTheSummary) {
  ScratchFolder scratch{"world-empty"};
  fs::path world = scratch.path / "worlds" / "bare";
  write_file(world / "world.json", R"({"id":"bare","title":"Bare"})");
  auto manifest = read_foundry_manifest(world, PackageKind::world);
  ASSERT_TRUE(manifest);
  NameLookup lookup;
  RecordingSink sink;
  auto result = import_world(*manifest, lookup, sink);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->documents.empty());
  EXPECT_TRUE(result->members.empty());
  EXPECT_TRUE(result->report.notes.empty());
  EXPECT_EQ(result->report.title, "Bare");
}

TEST(World, OlderNeDbStorage) {
  ScratchFolder scratch{"world-nedb"};
  fs::path world = scratch.path / "worlds" / "old";
  write_file(world / "world.json", R"({"id":"old"})");
  // The presence of this file, with no LevelDB store beside it, is what makes the import refuse
  // the world.
  write_file(world / "data" / "actors.db", "{\"_id\":\"a\",\"name\":\"A\"}\n{\"_id\":\"b\"}\n");
  auto manifest = read_foundry_manifest(world, PackageKind::world);
  ASSERT_TRUE(manifest);
  NameLookup lookup;
  RecordingSink sink;
  auto refused = import_world(*manifest, lookup, sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_foundry_error(refused.error()),
            fmt::format("{}: this world uses Foundry's older NeDB storage (open it once in Foundry V11 or later, then import it)",
                        world.string()));

  // One store already moved to LevelDB: the rest is imported and the old store named.
  write_file(world / "data" / "journal.db", "{}\n");
  // A single LevelDB store is enough to lift the refusal.
  ASSERT_TRUE(write_store(world / "data" / "items", {{"!items!Item000000000001", R"({"name":"Axe"})"}}, false));
  auto mixed = import_world(*manifest, lookup, sink);
  ASSERT_TRUE(mixed);
  const Note* note = find_note(mixed->report, "stores in Foundry's older NeDB format");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->severity, NoteSeverity::lost);
  // Named in the order of world_store_names, with actors before journal.
  EXPECT_EQ(note->examples, (std::vector<std::string>{"actors", "journal"}));
  // Just the axe from the LevelDB store; the two records in actors.db are not imported.
  EXPECT_EQ(mixed->documents.size(), 1u);
}

TEST(World, RepeatedIdsAcrossStoresAndEmbeddedKeys) {
  // Uses add_store_entry to sort raw keys into collections, so the test needs no database on disk.
  // The explicit move avoids a copy, since a member of a local is not moved on return by itself.
  auto build = [](StoreEntries entries) {
    FoundryStore s;
    for (const auto& [key, value] : entries) add_store_entry(s, key, value);
    return std::move(s.collections);
  };
  // Gives A1 and Once as top-level ids, and I1 and the empty id from the embedded keys. The parent
  // part of an embedded key is not counted, so A1 stands at one after this store.
  auto actors = build({{"!actors!A1", "{}"}, {"!actors.items!A1.I1", "{}"}, {"!actors.items!A1.", "{}"}, {"!actors!Once", "{}"}});
  // I1 now meets the embedded I1 above. "x." belongs to a top-level collection and stays whole, so
  // it does not add to the empty id.
  auto items = build({{"!items!I1", "{}"}, {"!items!x.", "{}"}});
  // Brings A1 to two, and "m." in an embedded collection brings the empty id to two. Once and "x."
  // stay at one and are left out of the result.
  auto messages = build({{"!messages!A1", "{}"}, {"!messages.x!m.", "{}"}});
  const FoundryCollections* stores[] = {&actors, &items, &messages};
  EXPECT_EQ(collect_repeated_ids(stores), (std::unordered_set<std::string>{"A1", "I1", ""}));
}

TEST(World, CompendiumPacksByType) {
  ScratchFolder scratch{"packs"};
  fs::path module = scratch.path / "modules" / "beasts";
  fs::create_directories(module / "packs");
  write_file(module / "module.json", R"({"id":"beasts","version":"2.0","system":"dnd5e","compatibility":{"verified":"12"}})");
  StoreEntries adventure;
  // Padding to 13 digits after "Adv" gives ids of 16 characters. These 52 records and the two
  // folders below make the 54 named in the expected note.
  for (int i = 0; i < 52; ++i) adventure.push_back({fmt::format("!adventures!Adv{:013}", i), "{}"});
  adventure.push_back({"!folders!Folder0000000001", R"({"name":"A"})"});
  adventure.push_back({"!folders!Folder0000000002", R"({"name":"B"})"});
  ASSERT_TRUE(write_store(module / "packs" / "adventure", adventure, true));
  ASSERT_TRUE(write_store(module / "packs" / "scenes",
                          {{"!scenes!" + scene, "{}"},
                           {"!scenes.tokens!" + scene + ".Token0000000001", R"({"name":"Orc","actorId":"Actor00000000001","actorLink":true})"}},
                          false));
  ASSERT_TRUE(write_store(module / "packs" / "effects", {{"!effects!Effect0000000001", R"({"name":"Bless"})"}}, false));
  auto manifest = read_foundry_manifest(module, PackageKind::module);
  ASSERT_TRUE(manifest);
  RecordingSink sink;

  // kinds lists the expected documents in order. An empty note means that no note is looked for.
  struct Case {
    std::string folder, doc_type;
    std::vector<std::string> kinds;
    std::string note;
  };
  // The effects pack is read twice: under the lowercase type "item", which matches no branch and
  // converts nothing, and under its real type. The adventure pack is unsupported, yet its two
  // folders still come through.
  const Case cases[] = {
      {"adventure", "Adventure", {"folder", "folder"}, "Adventure compendiums aren't supported yet (54 records)"},
      {"effects", "item", {}, "item compendiums aren't supported yet (1 records)"},
      {"effects", "ActiveEffect", {"effect"}, ""},
      {"scenes", "Scene", {"scene", "token"}, "tokens whose actor no longer exists lose the link"},
  };
  for (const Case& c : cases) {
    // Built by hand because module.json lists no packs. The pack's system is left unset, so the
    // report must take dnd5e from the module.
    ManifestPack pack;
    pack.name = "monsters";
    pack.label = "Monsters";
    pack.doc_type = c.doc_type;
    pack.folder = module / "packs" / c.folder;
    auto result = convert_documents(*manifest, pack, sink);
    ASSERT_TRUE(result) << c.doc_type;
    std::vector<std::string> kinds;
    for (const auto& doc : result->documents) kinds.emplace_back(doc_kind_name(doc.kind));
    EXPECT_EQ(kinds, c.kinds) << c.doc_type;
    EXPECT_TRUE(result->members.empty());
    // The package id and the pack name joined by a dot.
    EXPECT_EQ(result->report.world, "beasts.monsters");
    EXPECT_EQ(result->report.system, "dnd5e");
    EXPECT_EQ(result->report.core_version, "12");
    if (!c.note.empty()) {
      const Note* note = find_note(result->report, c.note);
      ASSERT_TRUE(note) << c.doc_type;
      // An unsupported type gives the pack's label as its example. The scene's note comes from
      // converting a token, so its example is not checked here.
      if (c.doc_type != "Scene") {
        EXPECT_EQ(note->examples, std::vector<std::string>{"Monsters"});
      }
    }
    if (c.doc_type == "Scene") {
      // Document 0 is the scene and 1 its token. The pack has no actors to look in, so the link is
      // null even though the token names an actor.
      EXPECT_TRUE(result->documents[1].data["actor"].is_null());
    }
  }
}

}  // namespace
}  // namespace kestu::foundry
