/*
 * Exercises the server database against real files in scratch folders: schema and migrations,
 * accounts, worlds, members, settings, and the merge of an older data folder. Most tests call the
 * database functions and then look at the tables with plain SQL, so that a write and a read
 * sharing the same mistake cannot hide it. Older files are made with the sqlite3 command-line
 * tool, which therefore has to be installed. The merge tests have their own fixture, because they
 * must decide for themselves whether server.sqlite exists before the opening.
 */
#include "server/db/server_db.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <fmt/format.h>

#include "platform/try.hpp"
#include "server/db/server_db_test_fixture.hpp"
#include "server/mcp/access_key_rows.hpp"
#include "server/publish/publish_link_rows.hpp"
#include "server/state/snapshot_rows.hpp"
#include "server/systems/pack_rows.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

// Runs a script through the sqlite3 command-line tool, as an older installation left it.
void run_sqlite3(const fs::path& file, std::string_view script) {
  auto script_file = file.parent_path() / "fixture.sql";
  // The unnamed stream is destroyed at the end of this statement, so the script is flushed and
  // closed before the tool reads it.
  std::ofstream(script_file) << script;
  auto command = fmt::format("sqlite3 '{}' < '{}'", file.string(), script_file.string());
  // A fatal assertion only leaves this helper, not the calling test; the test goes on and fails at
  // its own checks.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fs::remove(script_file);
}

using testing::ok;

struct ServerDbTest : testing::ServerDbFixture {};

// ---------------------------------------------------------------------------------------
// Schema and migrations

TEST_F(ServerDbTest, FreshDatabaseHasEveryTableAndTheWorldsColumnsInOrder) {
  // One for each CREATE TABLE of the schema batch; a new table changes this number.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 12);
  auto columns = query_list(db, "SELECT name FROM pragma_table_info('worlds') ORDER BY cid",
                            [](Row row) { return text_column(row, 0); });
  ASSERT_TRUE(columns);
  // The last two are not in the CREATE statement: they come from the ALTER steps, branch_of before
  // content.
  EXPECT_EQ(*columns, (std::vector<std::string>{"id", "title", "system", "created", "last_played", "archived",
                                                "branch_of", "content"}));
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(ok(worlds_has_content_column(db)), 1);
  // A second open changes nothing.
  add_world("w1");
  // Lets go of the first connection, so the next line really opens the file again and repeats the
  // schema and column steps.
  db = {};
  db = ok(open_server_db_file(folder / "server.sqlite"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('worlds')"), 8);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM worlds"), 1);
}

