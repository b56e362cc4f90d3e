/*
 * Runs the world life cycle against a real data folder: a state is opened on scratch storage, the
 * coroutines are driven to their end with `testing::run`, and the outcome is read back from
 * server.sqlite, the running-world slot and the files on disk. A restart is played by dropping the
 * state and opening the same folder again. The locks are not recursive, so a test leaves the scope
 * of a guard before it calls anything that takes the same lock. The last test needs no folder,
 * only an expired reference to a state.
 */
#include "server/state/lifecycle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/state/autosave.hpp"
#include "server/db/server_db.hpp"
#include "server/state/snapshot_rows.hpp"
#include "server/state/snapshot_store.hpp"
#include "server/systems/systems.hpp"
#include "server/world/world_db.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

// Passed as the installed systems, so the tests read real manifests: the seeding test depends on
// the first ruleset of "dnd5e" and on one of its settings.
const fs::path systems_folder = fs::path(KESTU_SOURCE_DIR) / "bundle" / "systems";

// `scratch` stands before `data`, which is initialised from its path, and before `state`, so that
// the folder object outlives the databases opened inside it.
struct WorldLifeCycle : ::testing::Test {
  test_support::ScratchFolder scratch{"lifecycle"};
  fs::path data = scratch.path;
  AppStatePtr state;

  // The user is needed by `create`, which names it as the GM: a world whose creator has no user
  // row is refused.
  void SetUp() override {
    state = open();
    auto lock = state->db.hold();
    ASSERT_TRUE(insert_user(state->db.connection, "GmUser0000000001", "gm", true));
  }
  void TearDown() override { state.reset(); }

  // Also the second half of a restart. Reset `state` before calling it: in `state = open()` alone,
  // the old state would still hold the folder's databases while the new one opens them.
  AppStatePtr open() {
    auto opened = open_app_state(data, systems_folder, std::nullopt);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    return opened ? *opened : nullptr;
  }

  // Takes the server database itself, so a test calls it before taking its own guard on `db`.
  std::optional<std::string> active_world() {
    auto lock = state->db.hold();
    return get_setting(state->db.connection, "active_world").value();
  }

  // Gives a copy of the id, which stays valid after the lock is let go and the world replaced. Not
  // to be called while holding `live_mutex`.
  std::optional<std::string> running_id() {
    auto lock = state->live_mutex.lock_blocking();
    if (!state->live) return std::nullopt;
    return state->live->world.id;
  }

  // With the default arguments no content is chosen and no settings are seeded, so the new world
  // has a folder but no world.sqlite.
  WorldRow create(std::string system = "generic", std::optional<NewWorldChoices> choices = std::nullopt) {
    auto row = testing::run(create_world(*state, "A world", system, "GmUser0000000001", choices));
    EXPECT_TRUE(row) << (row ? "" : row.error().message);
    return *row;
  }
};

TEST_F(WorldLifeCycle, OpenPreparesTheDataFolder) {
  EXPECT_TRUE(fs::is_directory(data / "worlds"));
  EXPECT_TRUE(fs::is_regular_file(data / "server.sqlite"));
  EXPECT_FALSE(running_id());
  EXPECT_TRUE(find_game_system(state->systems, "dnd5e"));
}

TEST_F(WorldLifeCycle, CreateMakesTheRowFolderAndGmMembership) {
  WorldRow row = create();
  EXPECT_EQ(row.title, "A world");
  // Content is filled in only when choices are passed; a plain creation leaves it empty rather
  // than storing defaults.
  EXPECT_FALSE(row.content);
  EXPECT_TRUE(fs::is_directory(data / "worlds" / row.id));
  EXPECT_FALSE(fs::exists(data / "worlds" / row.id / "world.sqlite"));  // made by the first launch
  auto lock = state->db.hold();
  auto members = world_member_roles(state->db.connection, row.id).value();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].role, Role::gm);
  EXPECT_TRUE(world_by_id(state->db.connection, row.id).value());
}

