/*
 * Builds world databases in a scratch folder, migrates them and reads them back to check what
 * changed. Older worlds come from SQL text fed to the sqlite3 command-line tool; a new one comes
 * from opening a path where no file exists. The tests follow the run from the backup through the
 * three migrations to their records in the migrations table. Blocked paths and refusing triggers
 * show what a failure leaves behind. A test has to build its file before it opens the database,
 * since opening creates what is missing.
 */
#include "server/world/migrations.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "json/json.hpp"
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

// An older world imported from Foundry: a journal, the Foundry settings with the world time and
// a calendar, a Simple Calendar note unchanged since its import, and a plain entry.
constexpr const char* foundry_world_sql = R"sql(
CREATE TABLE documents (id TEXT PRIMARY KEY, kind TEXT NOT NULL, type TEXT, parent TEXT,
  data TEXT NOT NULL, ownership TEXT NOT NULL, version INTEGER NOT NULL);
CREATE TABLE import_state (id TEXT PRIMARY KEY, version INTEGER NOT NULL);
INSERT INTO documents VALUES
  ('Journal000000001', 'journal', NULL, NULL, '{"name":"Lore"}', '{"default":"observer","users":{}}', 1),
  ('Settings00000001', 'setting', 'foundry', NULL,
   '{"values":{"core.time":3600,"my.calendar":{"months":{"values":[]},"days":{"values":[]},"name":"Found"}}}',
   '{"default":"none","users":{}}', 1),
  ('Note000000000001', 'entry', NULL, NULL, '{"name":"Feast","type":"note","flags":{"foundryvtt-simple-calendar":
   {"noteData":{"startDate":{"year":0,"month":0,"day":0,"hour":2}}}}}', '{"default":"observer","users":{}}', 3),
  ('Entry00000000001', 'entry', NULL, NULL, '{"name":"Plain"}', '{"default":"observer","users":{}}', 1);
INSERT INTO import_state VALUES ('Note000000000001', 3);
)sql";

// The folder must stay the first member: members are initialized in declaration order, and both
// paths are made from it.
struct Migrations : ::testing::Test {
  test_support::ScratchFolder folder{"migrations"};
  fs::path file = folder.path / "world.sqlite";
  fs::path backup = folder.path / std::string(pre_entries_backup_file);

  // Returns void because ASSERT_EQ needs that. A failed assertion ends only this helper, and the
  // calling test goes on. The single quotes keep paths with spaces whole in the shell.
  void make_with_sqlite3(const char* sql) {
    const fs::path script = folder.path / "old.sql";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before sqlite3 reads it.
    std::ofstream(script) << sql;
    const std::string command = "sqlite3 '" + file.string() + "' < '" + script.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::remove(script);
  }

  // EXPECT stands here because ASSERT can't be used in a function that returns a value. The
  // message asks for the error only when there is one.
  Database open() {
    auto db = open_world_db(file);
    EXPECT_TRUE(db) << (db ? "" : db.error().message);
    return std::move(*db);
  }

  // Looking up a missing id with [] inserts an empty document, so tests that check for absence use
  // find or contains instead.
  static std::map<std::string, Document> documents_by_id(Database& db) {
    std::map<std::string, Document> by_id;
    std::vector<Document> docs = load_documents(db).value();
    // The key is read before the move takes place: std::move is only a cast, and the assignment
    // runs after by_id[doc.id] has been evaluated.
    for (auto& doc : docs) by_id[doc.id] = std::move(doc);
    return by_id;
  }