TEST_F(ServerDbTest, OlderWorldsTableGetsOnlyTheMissingColumn) {
  db = {};
  auto file = folder / "old.sqlite";
  // This table already has branch_of but lacks content. Adding branch_of again would fail with a
  // duplicate column, so the open succeeds only if each column is looked for separately.
  run_sqlite3(file,
              "CREATE TABLE worlds (id TEXT PRIMARY KEY, title TEXT NOT NULL, system TEXT NOT NULL, "
              "created INTEGER NOT NULL, last_played INTEGER, archived INTEGER NOT NULL DEFAULT 0, branch_of TEXT);\n"
              "INSERT INTO worlds VALUES ('w1', 'Old', 'generic', 5, NULL, 0, NULL);\n");
  {
    // open_database alone runs no schema or migration, so the old state can be seen; the block
    // ends this connection before the migrating open.
    auto raw = ok(open_database(file));
    EXPECT_EQ(ok(worlds_has_content_column(raw)), 0);
  }
  db = ok(open_server_db_file(file));
  EXPECT_EQ(ok(worlds_has_content_column(db)), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('worlds') WHERE name = 'branch_of'"), 1);
  auto world = ok(world_by_id(db, "w1"));
  ASSERT_TRUE(world);
  EXPECT_EQ(world->title, "Old");
  // The added column has no default, so rows from before it hold NULL and read as no content.
  EXPECT_FALSE(world->content);
}

TEST_F(ServerDbTest, ForeignKeysCascadeFromUsersAndWorlds) {
  add_user("u1", "alice");
  add_world("w1");
  ok(insert_invite(db, token_digest("invite"), "u1"));
  ok(insert_session(db, token_digest("session"), "u1"));
  ok(set_member_role(db, "w1", "u1", Role::gm));
  ok(insert_access_key(db, AccessKey{.id = "k1", .user_id = "u1", .name = "key", .created = 1}, "hash1"));
  ok(insert_snapshot(db,
                     SnapshotRow{.id = "s1", .world_id = "w1", .name = "n", .reason = "r", .created = 1, .size = 10}));
  ok(insert_publish_link(db, PublishLinkRow{.token = "t1",
                                            .world_id = "w1",
                                            .label = "l",
                                            .reader = "u1",
                                            .maps = true,
                                            .timelines = false,
                                            .graph = false,
                                            .created = 1}));
  ok(upsert_pack(db, PackRow{.id = "p1",
                             .label = "P",
                             .kind = "Item",
                             .world_id = "w1",
                             .source = "src",
                             .entries = 1,
                             .players = false,
                             .imported = 1}));
  // The world goes first, while the user still exists: the four tables can then be empty only
  // through their link to worlds.
  ok(execute(db, "DELETE FROM worlds WHERE id = 'w1'"));
  for (auto table : {"members", "snapshots", "publish_links", "packs"})
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  // These three tables refer to users alone, so their rows have survived the world's deletion
  // until now.
  ok(execute(db, "DELETE FROM users WHERE id = 'u1'"));
  for (auto table : {"invites", "sessions", "access_keys"})
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  // A membership naming a user that does not exist is refused.
  add_world("w2");
  // World w2 exists, so the missing user is the only key that can be refused.
  auto orphan = set_member_role(db, "w2", "nobody", Role::player);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(db_error(orphan.error()).message, "FOREIGN KEY constraint failed");
}

TEST_F(ServerDbTest, RowWithWrongStorageFailsTheStatement) {
  // 'yes' cannot become a number, so INTEGER affinity keeps it as text. SQLite accepts the insert,
  // and the fault appears only when the row is read.
  ok(execute(db, "INSERT INTO users (id, name, admin) VALUES ('u1', 'alice', 'yes')"));
  auto user = user_by_id(db, "u1");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message, "Invalid column type Text at index: 2, name: admin");
  ok(execute(db, "INSERT INTO users (id, name) VALUES ('u2', 'bob')"));
  // The list is sorted by name, so alice's bad row is met before bob's good one, and no partial
  // list comes back.
  EXPECT_FALSE(list_users(db));  // the first row that fails to map ends the list
}

// ---------------------------------------------------------------------------------------
// Accounts

TEST_F(ServerDbTest, UsersAreFoundAndListedWithoutRegardToAsciiCase) {
  add_user("u1", "carol");
  add_user("u2", "Bob");
  add_user("u3", "alice");
  add_user("u4", "Gamemaster");
  add_user("u5", "Émile");
  // Only the case differs from the stored "Bob", so the UNIQUE constraint on the NOCASE column
  // refuses it.
  auto clash = insert_user(db, "u6", "BOB", false);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "UNIQUE constraint failed: users.name");
  EXPECT_EQ(ok(user_by_name(db, "GAMEMASTER"))->id, "u4");
  EXPECT_FALSE(ok(user_by_name(db, "émile")));  // only ASCII letters fold
  std::vector<std::string> names;
  for (const auto& user : ok(list_users(db))) names.push_back(user.name);
  // By bytes "Bob" and "Gamemaster" would come before "alice"; with ASCII case folded they fall
  // between the others. É starts with a byte above all ASCII letters and so sorts last.
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "Bob", "carol", "Gamemaster", "Émile"}));
  EXPECT_EQ(ok(count_users(db)), 5);
}

