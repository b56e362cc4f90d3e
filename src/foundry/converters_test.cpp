// Actors, items and effects; macros, playlists, roll tables and folders, on small
// hand-built collections.
#include <gtest/gtest.h>

#include "foundry/actors.hpp"
#include "foundry/ids.hpp"
#include "foundry/macros_tables.hpp"
#include "foundry/test_support.hpp"

namespace kestu::foundry {
namespace {

using testing::ConversionRun;

// Feeds each key and value through `add_store_entry`, so a test's input is sorted into collections
// by its key, such as "!actors.items!". A rejected entry fails the test and prints its key, but
// the remaining entries are still added. The collections are moved out because the local store
// ends here.
FoundryCollections collections(std::initializer_list<std::pair<std::string, std::string>> entries) {
  FoundryStore store;
  for (const auto& [key, value] : entries) EXPECT_EQ(add_store_entry(store, key, value), EntryOutcome::added) << key;
  return std::move(store.collections);
}

// The part of a document that shows its place in the output: kind, id and parent. The defaulted
// equality lets whole vectors of rows be compared at once.
struct Row {
  std::string kind, id, parent;
  bool operator==(const Row&) const = default;
};
// Found by GoogleTest through argument-dependent lookup, so a failed comparison prints readable
// rows.
std::ostream& operator<<(std::ostream& out, const Row& r) { return out << r.kind << ' ' << r.id << " <" << r.parent << '>'; }

// Keeps the order of `converter.documents`, since the tests check order as well as content. A
// document without a parent gets an empty string.
std::vector<Row> rows(const Converter& converter) {
  std::vector<Row> out;
  for (const auto& doc : converter.documents)
    out.push_back({std::string(doc_kind_name(doc.kind)), doc.id, doc.parent.value_or("")});
  return out;
}

// Ids of sixteen characters, joined with dots in the keys to spell the path from the owner down to
// the child.
const std::string actor = "Actor00000000001", item1 = "Item000000000001", item2 = "Item000000000002";
const std::string effect1 = "Effect0000000001", effect2 = "Effect0000000002", effect3 = "Effect0000000003";

// Covers one actor with both levels of embedding. The actor's `_id` of "x" differs from the id in
// its key, and the key's id is the one expected in the output.
TEST(Actors, ActorThenOwnedItemsWithEffectsThenActorEffects) {
  ConversionRun run;
  run.converter.users = {{"u1", "acc1"}};
  auto actors = collections({
      {"!actors!" + actor, R"({"_id":"x","name":"Orc","type":"npc","items":["a","b"],"ownership":{"default":2,"u1":3}})"},
      {"!actors.items!" + actor + "." + item1, R"({"name":"second","sort":20,"ownership":{"u1":3}})"},
      {"!actors.items!" + actor + "." + item2, R"({"name":"first","sort":10,"type":"weapon"})"},
      {"!actors.items.effects!" + actor + "." + item1 + "." + effect1, R"({"type":5})"},
      {"!actors.items.effects!" + actor + "." + item2 + "." + effect2, "{}"},
      {"!actors.effects!" + actor + "." + effect3, R"({"ownership":{"u1":1}})"},
  });
  convert_actor(run.converter, actors);
  // `item2` has sort 10 and `item1` has sort 20, so `item2` comes first although its key is the
  // later one. Each item is followed directly by its own effects, and the actor's own effect comes
  // after all the items.
  EXPECT_EQ(rows(run.converter), (std::vector<Row>{{"actor", actor, ""},
                                                    {"item", item2, actor},
                                                    {"effect", effect2, item2},
                                                    {"item", item1, actor},
                                                    {"effect", effect1, item1},
                                                    {"effect", effect3, actor}}));
  EXPECT_EQ(run.converter.report.converted, (std::map<std::string, std::uint64_t>{{"actor", 1}, {"effect", 3}, {"item", 2}}));
  const auto& docs = run.converter.documents;
  // `_id`, `items` and `ownership` are gone from the data; the id and the rights are carried by
  // the document's own fields instead.
  EXPECT_EQ(json::write(docs[0].data), R"({"name":"Orc","type":"npc"})");
  EXPECT_EQ(docs[0].type, "npc");
  // Level 2 becomes observer and level 3 owner, and the Foundry user "u1" is replaced by the
  // account "acc1" from the `users` map.
  EXPECT_EQ(docs[0].ownership, (Ownership{AccessLevel::observer, {{"acc1", AccessLevel::owner}}}));
  EXPECT_EQ(docs[3].ownership, Ownership{});  // an owned item's own rights are not read
  EXPECT_EQ(docs[4].type, std::nullopt);       // a number is no type ...
  EXPECT_EQ(json::write(docs[4].data), R"({"type":5})");  // ... but stays in the data
  // Unlike an owned item, an effect directly on the actor has its own rights read: level 1 becomes
  // limited, and the absent default becomes none.
  EXPECT_EQ(docs[5].ownership, (Ownership{AccessLevel::none, {{"acc1", AccessLevel::limited}}}));
  for (const auto& doc : docs) EXPECT_EQ(doc.version, 0u);
}

TEST(Actors, ItemCopiesUnderTwoActorsAreRemappedEach) {
  ConversionRun run;
  const std::string other = "Actor00000000002";
  auto actors = collections({
      {"!actors!" + actor, "{}"},
      {"!actors!" + other, "{}"},
      {"!actors.items!" + actor + "." + item1, "{}"},
      {"!actors.items!" + other + "." + item1, "{}"},
  });
  // Must be filled before the conversion, because this test marks the item id as repeated by hand.
  // Both copies are then remapped, not just the second.
  run.converter.repeated_ids = {item1};
  convert_actor(run.converter, actors);
  auto r = rows(run.converter);
  ASSERT_EQ(r.size(), 4u);
  // The derived id hashes in the owner's id, so the same item under two actors gets two different
  // ids.
  EXPECT_EQ(r[1].id, stable_id(actor + "." + item1));
  EXPECT_EQ(r[3].id, stable_id(other + "." + item1));
  EXPECT_EQ(run.converter.remapped_ids, 2u);
}

// An actor and a free item share one id. The actor is converted first and keeps it, so the item
// has to take a derived one.
TEST(Actors, FreeItemsAndEffectsAndAnIdSharedWithAnActor) {
  const std::string shared_id = "SharedId00000001";
  auto actors = collections({{"!actors!" + shared_id, R"({"name":"Hero"})"}});
  auto items = collections({
      {"!items!" + shared_id, R"({"name":"Sword","ownership":{"u1":3}})"},
      {"!items.effects!" + shared_id + "." + effect1, "{}"},
  });
  auto effects = collections({{"!effects!" + effect2, "{}"}});
  std::vector<std::vector<Row>> runs;
  // Two runs with fresh state must give identical rows, which shows that derived ids depend on the
  // input alone.
  for (int i = 0; i < 2; ++i) {
    ConversionRun run;
    run.converter.users = {{"u1", "acc1"}};
    convert_actor(run.converter, actors);
    convert_item(run.converter, &items, &effects);
    runs.push_back(rows(run.converter));
    EXPECT_EQ(run.converter.remapped_ids, 1u);
    // Index 1 is the item. It has no owner, so here its own rights are read.
    EXPECT_EQ(run.converter.documents[1].ownership.users.at("acc1"), AccessLevel::owner);
  }
  // The derived id is built from the collection name and the original id, joined by "!".
  const std::string item_id = stable_id("items!" + shared_id);
  // The effect's key names the item's original id, yet its parent must be the derived one, or it
  // would point at the actor. The free effect has no parent.
  EXPECT_EQ(runs[0], (std::vector<Row>{{"actor", shared_id, ""},
                                        {"item", item_id, ""},
                                        {"effect", effect1, item_id},
                                        {"effect", effect2, ""}}));
  EXPECT_EQ(runs[1], runs[0]);

  ConversionRun only_effects;
  // The items collection may be null, and nothing under "!items!" or "!items.effects!" is taken
  // for a free effect.
  convert_item(only_effects.converter, nullptr, &items);  // an effect pack holding items: no effects
  EXPECT_TRUE(only_effects.converter.documents.empty());
}

TEST(MacrosTables, ScriptMacrosAreNotedAndKept) {
  ConversionRun run;
  // The first entry needs the `j` delimiter because its text contains `)"` after `heal(`, which
  // would end a plain raw string.
  auto macros = collections({
      {"!macros!Macro00000000001", R"j({"name":"Heal","type":"script","command":"heal()"})j"},
      {"!macros!Macro00000000002", R"({"name":"Say","type":"chat"})"},
      {"!macros!Macro00000000003", R"({"_id":"Macro00000000003","name":"","type":"script"})"},
  });
  convert_macros_playlists(run.converter, &macros, nullptr);
  ASSERT_EQ(run.converter.documents.size(), 3u);
  // Keys are written in alphabetical order, so `command` comes first here although the input has
  // it last.
  EXPECT_EQ(json::write(run.converter.documents[0].data), R"j({"command":"heal()","name":"Heal","type":"script"})j");
  EXPECT_EQ(run.converter.documents[0].type, "script");
  // The two script macros share a single note with a count of 2, and the chat macro adds nothing.
  // The third macro has an empty name, so its `_id` stands in as the example.
  ASSERT_EQ(run.converter.report.notes.size(), 1u);
  const auto& note = run.converter.report.notes[0];
  EXPECT_EQ(note.what, "script macros are stored but never run");
  EXPECT_EQ(note.count, 2u);
  EXPECT_EQ(note.examples, (std::vector<std::string>{"Heal", "Macro00000000003"}));
}

TEST(MacrosTables, PlaylistsAreImportedStopped) {
  ConversionRun run;
  const std::string list = "Playlist00000001", quiet = "Playlist00000002";
  auto playlists = collections({
      {"!playlists!" + list, R"({"name":"Battle","playing":true,"sounds":["s1"],"ownership":{"default":2}})"},
      {"!playlists!" + quiet, R"({"name":"Quiet"})"},
      {"!playlists.sounds!" + list + ".s1", R"({"_id":"s1","name":"Drums","path":"x.ogg","playing":true,"pausedTime":42})"},
  });
  convert_macros_playlists(run.converter, nullptr, &playlists);
  ASSERT_EQ(run.converter.documents.size(), 2u);
  const auto& battle = run.converter.documents[0];
  // `playing` is dropped from the playlist and from its sound, and `pausedTime` from the sound.
  // The list of sound ids is replaced by the sound entries themselves.
  EXPECT_EQ(json::write(battle.data), R"({"name":"Battle","sounds":[{"_id":"s1","name":"Drums","path":"x.ogg"}]})");
  EXPECT_EQ(battle.type, std::nullopt);
  EXPECT_EQ(battle.ownership.default_level, AccessLevel::observer);
  // A playlist without sounds still gets an empty array, so readers find the key either way.
  EXPECT_EQ(json::write(run.converter.documents[1].data), R"({"name":"Quiet","sounds":[]})");
  // Sounds are embedded in their playlist and are not counted as documents.
  EXPECT_EQ(run.converter.report.converted, (std::map<std::string, std::uint64_t>{{"playlist", 2}}));
}

// The entries are given out of order, and "r1" and "r2" in the table's own list match none of
// them, so the expected results come from the separate entries alone.
TEST(MacrosTables, RollTableResultsSortByRangeWithNegativeZeroFirst) {
  ConversionRun run;
  const std::string table = "Table00000000001";
  auto tables = collections({
      {"!tables!" + table, R"({"name":"Loot","results":["r1","r2"]})"},
      {"!tables.results!" + table + ".r5", R"({"_id":"r5","range":[5,6]})"},
      {"!tables.results!" + table + ".r1b", R"({"_id":"r1b","range":[1,1],"sort":2})"},
      {"!tables.results!" + table + ".r1a", R"({"_id":"r1a","range":[1,2],"sort":1})"},
      {"!tables.results!" + table + ".zero", R"({"_id":"zero","range":[0,0]})"},
      {"!tables.results!" + table + ".negzero", R"({"_id":"negzero","range":[-0.0,0],"sort":9})"},
      {"!tables.results!" + table + ".none", R"({"_id":"none","sort":10})"},
      {"!tables.results!" + table + ".r3", R"({"_id":"r3","range":{"0":3}})"},
  });
  convert_roll_table(run.converter, tables);
  ASSERT_EQ(run.converter.documents.size(), 1u);
  std::vector<std::string> order;
  // "negzero" has sort 9 and "zero" has no sort, so their order rests on the sign of the zero.
  // "r3" has an object as its range, and its start of 3 is read from key "0".
  for (const auto& result : run.converter.documents[0].data.at("results")) order.push_back(result.at("_id"));
  // -0 before 0; a result without a range counts as 0; equal starts keep their `sort` order.
  EXPECT_EQ(order, (std::vector<std::string>{"negzero", "zero", "none", "r1a", "r1b", "r3", "r5"}));
  EXPECT_EQ(run.converter.report.converted, (std::map<std::string, std::uint64_t>{{"roll_table", 1}}));
}

// The child's id sorts before its parent's, so plain key order would put the child first.
TEST(MacrosTables, ChildFoldersComeLast) {
  ConversionRun run;
  run.converter.users = {{"u1", "acc1"}};
  auto folders = collections({
      {"!folders!Folder0000000001", R"({"name":"child","folder":"Folder0000000002","type":"Actor"})"},
      {"!folders!Folder0000000002", R"({"name":"top","folder":null,"type":"Actor","ownership":{"u1":3}})"},
      {"!folders!Folder0000000003", R"({"name":"untyped"})"},
  });
  convert_folders(run.converter, folders);
  auto r = rows(run.converter);
  ASSERT_EQ(r.size(), 3u);
  // A null `folder` and an absent one both count as top level, and those two keep their key order
  // ahead of the child.
  EXPECT_EQ(r[0].id, "Folder0000000002");
  EXPECT_EQ(r[1].id, "Folder0000000003");
  EXPECT_EQ(r[2].id, "Folder0000000001");
  // The rights given to "u1" in the input are ignored: a folder gets observer for everyone and no
  // user entries.
  EXPECT_EQ(run.converter.documents[0].ownership, (Ownership{AccessLevel::observer, {}}));
  // A folder without a type gets an empty string, where a playlist has no type at all.
  EXPECT_EQ(run.converter.documents[1].type, "");
  EXPECT_EQ(run.converter.documents[2].data.at("folder"), "Folder0000000002");
}

}  // namespace
}  // namespace kestu::foundry
