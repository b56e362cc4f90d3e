/*
 * Runs compendium imports against a server state opened in a scratch folder and compares the
 * returned packs, the registered rows and the errors with what the packages on disk should give.
 * The fixture writes a module with two compendiums and a Foundry world with one before each test.
 * The tests call the blocking run_pack_import directly, then read the rows back under the database
 * lock. The storage test breaks files on disk, so it sets the fixture up again for each of its
 * cases.
 */
#include "server/import/compendium_import.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "foundry/test_support.hpp"
#include "server/db/server_db.hpp"
#include "server/http/handler.hpp"
#include "server/packs/pack_file.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"
#include "server/systems/pack_rows.hpp"
#include "testing/captured_log.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;
using foundry::testing::write_file;
using foundry::testing::write_store;

// The state loads its game systems from the source tree, which has to be in place when the tests
// run. make_world asks for the system "generic" from here.
const fs::path systems_folder = fs::path(KESTU_SOURCE_DIR) / "bundle" / "systems";

// A module with two compendiums whose stores the real classic-level wrote, and a Foundry world
// with one.
struct CompendiumImport : ::testing::Test {
  // Stays first among the fields: data, module and foundry_world are built from scratch.path in
  // order of declaration.
  test_support::ScratchFolder scratch{"compendium-import"};
  fs::path data = scratch.path / "data";
  fs::path module = scratch.path / "foundry" / "modules" / "beasts";
  fs::path foundry_world = scratch.path / "foundry" / "worlds" / "keep";
  AppStatePtr state;

  // The storage failure test calls this again within one test, so each step has to cope with
  // folders and files that already exist.
  void SetUp() override {
    fs::create_directories(data);
    auto opened = open_app_state(data, systems_folder, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    state = *opened;
    // The manifest lists the monsters before the lore, while the import goes by label, so the
    // order of the result is really tested. Only the lore names a system and only the monsters
    // restrict ownership. The raw string needs its j delimiter because "monster (big)" contains
    // the characters that would end a plain one.
    write_file(module / "module.json", R"j({"id": "my.beasts", "title": "Beasts", "version": "2.0", "packs": [
      {"name": "monster (big)", "label": "Monsters", "type": "Actor", "ownership": {"PLAYER": "NONE"}},
      {"name": "lore", "label": "Lore", "type": "JournalEntry", "system": "dnd5e"}]})j");
    fs::create_directories(module / "packs");
    fs::create_directories(foundry_world / "packs");
    ASSERT_TRUE(write_store(module / "packs" / "monster (big)",
                            {{"!actors!Actor00000000001", R"({"name":"Orc","type":"npc"})"}}, true));
    ASSERT_TRUE(write_store(module / "packs" / "lore",
                            {{"!journal!Journal000000001", R"({"name":"Legends","pages":[]})"}}, false));
    write_file(foundry_world / "world.json", R"({"id": "keep", "title": "Old Keep", "system": "generic",
      "packs": [{"name": "loot", "label": "Loot", "type": "Item", "ownership": {"PLAYER": "LIMITED"}}]})");
    ASSERT_TRUE(write_store(foundry_world / "packs" / "loot",
                            {{"!items!Item000000000001", R"({"name":"Sword","type":"weapon"})"}}, false));
  }
  // Lets go of the state while the scratch folder still exists, since the fixture's fields are
  // destroyed only after this.
  void TearDown() override { state.reset(); }

  WorldRow make_world() {
    {
      // The inner block ends the hold on the database before create_world runs, as creating a
      // world needs the database too.
      auto lock = state->db.hold();
      EXPECT_TRUE(insert_user(state->db.connection, "GmUser0000000001", "gm", true));
    }
    auto row = test_support::run(create_world(*state, "A world", "generic", "GmUser0000000001", std::nullopt));
    EXPECT_TRUE(row);
    return *row;
  }

  std::vector<PackRow> registered() {
    // Reads the rows from the database and not from the import's answer, so a test can tell what
    // was really kept. A failed query throws from value() and fails the test.
    auto lock = state->db.hold();
    return list_packs(state->db.connection).value();
  }
};

std::vector<std::string> ids_of(const std::vector<ImportedPack>& packs) {
  // The order is kept, so comparing the ids checks the sorting by label as well.
  std::vector<std::string> ids;
  for (const auto& pack : packs) ids.push_back(pack.pack.id);
  return ids;
}