TEST_F(ServerDbTest, UserRowsRoundTripWithPasswordHash) {
  EXPECT_EQ(ok(count_users(db)), 0);
  ok(insert_user(db, "u1", "alice", true));
  auto user = ok(user_by_id(db, "u1"));
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->admin);
  EXPECT_FALSE(user->pw_hash);
  ok(set_password_hash(db, "u1", "$argon2id$v=19$x"));
  EXPECT_EQ(ok(user_by_id(db, "u1"))->pw_hash, "$argon2id$v=19$x");
  // The lookup above has just returned the hash for this same user, so its absence here comes from
  // the list and not from the table.
  EXPECT_FALSE(ok(list_users(db))[0].pw_hash);  // lists never carry the hash
  EXPECT_FALSE(ok(user_by_id(db, "nobody")));
}

TEST_F(ServerDbTest, TokensAreKeptOnlyAsDigests) {
  // The well-known SHA-256 test value for "abc" pins the algorithm and the lower-case form.
  // Changing either would orphan the digests already stored.
  EXPECT_EQ(token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  add_user("u1", "alice");
  const std::string invite = "aa11", session = "bb22";
  ok(insert_invite(db, token_digest(invite), "u1"));
  ok(insert_session(db, token_digest(session), "u1"));
  // Searching for the clear token finds nothing, which shows that the column holds something else.
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM invites WHERE token = '{}'", invite)), 0);
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM sessions WHERE token = '{}'", session)), 0);

  EXPECT_EQ(ok(session_user_id(db, token_digest(session))), "u1");
  // The clear token is not hashed on the way in, so passing it in place of its digest finds no
  // session.
  EXPECT_FALSE(ok(session_user_id(db, session)));
  ok(delete_session_row(db, token_digest(session)));
  EXPECT_FALSE(ok(session_user_id(db, token_digest(session))));

  // A miss must not remove anything: the real invitation is still there for the next line to take.
  EXPECT_FALSE(ok(take_invite(db, token_digest("other"))));
  EXPECT_EQ(ok(take_invite(db, token_digest(invite))), "u1");
  EXPECT_FALSE(ok(take_invite(db, token_digest(invite))));  // single use
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invites"), 0);
}

// ---------------------------------------------------------------------------------------
// Worlds

TEST_F(ServerDbTest, WorldContentIsWrittenCompactlyAndReadBack) {
  EXPECT_FALSE(write_world_content(std::nullopt));
  // Empty content is still written as text, unlike nullopt, which gives no text at all.
  EXPECT_EQ(write_world_content(WorldContent{}), R"({"packs":{}})");
  // The packs are given as zeta, Alpha and expected as Alpha, zeta: the text follows key order,
  // not the order given. The quote in the ruleset checks the escaping.
  WorldContent content{"5e\"2014", {{"zeta", {true, false, true}}, {"Alpha", {false, true, false}}}};
  EXPECT_EQ(write_world_content(content),
            R"({"ruleset":"5e\"2014","packs":{"Alpha":{"on":false,"browse":true,"take":false},)"
            R"("zeta":{"on":true,"browse":false,"take":true}}})");

  // The values are positional and follow WorldRow's member order; each optional is set so that no
  // column can pass by being NULL.
  WorldRow world{"w1", "Title", "dnd5e", 7, 9, true, "w0", content};
  ok(insert_world(db, world));
  auto back = ok(world_by_id(db, "w1"));
  ASSERT_TRUE(back && back->content);
  EXPECT_EQ(back->last_played, 9);
  EXPECT_TRUE(back->archived);
  EXPECT_EQ(back->branch_of, "w0");
  EXPECT_EQ(back->content->ruleset, "5e\"2014");
  EXPECT_EQ(back->content->packs.size(), 2u);
  EXPECT_TRUE(back->content->packs.at("zeta").take);

  // Writing empty content replaces the text and does not turn the column back to NULL.
  ok(set_world_content(db, "w1", WorldContent{}));
  EXPECT_EQ(text("SELECT content FROM worlds WHERE id = 'w1'"), R"({"packs":{}})");
}

TEST_F(ServerDbTest, UnreadableContentReadsAsNoContent) {
  add_world("w1");
  EXPECT_EQ(scalar("SELECT content IS NULL FROM worlds WHERE id = 'w1'"), 1);
  // In turn: no JSON at all, a choice with two members missing, packs as an array, text after the
  // object, the packs member given twice, and a number as ruleset.
  for (auto stored : {"not json", R"({"packs":{"p":{"on":true}}})", R"({"packs":[]})", R"({"packs":{}} x)",
                      R"({"packs":{},"packs":{}})", R"({"ruleset":5,"packs":{}})"}) {
    // Written with plain SQL, because set_world_content can only store text it has built itself.
    ok(execute(db, "UPDATE worlds SET content = ?1 WHERE id = 'w1'", stored));
    auto world = ok(world_by_id(db, "w1"));
    // The world itself must still be found; only its content is given up.
    ASSERT_TRUE(world) << stored;
    EXPECT_FALSE(world->content) << stored;
  }
  // Null ruleset and the array form of a choice are read.
  ok(execute(db, "UPDATE worlds SET content = ?1 WHERE id = 'w1'", R"({"ruleset":null,"packs":{"p":[true,true,false]}})"));
  auto world = ok(world_by_id(db, "w1"));
  ASSERT_TRUE(world->content);
  EXPECT_FALSE(world->content->ruleset);
  EXPECT_TRUE(world->content->packs.at("p").browse);
  // A pack id given twice keeps its last choice; a missing packs member reads as none.
  auto twice = read_world_content(R"({"packs":{"p":[true,true,true],"p":[false,false,false]}})");
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_FALSE(twice->packs.at("p").on);
  EXPECT_TRUE(read_world_content(R"({"other":1})")->packs.empty());
}

TEST_F(ServerDbTest, WorldListPutsUnarchivedFirstThenLatestPlayed) {
  add_world("old-played", 100, 150);
  add_world("new-unplayed", 200);
  add_world("archived-recent", 900, 1000, true);
  add_world("recent", 50, 300);
  std::vector<std::string> ids;
  for (const auto& world : ok(list_worlds(db))) ids.push_back(world.id);
  // The sort values are 300, 200 and 150 for the unarchived worlds. The archived one has 1000, the
  // highest, and still comes last because archived is compared first.
  EXPECT_EQ(ids, (std::vector<std::string>{"recent", "new-unplayed", "old-played", "archived-recent"}));
}

TEST_F(ServerDbTest, WorldUpdatesRunOnlyGivenValuesAndStopAtTheFirstFailure) {
  add_world("w1");
  // With nothing given no statement runs, and that counts as success.
  ok(update_world_row(db, "w1", {}, {}, {}));
  ok(update_world_row(db, "w1", std::string("New"), true, std::string("dnd5e")));
  auto world = ok(world_by_id(db, "w1"));
  EXPECT_EQ(world->title, "New");
  EXPECT_TRUE(world->archived);
  EXPECT_EQ(world->system, "dnd5e");

  // The trigger fires only for updates that set title, so the system update before it passes.
  // ABORT undoes just the failing statement.
  ok(execute_batch(db, "CREATE TRIGGER no_titles BEFORE UPDATE OF title ON worlds BEGIN SELECT RAISE(ABORT, 'no'); END"));
  auto failed = update_world_row(db, "w1", std::string("Other"), false, std::string("generic"));
  ASSERT_FALSE(failed);
  world = ok(world_by_id(db, "w1"));
  EXPECT_EQ(world->system, "generic");  // written before the failing title
  EXPECT_EQ(world->title, "New");
  // The call asked for false, but archived comes after title, so its statement was never reached.
  EXPECT_TRUE(world->archived);

  const auto before = ok(world_by_id(db, "w1"))->last_played;
  EXPECT_FALSE(before);
  ok(touch_last_played(db, "w1"));
  // The five seconds leave room between the write and this check; value_or(0) makes a value that
  // is still missing fail the comparison.
  EXPECT_GE(ok(world_by_id(db, "w1"))->last_played.value_or(0), unix_now() - 5);
}

TEST_F(ServerDbTest, DeletingAWorldReparentsItsBranches) {
  add_user("u1", "alice");
  add_world("main");
  add_world("parent");
  ok(insert_world(
      db,
      WorldRow{.id = "b1", .title = "B1", .system = "generic", .created = 1, .archived = false, .branch_of = "main"}));
  ok(insert_world(
      db,
      WorldRow{.id = "b2", .title = "B2", .system = "generic", .created = 1, .archived = false, .branch_of = "main"}));
  ok(set_member_role(db, "main", "u1", Role::gm));
  ok(insert_snapshot(db,
                     SnapshotRow{.id = "s1", .world_id = "main", .name = "n", .reason = "r", .created = 1, .size = 1}));
  // Two branches hang on main, so the update is seen to reach more than one row, while the
  // cascades empty members and snapshots.
  ok(delete_world_row(db, "main", std::string("parent")));
  EXPECT_EQ(ok(world_by_id(db, "b1"))->branch_of, "parent");
  EXPECT_EQ(ok(world_by_id(db, "b2"))->branch_of, "parent");
  EXPECT_FALSE(ok(world_by_id(db, "main")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM members"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots"), 0);
  ok(delete_world_row(db, "parent", std::nullopt));
  // With no new parent the branch becomes a world of its own: branch_of is NULL, not the id of the
  // deleted world.
  EXPECT_FALSE(ok(world_by_id(db, "b1"))->branch_of);
  // An id that matches no row is not an error.
  ok(delete_world_row(db, "nothing", std::nullopt));
}

// ---------------------------------------------------------------------------------------
// Members and settings

TEST_F(ServerDbTest, StoredRoleTextsReadByteForByte) {
  add_world("w1");
  // Only the four exact lower-case names keep their meaning. Any other text here, even one that
  // differs only in case, reads as player: "GM" does not give gm.
  const std::vector<std::pair<std::string, Role>> cases{
      {"observer", Role::observer}, {"player", Role::player},     {"assistant_gm", Role::assistant_gm},
      {"gm", Role::gm},             {"GM", Role::player},         {"Player", Role::player},
      {"owner", Role::player},      {"Observer", Role::player}};
  int n = 0;
  for (const auto& [stored, role] : cases) {
    // Each case needs its own user, since a world and a user together can have only one
    // membership.
    auto id = fmt::format("u{}", ++n);
    add_user(id, id);
    // Inserted directly, because set_member_role takes a Role and so could not store a text such
    // as "owner".
    ok(execute(db, "INSERT INTO members (world_id, user_id, role) VALUES ('w1', ?1, ?2)", id, stored));
    EXPECT_EQ(ok(member_role(db, "w1", id)), role) << stored;
  }
  EXPECT_FALSE(ok(member_role(db, "w1", "nobody")));
}

TEST_F(ServerDbTest, MembershipsAreSetReplacedEndedAndCopied) {
  add_world("w1");
  add_world("w2");
  add_user("u1", "carol");
  add_user("u2", "Bob");
  add_user("u3", "alice");
  ok(set_member_role(db, "w1", "u1", Role::player));
  ok(set_member_role(db, "w1", "u1", Role::assistant_gm));
  ok(set_member_role(db, "w1", "u2", Role::observer));
  ok(set_member_role(db, "w1", "u3", Role::gm));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM members WHERE user_id = 'u1'"), 1);
  // The second call for u1 replaced player in the same row.
  EXPECT_EQ(text("SELECT role FROM members WHERE user_id = 'u1'"), "assistant_gm");
  auto members = ok(world_members(db, "w1"));
  ASSERT_EQ(members.size(), 3u);
  // The names come back as alice, Bob, carol although they were added in another order; sorting by
  // bytes would put Bob first.
  EXPECT_EQ(members[0].user_name, "alice");
  EXPECT_EQ(members[1].user_name, "Bob");
  EXPECT_EQ(members[2].user_name, "carol");
  EXPECT_EQ(members[2].role, Role::assistant_gm);

  ok(set_member_role(db, "w2", "u2", std::nullopt));  // not a member: nothing to end
  ok(set_member_role(db, "w2", "u3", Role::player));  // the source has u3 as gm
  ok(set_member_role(db, "w2", "u2", Role::gm));
  // Before the copy w1 holds u1 as assistant_gm and u3 as gm, while w2 holds u3 as player and u2
  // as gm. The copy adds u1, raises u3 to gm and leaves u2 alone.
  ok(set_member_role(db, "w1", "u2", std::nullopt));
  ok(copy_members(db, "w1", "w2"));
  EXPECT_EQ(ok(member_role(db, "w2", "u3")), Role::gm);
  EXPECT_EQ(ok(member_role(db, "w2", "u1")), Role::assistant_gm);
  EXPECT_EQ(ok(member_role(db, "w2", "u2")), Role::gm);  // not in the source: stays
  EXPECT_FALSE(ok(member_role(db, "w1", "u2")));
}

TEST_F(ServerDbTest, SettingsAreStoredReplacedAndRemoved) {
  EXPECT_FALSE(ok(get_setting(db, "active_world")));
  ok(set_setting(db, "active_world", std::string("w1")));
  ok(set_setting(db, "active_world", std::string("w2")));
  EXPECT_EQ(ok(get_setting(db, "active_world")), "w2");
  ok(set_setting(db, "active_world", std::nullopt));
  // Removing a key that was never stored succeeds as well.
  ok(set_setting(db, "never", std::nullopt));
  EXPECT_FALSE(ok(get_setting(db, "active_world")));
}

// ---------------------------------------------------------------------------------------
// The merge of an older single-world data folder

constexpr std::string_view legacy_fixture = R"sql(
CREATE TABLE users (id TEXT PRIMARY KEY, name TEXT NOT NULL, role TEXT, pw_hash TEXT);
CREATE TABLE invites (token TEXT PRIMARY KEY, user_id TEXT NOT NULL, created INTEGER NOT NULL);
CREATE TABLE sessions (token TEXT PRIMARY KEY, user_id TEXT NOT NULL, created INTEGER NOT NULL);
CREATE TABLE documents (id TEXT PRIMARY KEY, data TEXT);
INSERT INTO users VALUES ('U1', 'Gemma', 'gm', '$argon2id$hash');
INSERT INTO users VALUES ('U2', 'Pim', 'player', NULL);
INSERT INTO users VALUES ('U3', 'Ola', 'observer', NULL);
INSERT INTO invites VALUES ('invite-token', 'U2', 11);
INSERT INTO sessions VALUES ('session-token', 'U1', 12);
)sql";

