// Pack files written and read on real SQLite files in a temporary folder, checked with the
// `sqlite3` shell.
#include "server/packs/pack_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "server/packs/pack_test_support.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;
using testing::pack_doc;
using testing::sqlite3_shell;

// `data` is initialised from `scratch`, so the two must stay declared in this order.
struct PackFiles : ::testing::Test {
  test_support::ScratchFolder scratch{"packfiles"};
  fs::path data = scratch.path;
};

TEST_F(PackFiles, WrittenFileHasTheSchemaTheDefaultJournalAndPassesTheIntegrityCheck) {
  const fs::path file = pack_file_path(data, "dnd5e.spells");
  EXPECT_EQ(file, data / "packs" / "dnd5e.spells.sqlite");
  auto count = write_pack_file(file, {pack_doc("a", DocKind::item, R"({"name":"Fire Bolt"})")});
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 1);
  // The text is compared exactly as the shell prints it, so an edit to pack_schema, even of its
  // spacing, has to be repeated here.
  EXPECT_EQ(sqlite3_shell(file, ".schema"),
            "CREATE TABLE entries (id TEXT PRIMARY KEY, kind TEXT NOT NULL, type TEXT, parent TEXT, name TEXT NOT "
            "NULL, img TEXT, folder TEXT, sort REAL NOT NULL, data TEXT NOT NULL);\n"
            "CREATE INDEX entries_parent ON entries(parent);\n");
  // A database in WAL mode keeps that mode in its file and works with side files next to it;
  // "delete" shows that the pack is a single file one rename can publish.
  EXPECT_EQ(sqlite3_shell(file, "PRAGMA journal_mode"), "delete\n");
  EXPECT_EQ(sqlite3_shell(file, "PRAGMA integrity_check"), "ok\n");
  EXPECT_FALSE(fs::exists(data / "packs" / "dnd5e.spells.sqlite.tmp"));
}

TEST_F(PackFiles, ColumnsAreCopiedOutOfTheData) {
  struct Case {
    const char* data;
    const char* columns;  // name|img|folder|sort|data as the shell prints them
  };
  // The data column holds the JSON as written again, not the source text: keys come out in order
  // and spaces are gone. An img of 7 or a sort of "3" is of the wrong type, so its column gets
  // NULL or 0 while the data keeps it.
  const Case cases[] = {
      {R"({"img":"a.png"})", "|a.png||0.0|{\"img\":\"a.png\"}"},
      {R"({"name":"Orc","img":7})", "Orc|||0.0|{\"img\":7,\"name\":\"Orc\"}"},
      {R"({"sort":5,"folder":"F"})", "||F|5.0|{\"folder\":\"F\",\"sort\":5}"},
      {R"({"sort":"3","name":5})", "|||0.0|{\"name\":5,\"sort\":\"3\"}"},
      {R"({"sort":-2.5,  "name" : "x y"})", "x y|||-2.5|{\"name\":\"x y\",\"sort\":-2.5}"},
  };
  for (const auto& each : cases) {
    // Each case writes to the same path, so the row seen must come from the latest write.
    const fs::path file = pack_file_path(data, "columns");
    auto written = write_pack_file(file, {pack_doc("e", DocKind::actor, each.data)});
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(sqlite3_shell(file, "SELECT name, img, folder, sort, data FROM entries"), std::string(each.columns) + "\n")
        << each.data;
    // The shell prints NULL and an empty text alike; typeof tells them apart and shows that a
    // missing name is stored as text.
    EXPECT_EQ(sqlite3_shell(file, "SELECT typeof(name), typeof(sort) FROM entries"), "text|real\n") << each.data;
  }
}

TEST_F(PackFiles, EntryCountsTopLevelDocumentsThatAreNotFolders) {
  struct Case {
    const char* what;
    std::vector<Document> docs;
    std::int64_t count;
  };
  // The actors in the folder case name it as their parent, so neither they nor the folder count,
  // while all three are still rows.
  const Case cases[] = {
      {"empty", {}, 0},
      {"a folder holding two actors",
       {pack_doc("f", DocKind::folder, "{}"), pack_doc("a", DocKind::actor, "{}", "f"),
        pack_doc("b", DocKind::actor, "{}", "f")},
       0},
      {"two actors and a folder",
       {pack_doc("a", DocKind::actor, "{}"), pack_doc("b", DocKind::actor, "{}"), pack_doc("f", DocKind::folder, "{}")},
       2},
      {"an item inside an actor", {pack_doc("a", DocKind::actor, "{}"), pack_doc("i", DocKind::item, "{}", "a")}, 1},
  };
  for (const auto& each : cases) {
    const fs::path file = pack_file_path(data, "counts");
    auto count = write_pack_file(file, each.docs);
    ASSERT_TRUE(count) << each.what;
    EXPECT_EQ(*count, each.count) << each.what;
    // Every document is stored, whether or not it adds to the entry count.
    EXPECT_EQ(sqlite3_shell(file, "SELECT count(*) FROM entries"), std::to_string(each.docs.size()) + "\n") << each.what;
  }
}