  // Binary mode keeps the comparison exact to the byte. A file that can't be opened reads as an
  // empty string.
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
  // The copy is first written under this name beside the backup, so a finished run must leave none
  // of it.
  EXPECT_FALSE(fs::exists(backup.string() + ".tmp"));
  auto docs = load_documents(db).value();
  std::map<std::string, Document> by_id;
  for (auto& doc : docs) by_id[doc.id] = doc;
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id["Journal000000001"].kind, DocKind::entry);
  // The row was inserted with version 4; conversion raises it by one. The pages go from 1 to 2 and
  // from 2 to 3 in the same way.
  EXPECT_EQ(by_id["Journal000000001"].version, 5u);
  EXPECT_EQ(by_id["Page000000000001"].kind, DocKind::entry);
  EXPECT_EQ(by_id["Page000000000001"].parent, "Journal000000001");
  EXPECT_EQ(by_id["Page000000000001"].version, 2u);
  EXPECT_EQ(by_id["Page000000000002"].version, 3u);
  EXPECT_EQ(by_id["Actor00000000001"].kind, DocKind::actor);  // not a journal: untouched
  EXPECT_EQ(by_id["Actor00000000001"].version, 7u);
  // The unchanged journal still counts as unchanged; the page edited since its import does not.
  auto state = load_import_state(db).value();
  // The import recorded 4 and the journal stood at 4, so both rise to 5 together. The page's
  // recorded 9 did not match its version 1, so the record stays at 9.
  EXPECT_EQ(state["Journal000000001"], 5);
  EXPECT_EQ(state["Page000000000001"], 9);

  // The backup holds the journals as they were.
  auto kept = open_database(backup, OpenOptions{.create = false, .read_only = true}).value();
  // Sorting by id puts Actor before Journal before Page, which gives the order of the expected
  // kinds.
  auto kinds = query_list(kept, "SELECT kind FROM documents ORDER BY id", [](Row row) { return text_column(row, 0); });
  EXPECT_EQ(kinds.value(), (std::vector<std::string>{"actor", "journal", "page", "page"}));

  // Once recorded, the next launch changes nothing.
  EXPECT_EQ(migrate_journals_to_entries(folder.path, db).value(), std::nullopt);
}

TEST_F(Migrations, ANewWorldIsRecordedWithoutBackup) {
  Database db = open();
  EXPECT_TRUE(pending_migrations(db));
  // Zero is not the same answer as none: the migration ran and was recorded but found nothing to
  // convert, while none would mean that it had been recorded earlier.
  EXPECT_EQ(migrate_journals_to_entries(folder.path, db).value(), std::optional<std::size_t>(0));
  EXPECT_TRUE(pending_migrations(db));  // the later two are not recorded yet
  // The journal migration was recorded by the direct call above, so this run has only the other
  // two left to do.
  ASSERT_TRUE(run_world_migrations(folder.path, db));
  for (std::string_view name : {journals_to_entries_migration, world_time_migration, note_events_migration})
    EXPECT_TRUE(migration_done(db, name).value()) << name;
  EXPECT_FALSE(pending_migrations(db));
  EXPECT_TRUE(load_documents(db).value().empty());
  // With no documents there is nothing to lose, so no copy is made.
  EXPECT_FALSE(fs::exists(backup));
}

// The text in the backup is no database, yet the run succeeds and leaves it alone: its being a
// regular file is enough, and its contents are not examined.
TEST_F(Migrations, AnExistingBackupIsNotWrittenAgain) {
  make_with_sqlite3(journal_world_sql);
  std::ofstream(backup) << "the first attempt's copy";
  Database db = open();
  ASSERT_TRUE(run_world_migrations(folder.path, db));
  EXPECT_EQ(bytes_of(backup), "the first attempt's copy");
}