TEST_F(CompendiumImport, EveryCompendiumOfAModuleBecomesAPack) {
  // Without names both compendiums are taken, and without a world the packs belong to none.
  auto imported = run_pack_import(*state, PackImportRequest{module.string(), std::nullopt, std::nullopt});
  ASSERT_TRUE(imported) << imported.error().message;
  // By label; the package id's dot and the name's blank and parentheses become "-".
  ASSERT_EQ(ids_of(*imported), (std::vector<std::string>{"my-beasts.lore", "my-beasts.monster--big-"}));
  const PackRow& lore = (*imported)[0].pack;
  EXPECT_EQ(lore.label, "Lore");
  EXPECT_EQ(lore.kind, "JournalEntry");
  EXPECT_EQ(lore.system, "dnd5e");
  EXPECT_FALSE(lore.world_id);
  // Made from the package's title and version, "Beasts" and "2.0".
  EXPECT_EQ(lore.source, "Beasts 2.0");
  EXPECT_EQ(lore.entries, 1);
  // A compendium that says nothing about ownership is open to players.
  EXPECT_TRUE(lore.players);
  const PackRow& monsters = (*imported)[1].pack;
  // Neither the compendium nor the module names a system, so the field stays empty.
  EXPECT_FALSE(monsters.system);
  EXPECT_FALSE(monsters.players);  // Foundry hides it from players
  EXPECT_EQ(monsters.entries, 1);
  EXPECT_EQ((*imported)[1].report.converted.at("actor"), 1u);
  for (const auto& pack : *imported) EXPECT_TRUE(fs::is_regular_file(pack_file_path(data, pack.pack.id)));
  EXPECT_EQ(registered().size(), 2u);
  // The permit is given back when the import ends; otherwise the second run below would be
  // refused.
  EXPECT_FALSE(state->import_running.load());

  // Again: the same ids, files and rows replaced.
  ASSERT_TRUE(run_pack_import(*state, PackImportRequest{module.string(), std::nullopt, std::nullopt}));
  EXPECT_EQ(registered().size(), 2u);
}

TEST_F(CompendiumImport, OnlyTheNamedCompendiums) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> ids;
  };
  // An empty list imports nothing, unlike a missing list, which imports everything. A name the
  // package doesn't have is passed over without an error.
  const Case cases[] = {
      {{}, {}},
      {{"lore", "no such pack"}, {"my-beasts.lore"}},
      {{"Lore"}, {}},  // names, not labels, with case
  };
  // The cases share one state, so rows from an earlier case may still be registered; only the
  // returned ids are compared.
  for (const Case& c : cases) {
    auto imported = run_pack_import(*state, PackImportRequest{module.string(), c.names, std::nullopt});
    ASSERT_TRUE(imported);
    EXPECT_EQ(ids_of(*imported), c.ids);
  }
  std::string out;
  json::Writer writer{out};
  write_pack_import_result(writer, {});
  EXPECT_EQ(out, "[]");
}

TEST_F(CompendiumImport, AWorldsCompendiumsBelongToAKestuWorld) {
  WorldRow world = make_world();
  auto imported = run_pack_import(*state, PackImportRequest{foundry_world.string(), std::nullopt, world.id});
  ASSERT_TRUE(imported) << imported.error().message;
  ASSERT_EQ(imported->size(), 1u);
  const PackRow& loot = (*imported)[0].pack;
  // The id carries the Kestu world's id, so the same compendium imported for two worlds gives two
  // packs and neither replaces the other.
  EXPECT_EQ(loot.id, "world." + world.id + ".loot");
  EXPECT_EQ(loot.world_id, world.id);
  EXPECT_EQ(loot.system, "generic");  // the world's system when the compendium names none
  EXPECT_EQ(loot.source, "world \u201cOld Keep\u201d");
  // LIMITED ownership is too little to open the pack to players, just like NONE.
  EXPECT_FALSE(loot.players);

  std::string out;
  json::Writer writer{out};
  write_pack_import_result(writer, *imported);
  // Only the start and the joint between row and report are compared, because the world's id
  // differs from run to run.
  EXPECT_TRUE(out.starts_with(R"([{"pack":{"id":"world.)")) << out;
  EXPECT_NE(out.find(R"(},"report":{)"), std::string::npos) << out;
}

TEST_F(CompendiumImport, Refusals) {
  WorldRow world = make_world();
  struct Case {
    PackImportRequest request;
    int status;
    std::string message;
  };
  // This folder is never made, so the message has to repeat the path exactly as it was given.
  const std::string nowhere = (scratch.path / "nowhere").string();
  const Case cases[] = {
      {{foundry_world.string(), std::nullopt, std::nullopt}, 400, std::string(world_packs_need_world_text)},
      {{module.string(), std::nullopt, "NoSuchWorld00000"}, 404, "no such world"},
      {{nowhere, std::nullopt, std::nullopt}, 400, nowhere + " is not a Foundry world, system or module"},
  };
  for (const Case& c : cases) {
    auto refused = run_pack_import(*state, c.request);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().status, c.status) << c.message;
    EXPECT_EQ(refused.error().message, c.message);
  }
  // Beside a running import (of a world or of compendiums), refused at once; nothing written.
  state->import_running = true;
  auto busy = run_pack_import(*state, PackImportRequest{module.string(), std::nullopt, world.id});
  // Cleared by hand: a refused import leaves alone a permit it didn't get.
  state->import_running = false;
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().status, 409);
  EXPECT_EQ(busy.error().message, "an import is already running");
  EXPECT_TRUE(registered().empty());
  EXPECT_FALSE(state->import_running.load());
}