TEST_F(PackFiles, ARewriteKeepsOnlyTheNewListAndALeftoverTemporaryFileIsNoObstacle) {
  const fs::path file = pack_file_path(data, "again");
  ASSERT_TRUE(write_pack_file(file, {pack_doc("a", DocKind::item, "{}"), pack_doc("b", DocKind::item, "{}")}));
  // This text is not a SQLite database, so the write can succeed only if the leftover is removed
  // before the file is opened.
  std::ofstream(data / "packs" / "again.sqlite.tmp") << "half a pack from a write that failed";
  auto count = write_pack_file(file, {pack_doc("c", DocKind::item, "{}")});
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(sqlite3_shell(file, "SELECT id FROM entries"), "c\n");
  EXPECT_FALSE(fs::exists(data / "packs" / "again.sqlite.tmp"));
}

TEST_F(PackFiles, AFailedWriteLeavesThePublishedFileAlone) {
  const fs::path file = pack_file_path(data, "kept");
  ASSERT_TRUE(write_pack_file(file, {pack_doc("a", DocKind::item, "{}")}));
  // The temporary name taken by a folder: the new database cannot be made there.
  fs::create_directories(data / "packs" / "kept.sqlite.tmp" / "inside");
  // The folder has to be non-empty: std::filesystem::remove would delete an empty one and the
  // write would go through.
  EXPECT_FALSE(write_pack_file(file, {pack_doc("b", DocKind::item, "{}")}));
  EXPECT_EQ(sqlite3_shell(file, "SELECT id FROM entries"), "a\n");
}

// A pack as another writer made it: a journal with two pages, a cycle of parents, a kind this
// server does not know, data that is not JSON and sort ties whose names differ in case.
struct FixturePack : PackFiles {
  // The rows are inserted through the shell because write_pack_file could not produce some of
  // them, such as data that is not JSON.
  void SetUp() override {
    PackFiles::SetUp();
    fs::create_directories(data / "packs");
    // The script travels inside double quotes on a shell command line, so each JSON quote is
    // written as backslash and quote for the shell to unwrap.
    const std::string script =
        "CREATE TABLE entries (id TEXT PRIMARY KEY, kind TEXT NOT NULL, type TEXT, parent TEXT, name TEXT NOT NULL, "
        "img TEXT, folder TEXT, sort REAL NOT NULL, data TEXT NOT NULL);"
        "CREATE INDEX entries_parent ON entries(parent);"
        "INSERT INTO entries VALUES ('j', 'journal', NULL, NULL, 'Lore', NULL, NULL, 1, '{\\\"name\\\":\\\"Lore\\\"}');"
        "INSERT INTO entries VALUES ('p1', 'page', 'text', 'j', 'One', NULL, NULL, 0, '{\\\"name\\\":\\\"One\\\"}');"
        "INSERT INTO entries VALUES ('p2', 'page', 'text', 'j', 'Two', NULL, NULL, 0, '{\\\"name\\\":\\\"Two\\\"}');"
        "INSERT INTO entries VALUES ('c1', 'actor', 'npc', 'c2', 'b', NULL, NULL, 2, '{}');"
        "INSERT INTO entries VALUES ('c2', 'actor', 'npc', 'c1', 'B', NULL, NULL, 2, '{}');"
        "INSERT INTO entries VALUES ('n', 'npc', NULL, NULL, 'Odd', NULL, NULL, 3, '{}');"
        "INSERT INTO entries VALUES ('bad', 'item', NULL, NULL, 'Broken', NULL, NULL, 4, 'not json');"
        "INSERT INTO entries VALUES ('orphan', 'item', NULL, 'gone', 'Orphan', NULL, NULL, 5, '{}');";
    // The helper also captures error output, so an empty result means that no statement
    // complained.
    ASSERT_EQ(sqlite3_shell(pack_file_path(data, "fixture"), script), "");
  }

  // A failed read is reported here and gives an empty list, so the caller's comparison fails too
  // instead of reading an absent value.
  std::vector<std::string> subtree_ids(std::string_view entry) {
    auto docs = read_pack_subtree(data, "fixture", entry);
    EXPECT_TRUE(docs) << entry << ": " << (docs ? "" : docs.error().message);
    std::vector<std::string> ids;
    if (docs)
      for (const auto& doc : *docs) {
        ids.push_back(doc.id);
        EXPECT_EQ(doc.version, 0u);
      }
    // The subtree query has no ORDER BY, so the ids are sorted before they are compared.
    std::ranges::sort(ids);
    return ids;
  }
};