// Only a regular file under the backup's name is a backup: a link to nothing, to a device or
// to a folder holds no copy of the world, so the copy is made in its place; a folder there
// can't be replaced, and the launch fails before anything is written.
TEST_F(Migrations, OnlyARegularFileCountsAsTheBackup) {
  // The links below point into this folder. Its copy must outlive the whole loop, which shows that
  // links are replaced or read but not written through.
  const fs::path elsewhere = folder.path / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "copy") << "the first attempt's copy";
  // Copied means that a fresh backup took the place of what was there, kept that the file behind
  // the name was left as it was, failed that the run stopped.
  enum class Outcome { copied, kept, failed };
  struct Case {
    std::string name;
    std::function<void()> make;
    Outcome outcome;
  };
  const Case cases[] = {
      {"a link to a missing file", [&] { fs::create_symlink(elsewhere / "missing", backup); }, Outcome::copied},
      {"a link to a device", [&] { fs::create_symlink("/dev/null", backup); }, Outcome::copied},
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere, backup); }, Outcome::copied},
      {"a link to a regular file", [&] { fs::create_symlink(elsewhere / "copy", backup); }, Outcome::kept},
      {"a folder", [&] { fs::create_directories(backup); }, Outcome::failed},
  };
  for (const Case& c : cases) {
    // SQLite keeps its write-ahead log and shared memory in these side files. Leftovers of the
    // previous case's database must not be picked up by a new one of the same name.
    for (const char* ending : {"", "-wal", "-shm"}) fs::remove(file.string() + ending);
    // remove_all deletes a symbolic link itself and not its target, so the folder the links point
    // into survives from case to case.
    fs::remove_all(backup);
    make_with_sqlite3(journal_world_sql);
    c.make();
    Database db = open();
    auto ran = run_world_migrations(folder.path, db);
    EXPECT_EQ(ran.has_value(), c.outcome != Outcome::failed) << c.name;
    EXPECT_FALSE(fs::exists(backup.string() + ".tmp")) << c.name;
    switch (c.outcome) {
      case Outcome::copied: {
        // is_symlink looks at the name itself, where is_regular_file would follow the link. This
        // tells a replaced link from one that was written through.
        EXPECT_FALSE(fs::is_symlink(backup)) << c.name;
        auto kept = open_database(backup, OpenOptions{.create = false, .read_only = true});
        ASSERT_TRUE(kept) << c.name;
        auto kinds = query_list(*kept, "SELECT kind FROM documents ORDER BY id", [](Row row) { return text_column(row, 0); });
        EXPECT_EQ(kinds.value(), (std::vector<std::string>{"actor", "journal", "page", "page"})) << c.name;
        break;
      }
      case Outcome::kept:
        EXPECT_EQ(bytes_of(backup), "the first attempt's copy") << c.name;
        break;
      case Outcome::failed:
        // The message carries the short reason, while the path and the system's error number
        // appear only in the cause checked below.
        EXPECT_EQ(ran.error().message, "backing up the world before migrating: Is a directory") << c.name;
        EXPECT_EQ(ran.error().kind, ErrorKind::storage) << c.name;
        EXPECT_EQ(ran.error().status, 500) << c.name;
        EXPECT_NE(ran.error().cause.find(backup.string() + ": Is a directory (os error 21)"), std::string::npos)
            << ran.error().cause;
        // The backup comes before the conversion and its record, so a failed backup leaves the
        // migration pending and the next launch tries again.
        EXPECT_TRUE(pending_migrations(db)) << c.name;
        EXPECT_TRUE(fs::is_empty(backup)) << c.name;
        break;
    }
  }
  EXPECT_EQ(bytes_of(elsewhere / "copy"), "the first attempt's copy");
}

TEST_F(Migrations, AFailingCopyLeavesTheWorldAsItWasAndNoBackup) {
  make_with_sqlite3(journal_world_sql);
  // A folder where the copy goes stops it.
  fs::create_directories(backup.string() + ".tmp");
  Database db = open();
  auto ran = run_world_migrations(folder.path, db);
  ASSERT_FALSE(ran);
  // Only the fixed beginning is compared, since the rest depends on how the copy failed.
  EXPECT_TRUE(ran.error().message.starts_with("backing up the world before migrating: ")) << ran.error().message;
  EXPECT_EQ(ran.error().kind, ErrorKind::storage);
  // A leftover here would count as the backup at the next launch, and the copy would then not be
  // made again.
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_TRUE(pending_migrations(db));
  auto kinds = query_list(db, "SELECT kind FROM documents ORDER BY id", [](Row row) { return text_column(row, 0); });
  EXPECT_EQ(kinds.value(), (std::vector<std::string>{"actor", "journal", "page", "page"}));
  auto version = query_optional(db, "SELECT version FROM documents WHERE id = 'Journal000000001'",
                                [](Row row) { return integer_column(row, 0); });
  // The unchanged version 4 shows that no conversion was started, beyond the kinds still reading
  // the same.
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
  // The database's refusal is a storage failure of the launch, answered 500 with its text.
  EXPECT_EQ(ran.error().message, "refused");
  EXPECT_EQ(ran.error().kind, ErrorKind::storage);
  EXPECT_EQ(ran.error().status, 500);
  EXPECT_NE(ran.error().cause.find("database failure: refused"), std::string::npos) << ran.error().cause;
  auto kinds = query_list(db, "SELECT kind FROM documents ORDER BY id", [](Row row) { return text_column(row, 0); });
  EXPECT_EQ(kinds.value(), (std::vector<std::string>{"actor", "journal", "page", "page"}));
  // The import state goes back to 4 along with the documents, so both tables are written in the
  // transaction that holds the record.
  EXPECT_EQ(load_import_state(db).value()["Journal000000001"], 4);
  EXPECT_TRUE(pending_migrations(db));
}