// The world's row and its GM's membership are written in one transaction. The membership is
// refused because the user does not exist, and the rollback takes the row with it.
TEST_F(WorldLifeCycle, ACreatorWhoCannotBeGmLeavesNoWorld) {
  auto refused = testing::run(create_world(*state, "A world", "generic", "NoSuchUser000000", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 500);
  auto lock = state->db.hold();
  EXPECT_TRUE(list_worlds(state->db.connection).value().empty());
}

TEST_F(WorldLifeCycle, CreateRefusesUnknownSystemsAndRulesets) {
  struct Case {
    std::string system;
    std::optional<NewWorldChoices> choices;
    std::string message;
  };
  // The first two are stopped by `system_for_new_world`, the third by the ruleset lookup. All come
  // before the folder and the rows are made, which is why the list of worlds is still empty at the
  // end.
  const Case cases[] = {
      {"nope", std::nullopt, "unknown game system"},
      {"custom", std::nullopt, "unknown game system"},  // the runtime of built systems
      {"dnd5e", NewWorldChoices{"no-such-ruleset", std::nullopt}, "that system has no such ruleset"},
  };
  for (const auto& c : cases) {
    auto row = testing::run(create_world(*state, "x", c.system, "GmUser0000000001", c.choices));
    ASSERT_FALSE(row) << c.system;
    EXPECT_EQ(row.error().status, 400);
    EXPECT_EQ(row.error().message, c.message);
  }
  auto lock = state->db.hold();
  EXPECT_TRUE(list_worlds(state->db.connection).value().empty());
}

TEST_F(WorldLifeCycle, CreateWithChoicesSeedsTheRulesetSettings) {
  // Choices are present but name nothing, which differs from passing none: the ruleset falls back
  // to the manifest's first, "srd51", and its settings are written to world.sqlite at creation,
  // before any launch.
  WorldRow row = create("dnd5e", NewWorldChoices{std::nullopt, std::nullopt});
  ASSERT_TRUE(row.content);
  EXPECT_EQ(row.content->ruleset, std::optional<std::string>("srd51"));
  auto world_db = open_world_db(data / "worlds" / row.id / "world.sqlite").value();
  auto documents = load_documents(world_db).value();
  // The seeded settings are the only document a new world starts with.
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].kind, DocKind::setting);
  EXPECT_EQ(documents[0].type, std::optional<std::string>("system"));
  EXPECT_EQ(documents[0].data["values"]["encumbrance"], "none");
  EXPECT_EQ(documents[0].version, 1u);
}

TEST_F(WorldLifeCycle, LaunchRunsTheWorldAndRecordsIt) {
  WorldRow row = create();
  auto launched = testing::run(launch_world(*state, row.id));
  ASSERT_TRUE(launched) << launched.error().message;
  // This is the time in the answered row, set in memory; the check at the end of the test reads
  // the one stored by `record_launch`.
  EXPECT_TRUE(launched->last_played);
  EXPECT_EQ(running_id(), row.id);
  EXPECT_EQ(active_world(), row.id);
  EXPECT_TRUE(fs::is_regular_file(data / "worlds" / row.id / "world.sqlite"));
  auto lock = state->db.hold();
  EXPECT_TRUE(world_by_id(state->db.connection, row.id).value()->last_played);
}