TEST_F(FixturePack, SubtreesFollowParentsEachDocumentOnce) {
  EXPECT_EQ(subtree_ids("j"), (std::vector<std::string>{"j", "p1", "p2"}));
  // c1 and c2 are each other's parent: starting at c1 the query finds c2, then c1 again, which is
  // dropped as already seen.
  EXPECT_EQ(subtree_ids("c1"), (std::vector<std::string>{"c1", "c2"}));
  // No row of its own, but named as a parent: the rows under it.
  EXPECT_EQ(subtree_ids("gone"), (std::vector<std::string>{"orphan"}));
}

TEST_F(FixturePack, JournalsAndPagesAreReadAsEntries) {
  auto journal = read_pack_subtree(data, "fixture", "j");
  ASSERT_TRUE(journal) << journal.error().message;
  // The journal first, then its pages in page order (equal sorts: by name), each under it.
  ASSERT_EQ(journal->size(), 3u);
  const char* const ids[] = {"j", "p1", "p2"};
  for (std::size_t i = 0; i < 3; ++i) {
    const Document& doc = (*journal)[i];
    EXPECT_EQ(doc.id, ids[i]);
    EXPECT_EQ(doc.kind, DocKind::entry) << doc.id;
    // The pages are stored with type "text", which is gone once they are entries.
    EXPECT_EQ(doc.type, std::nullopt) << doc.id;
    EXPECT_EQ(doc.parent, i == 0 ? std::nullopt : std::optional<std::string>("j")) << doc.id;
  }
  EXPECT_EQ((*journal)[0].data["name"], "Lore");
  EXPECT_EQ((*journal)[2].data["name"], "Two");
  // Neither page has a sort in its data and both columns say 0; the value 1 comes from the page's
  // place, counted from 0, with One before Two.
  EXPECT_EQ((*journal)[2].data["sort"], 1);

  // A page read without its journal stands alone as a top-level entry.
  auto page = read_pack_subtree(data, "fixture", "p2");
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().kind, DocKind::entry);
  EXPECT_EQ(page->front().parent, std::nullopt);
  // The page names j as its parent in the file, but j lies outside this subtree, so the parent is
  // cleared.
  EXPECT_EQ(page->front().data["inheritAccess"], false);

  // Other kinds pass unchanged.
  auto actors = read_pack_subtree(data, "fixture", "c1");
  ASSERT_TRUE(actors);
  for (const auto& doc : *actors) EXPECT_EQ(doc.kind, DocKind::actor);
}

TEST_F(FixturePack, SubtreeFailures) {
  struct Case {
    const char* pack;
    const char* entry;
    int status;
    const char* message;
  };
  // An empty message means that only the status is checked, as for the broken data, whose message
  // carries the JSON reader's own text.
  const Case cases[] = {
      {"fixture", "nothing", 404, "no such entry"},
      {"fixture", "n", 404, "no such entry"},  // its one row has a kind this server does not know
      {"missing", "j", 404, "pack file missing"},
      {"fixture", "bad", 500, ""},
  };
  for (const auto& each : cases) {
    auto docs = read_pack_subtree(data, each.pack, each.entry);
    ASSERT_FALSE(docs) << each.entry;
    EXPECT_EQ(docs.error().status, each.status) << each.entry;
    if (*each.message) {
      EXPECT_EQ(docs.error().message, each.message);
    }
  }
}

TEST(PackIds, MadeFromParts) {
  EXPECT_EQ(make_pack_id({"dnd5e", "spells"}), "dnd5e.spells");
  // The space and the opening bracket each give a "-", hence the double one before "old"; the
  // closing bracket gives the last.
  EXPECT_EQ(make_pack_id({"world", "W1", "My Pack (old)"}), "world.W1.My-Pack--old-");
  // The two bytes of é give one "-", and the hyphen after it is kept as it is, which makes two.
  EXPECT_EQ(make_pack_id({"Sort_é-x"}), "Sort_--x");
  EXPECT_EQ(make_pack_id({"a.b", "c"}), "a-b.c");
}

TEST(TypeLists, SplitAtCommas) {
  EXPECT_TRUE(split_type_list(std::nullopt).empty());
  EXPECT_TRUE(split_type_list(std::string("")).empty());
  // The no-break space after npc is trimmed like a plain one, the blank pieces between commas
  // vanish, and the second actor stays.
  EXPECT_EQ(split_type_list(std::string(" actor ,, ,npc\u00a0,actor")),
            (std::vector<std::string>{"actor", "npc", "actor"}));
}

}  // namespace
}  // namespace kestu::server