// The table exists but lacks the expected columns, so asking it fails. That must count as pending,
// and the run must fail too instead of taking the migrations as done.
TEST_F(Migrations, AnUnreadableMigrationsTableCountsAsPending) {
  make_with_sqlite3("CREATE TABLE migrations (something_else TEXT);");
  Database db = open();
  EXPECT_TRUE(pending_migrations(db));
  EXPECT_FALSE(run_world_migrations(folder.path, db));
}

// The clock and calendar come from the stored Foundry settings; what the world already has stays.
TEST_F(Migrations, WorldTimeComesFromTheFoundrySettings) {
  // A row is put together as settings_row, the JSON for "values", then tail, which closes the
  // object and fills the remaining columns. With [1] in the middle the data reads {"values":[1]}.
  const std::string settings_row =
      "INSERT INTO documents VALUES ('Settings00000001', 'setting', 'foundry', NULL, '{\"values\":";
  const std::string tail = "}', '{\"default\":\"none\",\"users\":{}}', 1);";
  // The calendar sits under the key "c" here and under "my.calendar" in the other test world, and
  // is found in both, so the key does not decide.
  const std::string calendar = R"({"months":{"values":[]},"days":{"values":[]},"name":"Found"})";
  struct Case {
    std::string name, rows;
    std::size_t written;
    // Compared as exact JSON text, so number forms count: a clock made from the settings reads
    // 3600.0, while one already in the world keeps its integer 10.
    std::string clock;  // the clock's data afterwards, or "none"
    bool has_calendar;
  };
  const Case cases[] = {
      {"no settings", "", 0, "none", false},
      {"values not an object", settings_row + "[1]" + tail, 0, "none", false},
      {"time and calendar", settings_row + R"({"core.time":3600,"c":)" + calendar + "}" + tail, 2,
       R"({"time":3600.0})", true},
      {"an existing clock stays",
       settings_row + R"({"core.time":3600,"c":)" + calendar + "}" + tail +
           R"(INSERT INTO documents VALUES ('WorldClock000000', 'setting', 'clock', NULL, '{"time":10}',
              '{"default":"observer","users":{}}', 5);)",
       1, R"({"time":10})", true},
      // Only a setting of type "foundry" holds them.
      {"another setting", "INSERT INTO documents VALUES ('Settings00000001', 'setting', 'other', NULL, "
                          "'{\"values\":{\"core.time\":5}}', '{\"default\":\"none\",\"users\":{}}', 1);",
       0, "none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    make_with_sqlite3(("CREATE TABLE documents (id TEXT PRIMARY KEY, kind TEXT NOT NULL, type TEXT, parent TEXT, "
                       "data TEXT NOT NULL, ownership TEXT NOT NULL, version INTEGER NOT NULL);" +
                       c.rows)
                          .c_str());
    Database db = open();
    EXPECT_EQ(migrate_world_time(db).value(), std::optional<std::size_t>(c.written));
    auto docs = documents_by_id(db);
    auto clock = docs.find("WorldClock000000");
    EXPECT_EQ(clock == docs.end() ? "none" : json::write(clock->second.data), c.clock);
    // Only the case with an existing clock writes exactly one document, the calendar. Its clock
    // must still have the version 5 it was inserted with.
    if (clock != docs.end() && c.written == 1) {
      EXPECT_EQ(clock->second.version, 5u);
    }
    EXPECT_EQ(docs.contains("WorldCalendar000"), c.has_calendar);
    if (c.has_calendar) {
      EXPECT_EQ(docs["WorldCalendar000"].data["calendar"]["name"], "Found");
    }
    // The record is made even when nothing was written, so the second call answers none in the
    // empty cases as well.
    EXPECT_TRUE(migration_done(db, world_time_migration).value());
    EXPECT_EQ(migrate_world_time(db).value(), std::nullopt);
  }
}