// Launching upgrades an older world file: a snapshot first when it holds documents, then the
// migrations; a failing migration refuses the launch and leaves the file as it was.
TEST_F(WorldLifeCycle, LaunchMigratesOlderWorldsAfterASnapshot) {
  // The counterpart of the old world: its database holds no documents when launched, so there is
  // nothing to snapshot. The second launch then replaces it as the running world.
  WorldRow empty = create();
  ASSERT_TRUE(testing::run(launch_world(*state, empty.id)));
  WorldRow old = create();
  const fs::path folder = data / "worlds" / old.id;
  {
    // The block closes this connection before the launch opens the same file.
    auto db = open_world_db(folder / "world.sqlite").value();
    // Without its migrations table the file counts as not yet upgraded. The rows are what each
    // step needs: an entry still of kind "journal", a clock of 60 with a calendar inside the
    // settings, and a note dated at minute 5 of the first day.
    ASSERT_TRUE(execute_batch(db, R"sql(DROP TABLE migrations;
      INSERT INTO documents VALUES ('Journal000000001', 'journal', NULL, NULL, '{"name":"Lore"}',
        '{"default":"observer","users":{}}', 1),
      ('Settings00000001', 'setting', 'foundry', NULL, '{"values":{"core.time":60,
        "my.calendar":{"months":{"values":[]},"days":{"values":[]},"name":"Found"}}}', '{"default":"none","users":{}}', 1),
      ('Note000000000001', 'entry', NULL, NULL, '{"name":"Feast","type":"note","flags":{"foundryvtt-simple-calendar":
        {"noteData":{"startDate":{"year":0,"month":0,"day":0,"minute":5}}}}}', '{"default":"observer","users":{}}', 1);
      )sql"));
  }
  ASSERT_TRUE(testing::run(launch_world(*state, old.id)));
  EXPECT_TRUE(fs::is_regular_file(folder / "world.sqlite.pre-m3a.bak"));
  {
    // In order: journals became entries, the clock and calendar came from the settings, and the
    // note was dated on the calendar just written.
    auto live = state->live_mutex.lock_blocking();
    ASSERT_TRUE(state->live);
    EXPECT_EQ(state->live->docs.at("Journal000000001").kind, DocKind::entry);
    // Carried over unchanged from "core.time" in the settings.
    EXPECT_EQ(state->live->docs.at("WorldClock000000").data["time"], 60.0);
    EXPECT_TRUE(state->live->docs.contains("WorldCalendar000"));
    const Document& note = state->live->docs.at("Note000000000001");
    EXPECT_EQ(note.data["type"], "event");
    // Year, month and day are all 0, so only the minute counts: 5 * 60 = 300 seconds.
    EXPECT_EQ(note.data["fields"]["date"], 300.0);
    // Inserted at version 1 and raised by one when the migration rewrote it.
    EXPECT_EQ(note.version, 2u);
  }
  {
    auto db = open_world_db(folder / "world.sqlite").value();
    for (std::string_view name : {"m3a-journals-to-entries", "m5a-world-time", "m5a-note-events"})
      EXPECT_TRUE(migration_done(db, name).value()) << name;
  }
  auto lock = state->db.hold();
  auto snapshots = list_snapshots(state->db.connection, old.id).value();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].name, "Before updating this world");
  EXPECT_EQ(snapshots[0].reason, "migration");
  EXPECT_TRUE(list_snapshots(state->db.connection, empty.id).value().empty());  // nothing to keep
}

