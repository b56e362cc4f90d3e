#include "server/world/migrations.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "server/world/world_db.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

// A world file as an older server left it, written by the sqlite3 tool: journals with pages,
// one journal unchanged since its Foundry import, and no migrations table at all.
constexpr const char* journal_world_sql = R"sql(
CREATE TABLE documents (id TEXT PRIMARY KEY, kind TEXT NOT NULL, type TEXT, parent TEXT,
  data TEXT NOT NULL, ownership TEXT NOT NULL, version INTEGER NOT NULL);
CREATE TABLE import_state (id TEXT PRIMARY KEY, version INTEGER NOT NULL);
INSERT INTO documents VALUES
  ('Journal000000001', 'journal', NULL, NULL, '{"name":"Lore","pages":["Page000000000001","Page000000000002"]}',
   '{"default":"observer","users":{}}', 4),
  ('Page000000000001', 'page', 'text', 'Journal000000001', '{"name":"First","text":{"content":"<p>a</p>"}}',
   '{"default":"observer","users":{}}', 1),
  ('Page000000000002', 'page', 'text', 'Journal000000001', '{"name":"Second","text":{"content":"<p>b</p>"}}',
   '{"default":"observer","users":{}}', 2),
  ('Actor00000000001', 'actor', 'npc', NULL, '{"name":"Orc"}', '{"default":"none","users":{}}', 7);
INSERT INTO import_state VALUES ('Journal000000001', 4), ('Page000000000001', 9);
)sql";

struct Migrations : ::testing::Test {
  test_support::ScratchFolder folder{"migrations"};
  fs::path file = folder.path / "world.sqlite";
  fs::path backup = folder.path / std::string(pre_entries_backup_file);

  void make_with_sqlite3(const char* sql) {
    const fs::path script = folder.path / "old.sql";
    std::ofstream(script) << sql;
    const std::string command = "sqlite3 '" + file.string() + "' < '" + script.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::remove(script);
  }

  Database open() {
    auto db = open_world_db(file);
    EXPECT_TRUE(db) << (db ? "" : db.error().message);
    return std::move(*db);
  }

  static std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(Migrations, JournalsOfAnOlderWorldBecomeEntriesAfterABackup) {
  make_with_sqlite3(journal_world_sql);
  Database db = open();
  EXPECT_TRUE(pending_migrations(db));

  ASSERT_TRUE(run_world_migrations(folder.path, db));

  EXPECT_FALSE(pending_migrations(db));
  EXPECT_TRUE(fs::is_regular_file(backup));
  EXPECT_FALSE(fs::exists(backup.string() + ".tmp"));
  auto docs = load_documents(db).value();
  std::map<std::string, Document> by_id;
  for (auto& doc : docs) by_id[doc.id] = doc;
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id["Journal000000001"].kind, DocKind::entry);
  EXPECT_EQ(by_id["Journal000000001"].version, 5u);
  EXPECT_EQ(by_id["Page000000000001"].kind, DocKind::entry);
  EXPECT_EQ(by_id["Page000000000001"].parent, "Journal000000001");
  EXPECT_EQ(by_id["Page000000000001"].version, 2u);
  EXPECT_EQ(by_id["Page000000000002"].version, 3u);
  EXPECT_EQ(by_id["Actor00000000001"].kind, DocKind::actor);  // not a journal: untouched
  EXPECT_EQ(by_id["Actor00000000001"].version, 7u);
  // The unchanged journal still counts as unchanged; the page edited since its import does not.
  auto state = load_import_state(db).value();
  EXPECT_EQ(state["Journal000000001"], 5);
  EXPECT_EQ(state["Page000000000001"], 9);

  // The backup holds the journals as they were.
  auto kept = open_database(backup, OpenOptions{.create = false, .read_only = true}).value();
  auto kinds = query_list(kept, "SELECT kind FROM documents ORDER BY id", [](Row row) { return text_column(row, 0); });
  EXPECT_EQ(kinds.value(), (std::vector<std::string>{"actor", "journal", "page", "page"}));

  // Once recorded, the next launch changes nothing.
  EXPECT_EQ(migrate_journals_to_entries(folder.path, db).value(), std::nullopt);
}

TEST_F(Migrations, ANewWorldIsRecordedWithoutBackup) {
  Database db = open();
  EXPECT_TRUE(pending_migrations(db));
  EXPECT_EQ(migrate_journals_to_entries(folder.path, db).value(), std::optional<std::size_t>(0));
  EXPECT_FALSE(pending_migrations(db));
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(Migrations, AnExistingBackupIsNotWrittenAgain) {
  make_with_sqlite3(journal_world_sql);
  std::ofstream(backup) << "the first attempt's copy";
  Database db = open();
  ASSERT_TRUE(run_world_migrations(folder.path, db));
  EXPECT_EQ(bytes_of(backup), "the first attempt's copy");
}

TEST_F(Migrations, AFailingCopyLeavesTheWorldAsItWasAndNoBackup) {
  make_with_sqlite3(journal_world_sql);
  // A folder where the copy goes stops it.
  fs::create_directories(backup.string() + ".tmp");
  Database db = open();
  auto ran = run_world_migrations(folder.path, db);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().starts_with("backing up the world before migrating: ")) << ran.error();
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_TRUE(pending_migrations(db));
  auto kinds = query_list(db, "SELECT kind FROM documents ORDER BY id", [](Row row) { return text_column(row, 0); });
  EXPECT_EQ(kinds.value(), (std::vector<std::string>{"actor", "journal", "page", "page"}));
  auto version = query_optional(db, "SELECT version FROM documents WHERE id = 'Journal000000001'",
                                [](Row row) { return integer_column(row, 0); });
  EXPECT_EQ(version.value(), std::optional<std::int64_t>(4));
}

TEST_F(Migrations, AFailingWriteRollsBackEverything) {
  make_with_sqlite3(journal_world_sql);
  Database db = open();
  // The record cannot be written: the documents written before it must go with it.
  ASSERT_TRUE(execute_batch(db, "CREATE TRIGGER refuse BEFORE INSERT ON migrations BEGIN "
                                "SELECT RAISE(ABORT, 'refused'); END;"));
  auto ran = run_world_migrations(folder.path, db);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "refused");
  auto kinds = query_list(db, "SELECT kind FROM documents ORDER BY id", [](Row row) { return text_column(row, 0); });
  EXPECT_EQ(kinds.value(), (std::vector<std::string>{"actor", "journal", "page", "page"}));
  EXPECT_EQ(load_import_state(db).value()["Journal000000001"], 4);
  EXPECT_TRUE(pending_migrations(db));
}

TEST_F(Migrations, AnUnreadableMigrationsTableCountsAsPending) {
  make_with_sqlite3("CREATE TABLE migrations (something_else TEXT);");
  Database db = open();
  EXPECT_TRUE(pending_migrations(db));
  EXPECT_FALSE(run_world_migrations(folder.path, db));
}

}  // namespace
}  // namespace kestu::server