// The whole chain is needed here: the note can be dated only because the world time migration,
// which runs before it, has made the calendar.
TEST_F(Migrations, NotesBecomeEventsOnTheWorldsCalendar) {
  make_with_sqlite3(foundry_world_sql);
  Database db = open();
  ASSERT_TRUE(run_world_migrations(folder.path, db));
  EXPECT_FALSE(pending_migrations(db));
  auto docs = documents_by_id(db);
  EXPECT_EQ(docs["Journal000000001"].kind, DocKind::entry);
  EXPECT_EQ(json::write(docs["WorldClock000000"].data), R"({"time":3600.0})");
  const Document& note = docs["Note000000000001"];
  EXPECT_EQ(note.data["type"], "event");
  // The note starts at year 0, month 0, day 0, hour 2, which gives 2 x 3600 = 7200 seconds. The
  // world time of 3600 plays no part in it.
  EXPECT_EQ(note.data["fields"]["date"], 7200.0);
  EXPECT_EQ(note.version, 4u);
  EXPECT_EQ(load_import_state(db).value()["Note000000000001"], 4);  // still unchanged since its import
  // This entry carries no calendar note data, so it is not written and its version stays at 1.
  EXPECT_EQ(docs["Entry00000000001"].version, 1u);
}

// The note migration is called directly, so the calendar waiting in the Foundry settings has not
// been turned into a document.
TEST_F(Migrations, WithoutACalendarNoNoteIsDated) {
  make_with_sqlite3(foundry_world_sql);
  Database db = open();
  // A calendar document without its calendar member dates nothing either.
  for (const char* calendar : {"", "INSERT INTO documents VALUES ('WorldCalendar000', 'setting', 'calendar', NULL, "
                                   "'{\"other\":1}', '{\"default\":\"observer\",\"users\":{}}', 1);"}) {
    SCOPED_TRACE(calendar);
    // Deleting the records lets the migration run again on the same database. The first pass
    // leaves the note at version 3, so the second starts from the same state.
    ASSERT_TRUE(execute_batch(db, std::string("DELETE FROM migrations; DELETE FROM documents WHERE id = "
                                              "'WorldCalendar000';") +
                                      calendar));
    EXPECT_EQ(migrate_note_events(db).value(), std::optional<std::size_t>(0));
    EXPECT_TRUE(migration_done(db, note_events_migration).value());
    auto docs = documents_by_id(db);
    EXPECT_EQ(docs["Note000000000001"].data["type"], "note");
    EXPECT_EQ(docs["Note000000000001"].version, 3u);
  }
}

TEST_F(Migrations, AFailureInWorldTimeKeepsTheEarlierMigrationAndStopsTheRest) {
  make_with_sqlite3(foundry_world_sql);
  Database db = open();
  // The trigger refuses the calendar only. The clock's insert gets through first, which gives the
  // rollback something to undo.
  ASSERT_TRUE(execute_batch(db, "CREATE TRIGGER refuse BEFORE INSERT ON documents WHEN NEW.id = 'WorldCalendar000' "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto ran = run_world_migrations(folder.path, db);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "refused");
  // Each migration commits on its own: the first stays recorded, the second is undone, and the
  // third is not reached.
  EXPECT_TRUE(migration_done(db, journals_to_entries_migration).value());
  EXPECT_FALSE(migration_done(db, world_time_migration).value());
  EXPECT_FALSE(migration_done(db, note_events_migration).value());
  auto docs = documents_by_id(db);
  EXPECT_FALSE(docs.contains("WorldClock000000"));  // written before the failure, rolled back with it
  EXPECT_EQ(docs["Journal000000001"].version, 2u);
  EXPECT_EQ(docs["Note000000000001"].data["type"], "note");

  // The next launch runs only the two that are left.
  ASSERT_TRUE(execute_batch(db, "DROP TRIGGER refuse;"));
  ASSERT_TRUE(run_world_migrations(folder.path, db));
  docs = documents_by_id(db);
  // Converting the journal a second time would have raised this to 3.
  EXPECT_EQ(docs["Journal000000001"].version, 2u);
  EXPECT_TRUE(docs.contains("WorldClock000000"));
  EXPECT_EQ(docs["Note000000000001"].data["type"], "event");
  EXPECT_FALSE(pending_migrations(db));
}

}  // namespace
}  // namespace kestu::server