TEST_F(WorldLifeCycle, AFailingMigrationRefusesTheLaunch) {
  WorldRow row = create();
  const fs::path folder = data / "worlds" / row.id;
  {
    auto db = open_world_db(folder / "world.sqlite").value();
    // A table of the right name but without the expected column makes the queries on it fail,
    // which a missing table would not.
    ASSERT_TRUE(execute_batch(db, R"sql(DROP TABLE migrations;
      CREATE TABLE migrations (something_else TEXT);
      INSERT INTO documents VALUES ('Journal000000001', 'journal', NULL, NULL, '{"name":"Lore"}',
        '{"default":"observer","users":{}}', 1);)sql"));
  }
  auto refused = testing::run(launch_world(*state, row.id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 500);
  // The migration fails before the new world is put into the slot, so nothing runs.
  EXPECT_FALSE(running_id());
  // Counted as pending, so the snapshot was still taken; the journal stays a journal.
  {
    auto lock = state->db.hold();
    EXPECT_EQ(list_snapshots(state->db.connection, row.id).value().size(), 1u);
  }
  auto db = open_world_db(folder / "world.sqlite").value();
  auto kind = query_optional(db, "SELECT kind FROM documents", [](Row r) { return text_column(r, 0); });
  EXPECT_EQ(kind.value(), std::optional<std::string>("journal"));
}

// The row's existence and its archived flag are checked before `take_out_live_world`, so a refused
// launch neither closes the sessions of the running world nor empties the slot.
TEST_F(WorldLifeCycle, LaunchRefusalsLeaveTheRunningWorldAlone) {
  WorldRow running = create();
  WorldRow archived = create();
  ASSERT_TRUE(testing::run(launch_world(*state, running.id)));
  {
    // Scoped, because each launch below waits for the server database.
    auto lock = state->db.hold();
    ASSERT_TRUE(update_world_row(state->db.connection, archived.id, std::nullopt, true, std::nullopt));
  }
  struct Case {
    std::string id;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"NoSuchWorld00000", 404, "no such world"},
      {archived.id, 409, "world is archived"},
  };
  for (const auto& c : cases) {
    auto refused = testing::run(launch_world(*state, c.id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, c.status);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(running_id(), running.id);
  }
}

TEST_F(WorldLifeCycle, StopClearsTheRunningWorldAndTheSetting) {
  WorldRow row = create();
  ASSERT_TRUE(testing::run(launch_world(*state, row.id)));
  ASSERT_TRUE(testing::run(stop_world(*state)));
  EXPECT_FALSE(running_id());
  EXPECT_FALSE(active_world());
  EXPECT_TRUE(testing::run(stop_world(*state)));  // nothing running is no error
}

// Only `stop_world` clears "active_world". Dropping the state leaves the setting in place, and the
// next open launches the world it names.
TEST_F(WorldLifeCycle, OpenRelaunchesTheActiveWorld) {
  WorldRow row = create();
  ASSERT_TRUE(testing::run(launch_world(*state, row.id)));
  state.reset();
  state = open();
  EXPECT_EQ(running_id(), row.id);
}

// What a crash in the middle of copies leaves: snapshot files without a row, a branch's
// folder marked unfinished and the copy a restore was to install. The next start removes them
// before any world runs, and nothing that has a row, that the server did not name, that may be
// a world whose row was lost, or that may be all that is left of a world.
TEST_F(WorldLifeCycle, AStartRemovesCopiesThatACrashCutShort) {
  WorldRow row = create();
  // Has a row but never runs, so that a leftover incoming copy can be the only data in its folder.
  WorldRow without_file = create();
  ASSERT_TRUE(testing::run(launch_world(*state, row.id)));
  auto kept = testing::run(snapshot_running_world(*state, "Kept", "manual"));
  ASSERT_TRUE(kept) << kept.error().message;
  const fs::path worlds = data / "worlds";
  const fs::path snapshots = worlds / row.id / "snapshots";
  const auto write_file = [](const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "part of a copy";
  };
  // The snapshot names have the 16-character form of ids but no row. The incoming copy may go
  // because this world still has its own world.sqlite. Side files count too, even "-wal" without
  // its main file.
  const fs::path unrowed[] = {
      snapshots / "CutShort00000001.sqlite",
      snapshots / "CutShort00000001.sqlite-journal",
      snapshots / "CutShort00000002.sqlite-wal",
      incoming_world_file(worlds / row.id),
      fs::path(incoming_world_file(worlds / row.id).string() + "-journal"),
  };
  for (const fs::path& file : unrowed) write_file(file);
  const fs::path unfinished_branch = worlds / "BranchCutShort01";
  write_file(unfinished_branch / "world.sqlite");
  // The mark is what tells this folder from "RowLost000000001" below, which also has a
  // world.sqlite and no row but must stay.
  write_file(unfinished_copy_mark(unfinished_branch));
  const fs::path empty_branch = worlds / "BranchCutShort02";
  fs::create_directories(empty_branch);

  // Each entry lacks one condition for removal: the first has a row, "notes.txt" and "Short" are
  // not names the server gives, and "not-a-copy" is marked but is no world id.
  const fs::path staying[] = {
      snapshot_path(worlds / row.id, kept->id),
      snapshots / "notes.txt",
      snapshots / "Short.sqlite",
      worlds / "RowLost000000001" / "world.sqlite",  // no row, no mark: maybe a world
      worlds / "RowLost000000001" / "snapshots" / "Unrowed000000001.sqlite",
      worlds / "not-a-copy" / "unfinished-copy",
      incoming_world_file(worlds / without_file.id),  // its world.sqlite is gone
  };
  // Creation made no such file here, so this normally removes nothing; it pins down the condition
  // the last entry above relies on.
  fs::remove(worlds / without_file.id / "world.sqlite");
  // The kept snapshot already exists and must not be overwritten with filler.
  for (const fs::path& file : staying)
    if (!fs::exists(file)) write_file(file);

  state.reset();
  state = open();
  for (const fs::path& file : unrowed) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_FALSE(fs::exists(unfinished_branch));
  EXPECT_FALSE(fs::exists(empty_branch));
  for (const fs::path& file : staying) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(running_id(), row.id);
  auto lock = state->db.hold();
  EXPECT_EQ(list_snapshots(state->db.connection, row.id).value().size(), 1u);
}

TEST_F(WorldLifeCycle, AFailedRelaunchKeepsTheSettingAndRunsNothing) {
  {
    // The guard belongs to the state, so it has to end before the state is reset.
    auto lock = state->db.hold();
    ASSERT_TRUE(set_setting(state->db.connection, "active_world", std::string("GoneWorld0000000")));
  }
  state.reset();
  state = open();
  EXPECT_FALSE(running_id());
  EXPECT_EQ(active_world(), std::optional<std::string>("GoneWorld0000000"));
}

// `sync_live_members` expects the caller to hold the server database and takes `live_mutex`
// itself, so this test holds the first throughout and never the second.
TEST_F(WorldLifeCycle, SyncReloadsTheRunningWorldsMembersOnly) {
  WorldRow row = create();
  ASSERT_TRUE(testing::run(launch_world(*state, row.id)));
  auto lock = state->db.hold();
  ASSERT_TRUE(insert_user(state->db.connection, "Player0000000001", "player", false));
  ASSERT_TRUE(set_member_role(state->db.connection, row.id, "Player0000000001", Role::player));
  ASSERT_TRUE(sync_live_members(*state, state->db.connection, "OtherWorld000000"));
  // The table already lists two members, but the id is not the running world's, so the game keeps
  // the GM alone.
  EXPECT_EQ(state->live->members.size(), 1u);
  ASSERT_TRUE(sync_live_members(*state, state->db.connection, row.id));
  EXPECT_EQ(state->live->members.size(), 2u);
}

// Co-edited texts live in memory between writes: each tick saves those that are due, the
// shutdown flush every one left unsaved.
TEST_F(WorldLifeCycle, TheTickSavesDueTextsAndTheShutdownFlushTheRest) {
  WorldRow row = create();
  ASSERT_TRUE(testing::run(launch_world(*state, row.id)));
  const std::string quiet = "QuietEntry000001", typing = "TypingEntry00001";
  const auto now = std::chrono::steady_clock::now();
  {
    auto lock = state->live_mutex.lock_blocking();
    BodyState& left_alone = state->live->open_bodies[quiet];
    // Ten seconds without a change makes this text due at the next tick; the other, changed just
    // now, is not.
    left_alone.unsaved_since = left_alone.last_change = now - std::chrono::seconds(10);
    BodyState& typed_into = state->live->open_bodies[typing];
    typed_into.unsaved_since = typed_into.last_change = now;
  }
  auto saved = [&](const std::string& entry) {
    auto lock = state->live_mutex.lock_blocking();
    return load_entry_body(state->live->db, entry).value().has_value();
  };
  // The answer is the running world's log, so it is non-null as long as a world runs.
  EXPECT_TRUE(testing::run(autosave_tick(*state)));
  EXPECT_TRUE(saved(quiet));
  EXPECT_FALSE(saved(typing));
  flush_live_world(*state);
  EXPECT_TRUE(saved(typing));
}

TEST(Autosave, EndsAtItsFirstTickOnceTheStateIsGone) {
  boost::asio::io_context runtime;
  std::weak_ptr<AppState> gone;
  {
    auto state = std::make_shared<AppState>();
    gone = state;
  }
  start_autosave_task(runtime.get_executor(), gone);
  // Bounded, so that a task that keeps ticking fails the test instead of hanging it; the
  // runtime stops by itself once the task, its only work, has ended.
  runtime.run_for(std::chrono::seconds(10));
  // True only if the loop ran out of work. The first tick is due at once and finds the reference
  // expired, so this takes no full period; hitting the time limit would leave the runtime not
  // stopped.
  EXPECT_TRUE(runtime.stopped());
}

}  // namespace
}  // namespace kestu::server