// A disk that fails under the import (the packs folder taken by a file, a compendium store that
// is damaged) is answered with the text it always had, but as a storage failure, logged once
// with the failing step when it is answered.
TEST_F(CompendiumImport, StorageFailuresKeepTheirTextAndAreLogged) {
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::uint16_t status;
    std::function<std::string()> message_start;  // after break_it: the text the import always gave
    std::string logged;
  };
  // The packs folder's own failure, as the file system words it.
  auto os_text_of_packs_folder = [&] {
    // Repeats the folder creation that fails in the import, so the expected words come from the
    // same operating system and none are fixed here.
    std::error_code error;
    fs::create_directories(data / "packs", error);
    return io_error(error).message;
  };
  const Case cases[] = {
      {"packs folder taken by a file",
       [&] {
         // Whatever stands at the path goes first, so that a plain file can take the folder's name
         // and creating the folder fails.
         fs::remove_all(data / "packs");
         write_file(data / "packs", "not a folder");
       },
       500, os_text_of_packs_folder, "creating " + (data / "packs").string()},
      {"damaged compendium store",
       [&] {
         // CURRENT names the manifest a LevelDB store opens with, and this one doesn't exist, so
         // the store can't be read. The lore comes first by label, so the import stops before any
         // pack is registered.
         fs::remove_all(module / "packs" / "lore");
         write_file(module / "packs" / "lore" / "CURRENT", "MANIFEST-nothing\n");
       },
       400, [&] { return (module / "packs" / "lore").string() + ": cannot read LevelDB: "; },
       "Foundry read: " + (module / "packs" / "lore").string()},
  };
  for (const Case& c : cases) {
    // The old state is released before SetUp opens another one on the same data folder.
    state.reset();
    SetUp();
    c.break_it();
    auto failed = run_pack_import(*state, PackImportRequest{module.string(), std::nullopt, std::nullopt});
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().kind, ErrorKind::storage) << c.name;
    EXPECT_EQ(failed.error().status, c.status) << c.name;
    const std::string expected = c.message_start();
    // Every message starts with an empty string, so an empty expectation would let the next check
    // pass for nothing.
    EXPECT_FALSE(expected.empty()) << c.name;
    EXPECT_TRUE(failed.error().message.starts_with(expected)) << c.name << ": " << failed.error().message;
    // Capturing starts after the import has returned, so the one line counted comes from answering
    // the error.
    test_support::CapturedLog log;
    http::error_response(failed.error());
    EXPECT_EQ(log.count("storage failure"), 1) << c.name;
    EXPECT_TRUE(log.holds(c.logged)) << c.name;
    EXPECT_TRUE(registered().empty()) << c.name;
  }
}

TEST_F(CompendiumImport, SourcesListPackagesWithTheirCompendiums) {
  auto packages = foundry::scan_packages(scratch.path / "foundry");
  const std::string text = source_packages_text(packages);
  // The packs stand in order of label, not of the manifest. The module has no system and shows
  // null, while a missing version, as in the world below, shows as an empty string.
  const std::string module_entry =
      R"({"path":")" + module.string() +
      R"(","kind":"module","id":"my.beasts","title":"Beasts","version":"2.0","system":null,"packs":[)"
      R"({"name":"lore","label":"Lore","doc_type":"JournalEntry","group":null},)"
      R"j({"name":"monster (big)","label":"Monsters","doc_type":"Actor","group":null}]})j";
  EXPECT_TRUE(text.starts_with("[" + module_entry + ",{")) << text;
  EXPECT_NE(text.find(R"("kind":"world","id":"keep","title":"Old Keep","version":"","system":"generic")"),
            std::string::npos)
      << text;
  EXPECT_EQ(source_packages_text({}), "[]");
}

}  // namespace
}  // namespace kestu::server