// Prepares only the folder of the old world and opens no database, because the existence of
// server.sqlite decides whether a merge happens. `scratch` has to be declared before `data`, which
// is initialised from its path.
struct LegacyMergeTest : ::testing::Test {
  test_support::ScratchFolder scratch{"legacy"};
  fs::path data = scratch.path;
  void SetUp() override { fs::create_directories(data / "worlds" / "default"); }
};

TEST_F(LegacyMergeTest, FirstStartMergesTheOldAccountsIntoTheDefaultWorld) {
  // The old file is in place and server.sqlite is not, which are the two conditions for the merge.
  run_sqlite3(data / "worlds" / "default" / "world.sqlite", legacy_fixture);
  auto opened = open_server_database(data);
  ASSERT_TRUE(opened) << opened.error().message;
  Database db = std::move(*opened);

  auto world = ok(world_by_id(db, "default"));
  ASSERT_TRUE(world);
  EXPECT_EQ(world->title, "Default World");
  EXPECT_EQ(world->system, "generic");
  EXPECT_FALSE(world->archived);
  // The world counts as never played, since the merge statement writes NULL here.
  EXPECT_FALSE(world->last_played);
  EXPECT_GE(world->created, unix_now() - 5);
  EXPECT_EQ(ok(get_setting(db, "active_world")), "default");

  auto gemma = ok(user_by_id(db, "U1"));
  ASSERT_TRUE(gemma);
  // Being admin is derived from the old role: gm gives 1, and player, as for U2 below, gives 0.
  // The role itself lives on in the membership.
  EXPECT_TRUE(gemma->admin);
  EXPECT_EQ(gemma->pw_hash, "$argon2id$hash");
  EXPECT_FALSE(ok(user_by_id(db, "U2"))->admin);
  EXPECT_EQ(ok(member_role(db, "default", "U1")), Role::gm);
  EXPECT_EQ(ok(member_role(db, "default", "U2")), Role::player);
  EXPECT_EQ(ok(member_role(db, "default", "U3")), Role::observer);

  // Links and cookies handed out before the merge keep working, stored as digests.
  EXPECT_EQ(ok(session_user_id(db, token_digest("session-token"))), "U1");
  // The fixture holds the clear tokens. Finding them by digest shows that the SQL function and
  // token_digest agree.
  EXPECT_EQ(ok(take_invite(db, token_digest("invite-token"))), "U2");

  auto attached = query_list(db, "SELECT name FROM pragma_database_list", [](Row r) { return text_column(r, 0); });
  ASSERT_TRUE(attached);
  // The connection must not keep the old file attached after a successful merge.
  EXPECT_EQ(std::count(attached->begin(), attached->end(), "legacy"), 0);

  // The second start finds server.sqlite and merges nothing again.
  ok(set_setting(db, "active_world", std::nullopt));
  // The setting has just been removed so that a repeated merge could be noticed: it would write
  // the setting again. The connection is let go before the second start.
  db = {};
  db = std::move(open_server_database(data).value());
  EXPECT_FALSE(ok(get_setting(db, "active_world")));
  EXPECT_EQ(ok(count_users(db)), 3);
}

TEST_F(LegacyMergeTest, AFailedMemberCopyLeavesNothingBehind) {
  run_sqlite3(data / "worlds" / "default" / "world.sqlite", legacy_fixture);
  // The database is created first so that a trigger can be planted in it. The merge is then called
  // directly, since open_server_database would skip it for an existing file.
  Database db = ok(open_server_db_file(data / "server.sqlite"));
  // Memberships are the last step of the merge, so the world, users, invitations and sessions are
  // already inserted when this fails, and the rollback has all of them to undo.
  ok(execute_batch(db, "CREATE TRIGGER refuse_members BEFORE INSERT ON members "
                       "BEGIN SELECT RAISE(ABORT, 'member copy refused'); END"));
  auto merged = import_legacy_world_db(db, data / "worlds" / "default" / "world.sqlite", "default", "Default World",
                                       "generic", 1);
  ASSERT_FALSE(merged);
  // The trigger's own message arrives, so the clean-up after the failure has not replaced the
  // first error.
  EXPECT_EQ(merged.error().message, "member copy refused");
  EXPECT_FALSE(ok(world_by_id(db, "default")));
  EXPECT_EQ(ok(count_users(db)), 0);
  auto rows = query_optional(db, "SELECT COUNT(*) FROM members", [](Row r) { return integer_column(r, 0); });
  EXPECT_EQ(rows.value().value(), 0);
  // The old database was let go, so a later attach under the same name works.
  EXPECT_TRUE(execute(db, "ATTACH DATABASE ?1 AS legacy", (data / "worlds" / "default" / "world.sqlite").string()));
}

TEST_F(LegacyMergeTest, AnExistingServerDatabaseIsNeverMerged) {
  run_sqlite3(data / "worlds" / "default" / "world.sqlite", legacy_fixture);
  { Database first = ok(open_server_db_file(data / "server.sqlite")); }
  // The block above left an empty server.sqlite behind. Its existence alone prevents the merge,
  // even though it holds no users and the old file is there.
  Database db = std::move(open_server_database(data).value());
  EXPECT_FALSE(ok(world_by_id(db, "default")));
  EXPECT_EQ(ok(count_users(db)), 0);
}

}  // namespace
}  // namespace kestu::server
