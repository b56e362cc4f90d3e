// Snapshots, restores, branches and world settings over HTTP on loopback, on a real
// application state in a temporary folder with real SQLite files.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "server/db/server_db.hpp"
#include "server/startup/loopback_test_fixture.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/snapshot_rows.hpp"
#include "server/state/snapshot_store.hpp"
#include "server/state/world_thread.hpp"
#include "server/world/apply.hpp"
#include "server/world/test_world.hpp"
#include "testing/shell.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

using testing::Answer;

// The whole server's router on a loopback port; requests go over real sockets.
struct LoopbackApi : testing::LoopbackFixture {
  // SetUp fills these. Only Ada is made an administrator. Gemma is an ordinary account that
  // becomes GM of a world when a test makes the world for her or gives her the role with set_role,
  // so tests on an administrator's world have to do the latter.
  std::string gm_id, admin_id, player_id;
  std::string gm_cookie, admin_cookie, player_cookie;

  // The order matters: the "web" folder exists before the server is started on it, and each
  // account is added before a cookie is made from its id. Worlds are left to the tests, so a test
  // begins with no game in session.
  void SetUp() override {
    AccountsFixture::SetUp();
    fs::create_directories(folder / "web");
    start_serving(folder / "web", 2);
    gm_id = add_user("Gemma");
    admin_id = add_user("Ada", true);
    player_id = add_user("Pip");
    gm_cookie = cookie_of(gm_id);
    admin_cookie = cookie_of(admin_id);
    player_cookie = cookie_of(player_id);
  }

  std::string cookie_of(const std::string& user_id) { return session_cookie(user_id); }

  // Sends one request and waits for its answer. An empty cookie asks as someone who is not signed
  // in, and leaving out `body` sends the request without one.
  Answer call(std::string_view method, std::string_view path, const std::string& cookie,
              std::optional<std::string> body = std::nullopt) {
    return testing::http_request(port, method, path, cookie, body);
  }

  json::Value json_of(const Answer& answer) { return testing::parse_json(answer.body); }

  // Writes a document straight into the running world's database.
  void put_doc(const std::string& id, std::string_view data_json = "{}") {
    // The write goes to the database alone, past apply_changes, while the mutex keeps the world
    // from being exchanged underneath. Snapshots and branches see the document because they copy
    // the database; live_doc_ids reads memory and shows it only after the world has been launched
    // again.
    auto live = state->live_mutex.lock_blocking();
    ASSERT_TRUE(state->live);
    Document document = testing::doc(id, DocKind::journal, data_json);
    document.id = id;
    ASSERT_TRUE(upsert_document(state->live->db, document));
  }
  std::vector<std::string> doc_ids(const fs::path& file) {
    auto db = open_world_db(file).value();
    std::vector<std::string> ids;
    // The list is kept in a variable of its own, so that it outlives the expression that loaded it
    // while the loop walks over it. Sorting then lets callers compare with a fixed list, whatever
    // order the rows came in.
    const std::vector<Document> documents = load_documents(db).value();
    for (const Document& document : documents) ids.push_back(document.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The rows come newest first, so a test finds the latest snapshot at index 0. The lock is held
  // for the query and released on return.
  std::vector<SnapshotRow> snapshots_of(const std::string& world_id) {
    auto hold = state->db.hold();
    return list_snapshots(state->db.connection, world_id).value();
  }
  // A snapshot of the running world, as the server's own callers take them.
  SnapshotRow snapshot_now(std::string name, std::string reason) {
    // This goes past the HTTP route so that a test can choose the reason, which decides how many
    // are kept. A failure is reported and an empty row returned instead of a throw; a caller that
    // depends on the snapshot can check that the id is not empty.
    auto taken = testing::run(snapshot_running_world(*state, std::move(name), std::move(reason)));
    EXPECT_TRUE(taken) << taken.error().message;
    return taken.value_or(SnapshotRow{});
  }
  fs::path world_folder(const std::string& id) { return folder / "worlds" / id; }
};

// The limit applies to the trimmed name: three spaces count as empty and are refused, 101 letters
// are too many, and "  Camp  " is stored as "Camp". The two ways in differ: the route refuses a
// long name, while snapshot_running_world shortens it.
TEST_F(LoopbackApi, NamesAreTrimmedAndCounted) {
  const std::string world = add_world(gm_id);
  struct Case {
    // JSON text with its own quotes, pasted into the request body as it stands.
    std::string name_json;
    int status;
    std::string stored;
  };
  const std::string hundred_e(200, '\0');
  std::string hundred_accented;
  // In UTF-8 "é" takes two bytes, so this name is 200 bytes but 100 characters long. Its
  // acceptance shows that the limit counts characters; a limit on bytes would refuse it.
  for (int i = 0; i < 100; ++i) hundred_accented += "é";
  const Case cases[] = {
      {R"("  Camp  ")", 200, "Camp"},
      {R"("   ")", 400, ""},
      {R"("")", 400, ""},
      {"\"" + std::string(101, 'a') + "\"", 400, ""},
      {"\"" + hundred_accented + "\"", 200, hundred_accented},
  };
  for (const Case& test : cases) {
    Answer answer = call("POST", "/api/snapshots", gm_cookie, R"({"name":)" + test.name_json + "}");
    EXPECT_EQ(answer.status, test.status) << test.name_json << answer.body;
    if (test.status == 400) EXPECT_EQ(answer.body, R"({"error":"the name must be 1–100 characters"})");
    else EXPECT_EQ(json_of(answer)["name"].get<std::string>(), test.stored);
  }
  // A caller's longer name is cut to its first 100 characters.
  SnapshotRow cut = snapshot_now("  " + hundred_accented + "ü", "import");
  // Trimming comes before cutting. The name given has two spaces, 100 accented letters and "ü",
  // 103 characters in all; trimmed it has 101, and the cut drops just the "ü". Cutting first would
  // have kept only 98 of the letters.
  EXPECT_EQ(cut.name, hundred_accented);
}

// Follows one world through refusals, three snapshots with different clocks, the listing and the
// deletion. The three snapshots stay in place between the steps, so the counts further down depend
// on the ones taken above.
TEST_F(LoopbackApi, TakeListAndDeleteSnapshots) {
  EXPECT_EQ(call("POST", "/api/snapshots", gm_cookie, R"({"name":"x"})").body, R"({"error":"no game in session"})");
  const std::string world = add_world(gm_id);
  set_role(world, player_id, Role::player);
  EXPECT_EQ(call("POST", "/api/snapshots", player_cookie, R"({"name":"x"})").body, R"({"error":"GM only"})");
  // An assistant GM is refused as a player is, and for reading the list as well as for taking a
  // snapshot.
  set_role(world, player_id, Role::assistant_gm);
  EXPECT_EQ(call("GET", "/api/snapshots", player_cookie).status, 403);

  // No clock document: world_time null; an integer time comes back as a number.
  Answer first = call("POST", "/api/snapshots", gm_cookie, R"({"name":"No clock"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(json_of(first)["world_time"].is_null());
  // A clock document whose time is text counts like no clock at all: the snapshot is still taken,
  // with world_time null.
  put_doc("WorldClock000000", R"({"time":"noon"})");
  EXPECT_TRUE(json_of(call("POST", "/api/snapshots", gm_cookie, R"({"name":"Text clock"})"))["world_time"].is_null());
  put_doc("WorldClock000000", R"({"time":3600})");
  json::Value timed = json_of(call("POST", "/api/snapshots", gm_cookie, R"({"name":"Clock"})"));
  EXPECT_EQ(timed["world_time"].get<double>(), 3600.0);
  EXPECT_EQ(timed["reason"].get<std::string>(), "manual");
  EXPECT_EQ(timed["world_id"].get<std::string>(), world);
  const fs::path file = snapshot_path(world_folder(world), timed["id"].get<std::string>());
  // The recorded size is compared with the finished file on disk, so it has to be measured once
  // the copy is complete.
  EXPECT_EQ(timed["size"].get<std::int64_t>(), static_cast<std::int64_t>(fs::file_size(file)));
  EXPECT_EQ(doc_ids(file), std::vector<std::string>{"WorldClock000000"});

  json::Value listed = json_of(call("GET", "/api/snapshots", gm_cookie));
  EXPECT_EQ(listed["world"]["id"].get<std::string>(), world);
  EXPECT_TRUE(listed["parent"].is_null());
  EXPECT_EQ(listed["branches"].size(), 0u);
  // "No clock", "Text clock" and "Clock" make three. They may well fall within one second, so the
  // order checked next cannot rest on the creation time alone.
  ASSERT_EQ(listed["snapshots"].size(), 3u);
  // Newest first; the same second is ordered by insertion.
  EXPECT_EQ(listed["snapshots"][0]["name"].get<std::string>(), "Clock");
  EXPECT_EQ(listed["snapshots"][2]["name"].get<std::string>(), "No clock");

  // Another world's snapshot and an unknown id are not found; a file removed by hand is fine.
  const std::string other = add_world(gm_id, "Other", false);
  // The other world is made without launching it, so no snapshot of it can be taken through the
  // route. Its row is inserted by hand, with no file behind it, which is enough to test who may
  // delete it.
  SnapshotRow foreign;
  {
    auto hold = state->db.hold();
    foreign = SnapshotRow{
        .id = "ForeignSnapshot1", .world_id = other, .name = "theirs", .reason = "manual", .created = 1, .size = 0};
    ASSERT_TRUE(insert_snapshot(state->db.connection, foreign));
  }
  EXPECT_EQ(call("DELETE", "/api/snapshots/ForeignSnapshot1", gm_cookie).body, R"({"error":"no such snapshot"})");
  EXPECT_EQ(call("DELETE", "/api/snapshots/NoSuchSnapshot00", gm_cookie).status, 404);
  // Deleting has to succeed although the file has gone already; otherwise the row could never be
  // removed from the list.
  fs::remove(file);
  Answer deleted = call("DELETE", "/api/snapshots/" + timed["id"].get<std::string>(), gm_cookie);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "");
  // Three snapshots less the deleted one leave two, and the other world still has its inserted row
  // after the refused request.
  EXPECT_EQ(snapshots_of(world).size(), 2u);
  EXPECT_EQ(snapshots_of(other).size(), 1u);
}

// Thinning works per world and per reason. The other world's single "ai" snapshot must neither
// count towards this world's limit nor be removed by it, and a run of "ai" snapshots must not push
// out a manual one.
TEST_F(LoopbackApi, RetentionThinsOnlyItsOwnReasonAndWorld) {
  // This world has to run for a moment, since snapshot_now copies whichever world is running at
  // the time.
  const std::string other = add_world(gm_id, "Other");
  snapshot_now("Theirs", "ai");
  const std::string world = add_world(gm_id);  // launching it stops the other
  put_doc("Entry00000000001");
  snapshot_now("Mine", "manual");
  std::vector<SnapshotRow> ai;
  // Eleven is one more than the ten "ai" snapshots that are kept, so the last of them causes one
  // deletion. The rows are remembered so that the files of the first two can be looked up
  // afterwards.
  for (int i = 0; i < 11; ++i) ai.push_back(snapshot_now("AI " + std::to_string(i), "ai"));
  for (int i = 0; i < 6; ++i) snapshot_now("Session " + std::to_string(i), "session");
  snapshot_now("Import", "import");

  std::map<std::string, int> count;
  for (const SnapshotRow& row : snapshots_of(world)) ++count[row.reason];
  // Eleven "ai" snapshots leave ten and six "session" ones leave five, while the single import and
  // manual ones are untouched, which makes 17 rows.
  EXPECT_EQ(count, (std::map<std::string, int>{{"ai", 10}, {"import", 1}, {"manual", 1}, {"session", 5}}));
  // The oldest "ai" one went, row and file; the others stay.
  EXPECT_FALSE(fs::exists(snapshot_path(world_folder(world), ai[0].id)));
  EXPECT_TRUE(fs::exists(snapshot_path(world_folder(world), ai[1].id)));
  EXPECT_EQ(snapshots_of(other).size(), 1u);
}

// Thinning is a step after the snapshot itself. If it fails, the caller must still get the new
// snapshot, and one too many stays in the list.
TEST_F(LoopbackApi, ASnapshotStaysWhenThinningFails) {
  const std::string world = add_world(gm_id);
  for (int i = 0; i < 10; ++i) snapshot_now("AI", "ai");
  {
    // Thinning deletes rows; a trigger makes that fail.
    auto hold = state->db.hold();
    // Ten "ai" snapshots are already there, so the eleventh calls for a deletion. The trigger
    // aborts it, and the table ends with eleven rows instead of ten.
    ASSERT_TRUE(execute_batch(state->db.connection,
                              "CREATE TRIGGER keep BEFORE DELETE ON snapshots BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  }
  auto taken = testing::run(snapshot_running_world(*state, "Eleventh", "ai"));
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->name, "Eleventh");
  EXPECT_EQ(snapshots_of(world).size(), 11u);
}

// snapshot_world_db works on a world that does not run. Having nothing to copy is not an error for
// it: the call succeeds with an empty result, both when the file does not exist and when it exists
// without documents.
TEST_F(LoopbackApi, WorldDbSnapshotsNeedAFileWithDocuments) {
  const std::string world = add_world(gm_id, "Stopped", false);
  // The test holds the database lock itself for its whole length, because it hands the connection
  // straight to snapshot_world_db and list_snapshots.
  auto hold = state->db.hold();
  auto none = snapshot_world_db(state->db.connection, world_folder(world), world, "x", "import");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  {
    // Opening creates the file with no documents in it. The inner scope closes this connection
    // before the next snapshot is attempted.
    auto db = open_world_db(world_folder(world) / "world.sqlite").value();
  }
  none = snapshot_world_db(state->db.connection, world_folder(world), world, "x", "import");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  {
    auto db = open_world_db(world_folder(world) / "world.sqlite").value();
    ASSERT_TRUE(upsert_document(db, testing::doc("Entry00000000001", DocKind::journal)));
  }
  auto some = snapshot_world_db(state->db.connection, world_folder(world), world, "x", "import");
  ASSERT_TRUE(some && *some);
  // Just one row for three calls: the two that found nothing to copy recorded nothing.
  EXPECT_EQ(list_snapshots(state->db.connection, world).value().size(), 1u);
}

}  // namespace
}  // namespace kestu::server

namespace kestu::server {
namespace {

// Asks the sqlite3 command-line tool, which has to be installed, so the file is judged from
// outside the server's own process. A sound file gives "ok" and a line break, hence the "ok\n" in
// the tests.
std::string integrity_of(const fs::path& file) {
  return kestu::test_support::run_shell("sqlite3 '" + file.string() + "' 'PRAGMA integrity_check'").output;
}

// Copies the id out under the mutex, so that the caller holds no lock afterwards. An empty result
// means that no world is running.
std::optional<std::string> running_id(AppState& state) {
  auto live = state.live_mutex.lock_blocking();
  if (!state.live) return std::nullopt;
  return state.live->world.id;
}

// Reads the running world's memory, unlike doc_ids, which reads a database file. After a restore
// it therefore shows what the launch loaded. The list is also empty when no world runs, so a test
// for an empty world should check running_id too.
std::vector<std::string> live_doc_ids(AppState& state) {
  auto live = state.live_mutex.lock_blocking();
  std::vector<std::string> ids;
  if (state.live)
    for (const auto& [id, document] : state.live->docs) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A document written before the snapshot must survive the restore and one written after it must
// vanish. The vanished one has to be found again in the safety snapshot, which makes the restore
// itself reversible.
TEST_F(LoopbackApi, RestoreExchangesTheRunningDatabase) {
  const std::string world = add_world(gm_id);
  put_doc("Kept000000000001");
  json::Value start = json_of(call("POST", "/api/snapshots", gm_cookie, R"({"name":"Start"})"));
  const std::string start_id = start["id"].get<std::string>();
  put_doc("Later00000000001");

  // A file removed by hand: refused before anything happens.
  SnapshotRow gone = snapshot_now("Gone", "manual");
  // The row stays and only its file goes, which gives a different answer from an id without a row.
  fs::remove(snapshot_path(world_folder(world), gone.id));
  EXPECT_EQ(call("POST", "/api/snapshots/" + gone.id + "/restore", gm_cookie).body,
            R"({"error":"the snapshot's file is missing"})");
  EXPECT_EQ(call("POST", "/api/snapshots/NoSuchSnapshot00/restore", gm_cookie).body, R"({"error":"no such snapshot"})");
  // "Start" and "Gone" are the only rows, so neither refusal got as far as taking a safety
  // snapshot, and the world was not stopped.
  EXPECT_EQ(snapshots_of(world).size(), 2u);
  EXPECT_EQ(running_id(*state), world);

  Answer restored = call("POST", "/api/snapshots/" + start_id + "/restore", gm_cookie);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(json_of(restored)["id"].get<std::string>(), world);
  EXPECT_EQ(live_doc_ids(*state), std::vector<std::string>{"Kept000000000001"});
  {
    auto live = state->live_mutex.lock_blocking();
    ASSERT_TRUE(state->live);
    EXPECT_TRUE(state->live->session_snapshot_taken);
  }
  EXPECT_FALSE(fs::exists(world_folder(world) / "world.sqlite.incoming"));
  EXPECT_EQ(integrity_of(world_folder(world) / "world.sqlite"), "ok\n");

  std::vector<SnapshotRow> after = snapshots_of(world);
  // "Start", "Gone" and the safety snapshot. With the newest first, the safety snapshot is at
  // index 0 and "Start" at index 2.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].name, "Before restoring “Start”");
  EXPECT_EQ(after[0].reason, "restore");
  EXPECT_EQ(doc_ids(snapshot_path(world_folder(world), after[0].id)),
            (std::vector<std::string>{"Kept000000000001", "Later00000000001"}));
  EXPECT_EQ(after[2].id, start_id);  // the restored one stays and can be restored again
  EXPECT_EQ(call("POST", "/api/snapshots/" + start_id + "/restore", gm_cookie).status, 200);
}

// The safety snapshot has the reason "restore", like the ten taken here, so taking it thins away
// the oldest, which is the very one being restored. The restore must have secured the chosen data
// before that thinning deletes the file.
TEST_F(LoopbackApi, RestoringTheOldestKeptSafetySnapshotStillInstallsIt) {
  const std::string world = add_world(gm_id);
  std::vector<SnapshotRow> kept;
  for (int i = 0; i < 10; ++i) {
    // Five letters and eleven digits make a 16-character id. Snapshot number i holds entries 0 to
    // i, so "Step 0" holds just Entry00000000000, and that single id proves which snapshot was
    // installed.
    put_doc(fmt::format("Entry{:011d}", i));
    kept.push_back(snapshot_now("Step " + std::to_string(i), "restore"));
  }
  Answer restored = call("POST", "/api/snapshots/" + kept[0].id + "/restore", gm_cookie);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(live_doc_ids(*state), std::vector<std::string>{"Entry00000000000"});
  EXPECT_EQ(integrity_of(world_folder(world) / "world.sqlite"), "ok\n");
  // The safety snapshot pushed the chosen one out of the ten kept.
  std::vector<SnapshotRow> after = snapshots_of(world);
  // Ten taken by the test and one by the restore make eleven, cut back to ten; the one missing is
  // "Step 0".
  EXPECT_EQ(after.size(), 10u);
  EXPECT_EQ(after[0].name, "Before restoring “Step 0”");
  for (const SnapshotRow& row : after) EXPECT_NE(row.id, kept[0].id);
}

// What a copy of the world holds: its last batch, its entries and its counter.
struct CopiedWorld {
  std::int64_t last_seq = 0;
  std::vector<std::string> entries;
  // Stays empty when the copy has no counter document, which then differs from any number of
  // batches, zero included.
  std::optional<std::int64_t> counter;
  // Whether the copy has a stored body for the entry that was still being typed when the copy was
  // asked for.
  bool typed_text = false;
};

CopiedWorld read_copy(const fs::path& file) {
  // Opened read-only and without creating, so that reading cannot change the copy and a missing
  // file is an error instead of an empty database.
  Database db = open_database(file, OpenOptions{.create = false, .read_only = true}).value();
  CopiedWorld copy;
  copy.last_seq = max_op_seq(db).value();
  const std::vector<Document> documents = load_documents(db).value();
  for (const Document& document : documents) {
    // The prefix picks out the writer's entries alone. "Filler…" and "Counter…" documents do not
    // match, and neither does "TypingEntry00001", whose prefix differs.
    if (document.id.starts_with("Entry")) copy.entries.push_back(document.id);
    if (document.id == "Counter000000001") copy.counter = document.data["n"].get<std::int64_t>();
  }
  std::sort(copy.entries.begin(), copy.entries.end());
  copy.typed_text = load_entry_body(db, "TypingEntry00001").value().has_value();
  return copy;
}

// Number 1 gives "Entry00000000001". Thanks to the leading zeros, sorting the ids as text gives
// the order of the numbers, so a sorted list can be compared with one built by counting up.
std::string entry_id(std::int64_t n) { return fmt::format("Entry{:011d}", n); }

// A copy of the running world made by `copy` (which gives the copy's file) while batches go on
// committing, as read back, and the sequence numbers acknowledged around it.
struct CopyWhileCommitting {
  CopiedWorld copy;
  // The sequence number of the batch that created the counter. The writer is the only one
  // committing after it, so its batch n gets first_seq + n, and a sequence number can be turned
  // back into a count of batches.
  std::int64_t first_seq = 0;
  // The last number acknowledged just before the copy was asked for, the least the copy may hold;
  // the next field is the same reading once the copy has returned, the most it may hold.
  std::int64_t acknowledged_before = 0;
  std::int64_t acknowledged_after = 0;
  fs::path file;
};

// Shared by the snapshot test and the branch test, which differ only in how the copy is made:
// copy_while_committing makes it under load and expect_whole_batches judges what was read back.
struct CopyingLoopbackApi : LoopbackApi {
  std::string world;
  static constexpr const char* counter_id = "Counter000000001";

  // Fills the world, starts a writer thread, waits until batches are flowing, calls `copy` and
  // reads the resulting file once the writer has ended. `copy` runs on the test's thread and must
  // return the path of a finished file.
  CopyWhileCommitting copy_while_committing(const std::function<fs::path()>& copy) {
    world = add_world(admin_id);
    // Both accounts are needed: the branch route wants an administrator, while the batches and the
    // later restore are made as Gemma, who has to be GM here.
    set_role(world, gm_id, Role::gm);
    const SessionUser gm{gm_id, "Gemma", Role::gm};
    // Runs one batch on the world thread, as play does, and waits for its sequence number or
    // error. It is called from the test's thread first and then from the writer.
    auto apply = [&](std::vector<Op> ops) {
      return testing::run(on_world_thread(*state, [&](std::optional<LiveWorld>& live) {
        return apply_changes(*live, gm, std::nullopt, std::move(ops), Origin::submit, false);
      }));
    };
    // Enough rows that the copy takes a while; batches commit meanwhile.
    {
      auto live = state->live_mutex.lock_blocking();
      // One transaction for the 2000 rows spares a commit for each. At 4096 characters of text
      // apiece they come to about 8 MB.
      Transaction filling = begin_transaction(state->live->db).value();
      for (int i = 0; i < 2000; ++i) {
        Document filler = testing::doc("", DocKind::journal, fmt::format(R"({{"text":"{}"}})", std::string(4096, 'x')));
        filler.id = fmt::format("Filler{:010d}", i);
        EXPECT_TRUE(upsert_document(state->live->db, filler));
      }
      EXPECT_TRUE(commit(filling));
    }
    Document counter = testing::doc("", DocKind::journal, R"({"n":0})");
    counter.id = counter_id;
    CopyWhileCommitting made;
    // The counter is created through a batch, not by a direct write, so that it has a sequence
    // number to count from and is known to the running world when the updates arrive.
    made.first_seq = static_cast<std::int64_t>(apply({CreateOp{counter}}).value());

    // Batch n creates entry n and sets the counter to n, so that a torn copy shows.
    std::atomic<std::int64_t> acknowledged = made.first_seq;
    std::atomic<bool> stop = false;
    std::thread writer([&] {
      // The flag is looked at between batches, so a batch that has begun is finished and its
      // number recorded before the thread ends.
      for (std::int64_t n = 1; !stop; ++n) {
        Document entry = testing::doc("", DocKind::journal, "{}");
        entry.id = entry_id(n);
        // Both changes travel in one batch. If a copy could catch half of one, it would hold entry
        // n with the counter still at n − 1, or the reverse.
        auto applied = apply({CreateOp{entry}, UpdateOp{counter.id, 0, testing::parse_json(fmt::format(R"({{"n":{}}})", n)), std::nullopt}});
        ASSERT_TRUE(applied) << applied.error();
        acknowledged = static_cast<std::int64_t>(*applied);
      }
    });
    // At least five batches must have been acknowledged before the copy starts, so that it really
    // overlaps with writing. The time limit keeps a writer that makes no progress from hanging the
    // test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (acknowledged < made.first_seq + 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    {
      auto live = state->live_mutex.lock_blocking();
      // Marks a body as changed but not yet saved, as if someone were typing in it. Nothing here
      // saves it, so the copy holds it only if making the copy first writes out unsaved bodies.
      BodyState& typed = state->live->open_bodies["TypingEntry00001"];
      typed.unsaved_since = typed.last_change = std::chrono::steady_clock::now();
    }
    // These readings must enclose the call. Taking either on the wrong side of it would move the
    // bounds that expect_whole_batches checks.
    made.acknowledged_before = acknowledged;
    made.file = copy();
    made.acknowledged_after = acknowledged;
    // The writer uses this function's local variables by reference, so it has to be stopped and
    // joined before the function returns.
    stop = true;
    writer.join();
    made.copy = read_copy(made.file);
    return made;
  }

  // The copy holds each batch whole or not at all, exactly those committed before its read
  // began (the ops log's last one and every earlier one), and the text typed up to the moment
  // it was asked for. Gives the entries it holds.
  std::vector<std::string> expect_whole_batches(const CopyWhileCommitting& made) {
    // Suppose the counter was created at 7 and the copy's last number is 19: that makes 12
    // batches, so the copy must hold entries 1 to 12 and a counter of 12. A missing entry, one too
    // many or an older counter fails the comparison.
    EXPECT_GE(made.copy.last_seq, made.acknowledged_before);
    EXPECT_LE(made.copy.last_seq, made.acknowledged_after);
    const std::int64_t batches = made.copy.last_seq - made.first_seq;
    std::vector<std::string> expected;
    for (std::int64_t n = 1; n <= batches; ++n) expected.push_back(entry_id(n));
    EXPECT_EQ(made.copy.entries, expected);
    EXPECT_EQ(made.copy.counter, batches);
    EXPECT_TRUE(made.copy.typed_text);
    EXPECT_EQ(integrity_of(made.file), "ok\n");
    return expected;
  }
};

// The copy is read on a connection of its own while batches go on committing. A restore
// brings that world back.
TEST_F(CopyingLoopbackApi, ASnapshotTakenWhileBatchesCommitHoldsExactlyThoseBeforeItsRead) {
  std::string snapshot_id;
  CopyWhileCommitting made = copy_while_committing([&] {
    SnapshotRow taken = snapshot_now("While playing", "manual");
    // The id is carried out of the function through the captured variable, since the function can
    // return only the file's path and the restore below needs the id.
    snapshot_id = taken.id;
    return snapshot_path(world_folder(world), taken.id);
  });
  const std::vector<std::string> expected = expect_whole_batches(made);

  Answer restored = call("POST", "/api/snapshots/" + snapshot_id + "/restore", gm_cookie);
  ASSERT_EQ(restored.status, 200) << restored.body;
  std::vector<std::string> live_entries;
  for (const std::string& id : live_doc_ids(*state))
    if (id.starts_with("Entry")) live_entries.push_back(id);
  EXPECT_EQ(live_entries, expected);
  // Taken only now because live_doc_ids above, like the server during the restore, locks this
  // mutex itself.
  auto live = state->live_mutex.lock_blocking();
  ASSERT_TRUE(state->live);
  // The relaunched world continues from the copy's last sequence number; the batches that were
  // committed after the copy's read are gone from its numbering as well.
  EXPECT_EQ(static_cast<std::int64_t>(state->live->seq), made.copy.last_seq);
  EXPECT_EQ(find_doc(*state->live, counter_id)->data["n"].get<std::int64_t>(),
            made.copy.last_seq - made.first_seq);
  EXPECT_TRUE(load_entry_body(state->live->db, "TypingEntry00001").value().has_value());
}

// A branch of the running world is copied the same way: the table plays on meanwhile.
TEST_F(CopyingLoopbackApi, ABranchMadeWhileBatchesCommitHoldsExactlyThoseBeforeItsRead) {
  CopyWhileCommitting made = copy_while_committing([&] {
    Answer branched = call("POST", "/api/branches", admin_cookie, R"({"title":"While playing"})");
    EXPECT_EQ(branched.status, 200) << branched.body;
    return world_folder(json_of(branched)["id"].get<std::string>()) / "world.sqlite";
  });
  expect_whole_batches(made);
  // Making a branch does not launch it: the world that was copied is still the one in session.
  EXPECT_EQ(running_id(*state), world);
}

}  // namespace
}  // namespace kestu::server

namespace kestu::server {
namespace {

// Reads the world's row from the server's database, whether or not the world runs. An empty result
// means that there is no such world, which is how tests check a deletion.
std::optional<WorldRow> row_of(AppState& state, const std::string& id) {
  auto hold = state.db.hold();
  return world_by_id(state.db.connection, id).value();
}

// Being GM of the running world is not enough for branches: 403 for her, and 401 for someone not
// signed in.
TEST_F(LoopbackApi, BranchRoutesAreForAdministrators) {
  const std::string world = add_world(admin_id);
  set_role(world, gm_id, Role::gm);
  EXPECT_EQ(call("POST", "/api/branches", gm_cookie, R"({"title":"B"})").body, R"({"error":"server admin only"})");
  EXPECT_EQ(call("POST", "/api/branches/promote", gm_cookie).status, 403);
  EXPECT_EQ(call("DELETE", "/api/branches/" + world, gm_cookie).status, 403);
  EXPECT_EQ(call("POST", "/api/branches", "", R"({"title":"B"})").status, 401);
  // The title is missing and the sender is no administrator, yet the answer is 422 and not 403:
  // the body is checked before the administrator's right.
  EXPECT_EQ(call("POST", "/api/branches", gm_cookie, R"({"snapshot":"x"})").status, 422);
}

TEST_F(LoopbackApi, MakingBranches) {
  EXPECT_EQ(call("POST", "/api/branches", admin_cookie, R"({"title":"B"})").body, R"({"error":"no game in session"})");
  // Counts what lies in the worlds folder, so that a refused branch which left a folder behind
  // shows up even though it has no row.
  const auto worlds_folder_entries = [&] {
    return std::distance(fs::directory_iterator(folder / "worlds"), fs::directory_iterator());
  };
  const std::string world = add_world(admin_id, "Main");
  set_role(world, player_id, Role::player);
  for (const std::string& title : {std::string(R"("   ")"), "\"" + std::string(101, 'a') + "\""})
    EXPECT_EQ(call("POST", "/api/branches", admin_cookie, R"({"title":)" + title + "}").body,
              R"({"error":"the name must be 1–100 characters"})");

  put_doc("Before0000000001");
  SnapshotRow early = snapshot_now("Early", "manual");
  // Written after the "Early" snapshot, so this document tells the two kinds of branch apart: one
  // made from the running world has it, one made from the snapshot does not.
  put_doc("Typed00000000001", R"({"text":"typed a moment ago"})");

  // From another world's snapshot, an unknown one, or one whose file is gone: no folder left.
  const std::string elsewhere = add_world(admin_id, "Elsewhere", false);
  {
    auto hold = state->db.hold();
    ASSERT_TRUE(insert_snapshot(state->db.connection, SnapshotRow{.id = "ForeignSnapshot1",
                                                                  .world_id = elsewhere,
                                                                  .name = "x",
                                                                  .reason = "manual",
                                                                  .created = 1,
                                                                  .size = 0}));
  }
  SnapshotRow lost = snapshot_now("Lost", "manual");
  fs::remove(snapshot_path(world_folder(world), lost.id));
  // Counted after the other world and the lost snapshot are set up, so that any difference later
  // comes from the refused branches alone.
  const auto folders_before = worlds_folder_entries();
  for (std::string id : {"ForeignSnapshot1", "NoSuchSnapshot00"})
    EXPECT_EQ(call("POST", "/api/branches", admin_cookie, R"({"title":"B","snapshot":")" + id + "\"}").body,
              R"({"error":"no such snapshot"})");
  // A snapshot that has a row but no file is a server error here, whereas the restore route has an
  // answer of its own for it.
  EXPECT_EQ(call("POST", "/api/branches", admin_cookie, R"({"title":"B","snapshot":")" + lost.id + "\"}").status, 500);
  EXPECT_EQ(worlds_folder_entries(), folders_before);

  Answer live_copy = call("POST", "/api/branches", admin_cookie, R"({"title":"  Now  "})");
  ASSERT_EQ(live_copy.status, 200) << live_copy.body;
  json::Value now = json_of(live_copy);
  EXPECT_EQ(now["title"].get<std::string>(), "Now");
  EXPECT_EQ(now["branch_of"].get<std::string>(), world);
  // The copy starts a life of its own: it was never launched, so it has no time of last play,
  // whatever the original has.
  EXPECT_TRUE(now["last_played"].is_null());
  EXPECT_FALSE(now["archived"].get<bool>());
  EXPECT_EQ(now["system"].get<std::string>(), "generic");
  const std::string now_id = now["id"].get<std::string>();
  EXPECT_FALSE(fs::exists(unfinished_copy_mark(world_folder(now_id))));  // its row says it is finished
  EXPECT_EQ(doc_ids(world_folder(now_id) / "world.sqlite"),
            (std::vector<std::string>{"Before0000000001", "Typed00000000001"}));
  {
    auto hold = state->db.hold();
    // The memberships are copied with the world: Ada and Pip, who was given a role in the original
    // above.
    EXPECT_EQ(world_members(state->db.connection, now_id).value().size(), 2u);
  }

  json::Value from_snapshot =
      json_of(call("POST", "/api/branches", admin_cookie, R"({"title":"Then","snapshot":")" + early.id + "\"}"));
  EXPECT_EQ(doc_ids(world_folder(from_snapshot["id"].get<std::string>()) / "world.sqlite"),
            std::vector<std::string>{"Before0000000001"});
  EXPECT_EQ(running_id(*state), world);  // the game goes on

  json::Value listed = json_of(call("GET", "/api/snapshots", admin_cookie));
  // Only the two successful requests left rows; the refused ones added no branch to the list.
  EXPECT_EQ(listed["branches"].size(), 2u);
}

// Main, its branch B and B's branch C. Promoting B puts its database in Main's place under Main's
// id, keeps Main's earlier state as a snapshot, removes B and hands C over to Main.
TEST_F(LoopbackApi, PromotingABranch) {
  const std::string main_line = add_world(admin_id, "Main");
  put_doc("MainOnly00000001");
  const std::string b = json_of(call("POST", "/api/branches", admin_cookie, R"({"title":"B"})"))["id"].get<std::string>();
  // Promotion acts on the running world, which is still Main at this point, and Main has no parent
  // to replace.
  EXPECT_EQ(call("POST", "/api/branches/promote", admin_cookie).body, R"({"error":"this world isn't a branch"})");

  // B has to run from here on: the document below is written to it, C becomes a branch of it, and
  // the promotion takes the running world.
  ASSERT_EQ(call("POST", "/api/worlds/" + b + "/launch", admin_cookie).status, 200);
  put_doc("BranchOnly000001");
  const std::string c = json_of(call("POST", "/api/branches", admin_cookie, R"({"title":"C"})"))["id"].get<std::string>();
  json::Value listed = json_of(call("GET", "/api/snapshots", admin_cookie));
  EXPECT_EQ(listed["parent"]["id"].get<std::string>(), main_line);

  // An archived main line refuses, and nothing changes.
  {
    auto hold = state->db.hold();
    // Changes the archived flag alone, directly in the table; the empty arguments leave the other
    // settings as they are. The same call with false undoes it before the promotion that is meant
    // to succeed.
    ASSERT_TRUE(update_world_row(state->db.connection, main_line, std::nullopt, true, std::nullopt));
  }
  EXPECT_EQ(call("POST", "/api/branches/promote", admin_cookie).body,
            R"({"error":"the world this branched from is archived"})");
  EXPECT_EQ(running_id(*state), b);
  {
    auto hold = state->db.hold();
    ASSERT_TRUE(update_world_row(state->db.connection, main_line, std::nullopt, false, std::nullopt));
  }

  Answer promoted = call("POST", "/api/branches/promote", admin_cookie);
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  EXPECT_EQ(json_of(promoted)["id"].get<std::string>(), main_line);
  EXPECT_EQ(running_id(*state), main_line);
  // B began as a copy of Main and so brought MainOnly00000001 along; BranchOnly000001 was added to
  // it later. Both are now loaded in Main.
  EXPECT_EQ(live_doc_ids(*state), (std::vector<std::string>{"BranchOnly000001", "MainOnly00000001"}));
  EXPECT_EQ(integrity_of(world_folder(main_line) / "world.sqlite"), "ok\n");
  std::vector<SnapshotRow> safety = snapshots_of(main_line);
  ASSERT_EQ(safety.size(), 1u);
  EXPECT_EQ(safety[0].name, "Before “B” replaced it");
  EXPECT_EQ(safety[0].reason, "promote");
  EXPECT_EQ(doc_ids(snapshot_path(world_folder(main_line), safety[0].id)), std::vector<std::string>{"MainOnly00000001"});

  EXPECT_FALSE(row_of(*state, b));
  EXPECT_FALSE(fs::exists(world_folder(b)));
  EXPECT_EQ(call("DELETE", "/api/branches/" + b, admin_cookie).body, R"({"error":"no such world"})");
  EXPECT_EQ(row_of(*state, c)->branch_of, main_line);  // C of B became C of A
}

// A running branch whose parent has no row cannot be promoted, and the refusal must come before
// the branch is stopped.
TEST_F(LoopbackApi, PromotingWhenTheMainLineIsGone) {
  const std::string main_line = add_world(admin_id, "Main");
  const std::string b = json_of(call("POST", "/api/branches", admin_cookie, R"({"title":"B"})"))["id"].get<std::string>();
  ASSERT_EQ(call("POST", "/api/worlds/" + b + "/launch", admin_cookie).status, 200);
  {
    auto hold = state->db.hold();
    // Removed by SQL because the delete route accepts branches only and would refuse the main
    // line.
    ASSERT_TRUE(execute_batch(state->db.connection, "DELETE FROM worlds WHERE id = '" + main_line + "'"));
  }
  EXPECT_EQ(call("POST", "/api/branches/promote", admin_cookie).body,
            R"({"error":"the world this branched from is gone"})");
  EXPECT_EQ(running_id(*state), b);
}

// Goes through a chain of worlds: B branches from A, C and D from B, later E from A and F from C.
// Each deletion checks two things: which world runs afterwards and where the deleted world's own
// branches end up.
TEST_F(LoopbackApi, DeletingBranches) {
  const std::string a = add_world(admin_id, "A");
  EXPECT_EQ(call("DELETE", "/api/branches/" + a, admin_cookie).body, R"({"error":"only branches can be deleted"})");
  EXPECT_EQ(call("DELETE", "/api/branches/NoSuchWorld00000", admin_cookie).body, R"({"error":"no such world"})");
  const std::string b = json_of(call("POST", "/api/branches", admin_cookie, R"({"title":"B"})"))["id"].get<std::string>();
  ASSERT_EQ(call("POST", "/api/worlds/" + b + "/launch", admin_cookie).status, 200);
  const std::string c = json_of(call("POST", "/api/branches", admin_cookie, R"({"title":"C"})"))["id"].get<std::string>();
  const std::string d = json_of(call("POST", "/api/branches", admin_cookie, R"({"title":"D"})"))["id"].get<std::string>();

  // A branch that does not run: the game goes on.
  Answer quiet = call("DELETE", "/api/branches/" + d, admin_cookie);
  // The body is "null" when the deletion launched no world. When the running branch is deleted and
  // its parent takes over, the body is the parent's row instead.
  EXPECT_EQ(quiet.body, "null");
  EXPECT_EQ(running_id(*state), b);
  EXPECT_FALSE(fs::exists(world_folder(d)));

  // The running branch: it stops, its parent launches, its own branch moves up.
  Answer running = call("DELETE", "/api/branches/" + b, admin_cookie);
  ASSERT_EQ(running.status, 200) << running.body;
  EXPECT_EQ(json_of(running)["id"].get<std::string>(), a);
  EXPECT_EQ(running_id(*state), a);
  // C was made while B ran. With B gone it hangs from B's own parent, so the chain stays unbroken.
  EXPECT_EQ(row_of(*state, c)->branch_of, a);

  // Parent gone: the orphan becomes a world of its own.
  const std::string e = json_of(call("POST", "/api/branches", admin_cookie, R"({"title":"E"})"))["id"].get<std::string>();
  ASSERT_EQ(call("POST", "/api/worlds/" + c + "/launch", admin_cookie).status, 200);
  const std::string f = json_of(call("POST", "/api/branches", admin_cookie, R"({"title":"F"})"))["id"].get<std::string>();
  {
    auto hold = state->db.hold();
    // C is running and its parent A now has no row. Deleting C therefore finds no world to launch
    // in its place and no parent to pass F on to.
    ASSERT_TRUE(execute_batch(state->db.connection, "DELETE FROM worlds WHERE id = '" + a + "'"));
  }
  EXPECT_EQ(call("DELETE", "/api/branches/" + c, admin_cookie).body, "null");
  EXPECT_FALSE(running_id(*state));
  EXPECT_FALSE(row_of(*state, f)->branch_of);
  {
    auto hold = state->db.hold();
    // The stored choice of active world is cleared along with the game, so it does not go on
    // naming a deleted world.
    EXPECT_FALSE(get_setting(state->db.connection, "active_world").value());
  }
  (void)e;
}

// An archived world is not launched in place of its deleted branch. The deletion itself succeeds,
// and no game is left in session.
TEST_F(LoopbackApi, DeletingTheRunningBranchOfAnArchivedWorldLeavesNoGame) {
  const std::string a = add_world(admin_id, "A");
  const std::string b = json_of(call("POST", "/api/branches", admin_cookie, R"({"title":"B"})"))["id"].get<std::string>();
  ASSERT_EQ(call("POST", "/api/worlds/" + b + "/launch", admin_cookie).status, 200);
  // Archiving A is allowed here because B is the running world; a running world would be refused.
  ASSERT_EQ(call("PATCH", "/api/worlds/" + a, admin_cookie, R"({"archived":true})").status, 200);
  EXPECT_EQ(call("DELETE", "/api/branches/" + b, admin_cookie).body, "null");
  EXPECT_FALSE(running_id(*state));
}

TEST_F(LoopbackApi, PatchingAWorld) {
  const std::string stopped = add_world(admin_id, "Stopped", false);
  const std::string running = add_world(admin_id, "Running");
  std::string hundred_accented;
  for (int i = 0; i < 100; ++i) hundred_accented += "é";
  struct Case {
    std::string world;
    std::string body;
    int status;
    std::string error_or_title;
  };
  // The cases run in order on the same two worlds, and later ones rely on earlier ones. The empty
  // patch, for instance, expects the accented title because the last accepted change set it and
  // the refused title after it changed nothing.
  const Case cases[] = {
      {stopped, R"({"title":"  Keep  "})", 200, "Keep"},
      {stopped, R"({"title":"   "})", 400, "title must be 1–100 characters"},
      {stopped, R"({"title":""})", 400, "title must be 1–100 characters"},
      {stopped, "{\"title\":\"" + std::string(100, 'a') + "\"}", 200, std::string(100, 'a')},
      {stopped, "{\"title\":\"" + std::string(101, 'a') + "\"}", 400, "title must be 1–100 characters"},
      {stopped, "{\"title\":\"" + hundred_accented + "\"}", 200, hundred_accented},
      {stopped, "{\"title\":\"" + hundred_accented + "é\"}", 400, "title must be 1–100 characters"},
      {stopped, R"({})", 200, hundred_accented},
      {"NoSuchWorld00000", R"({})", 404, "no such world"},
      {"NoSuchWorld00000", R"({"archived":true})", 404, "no such world"},
      {"NoSuchWorld00000", R"({"system":"nope"})", 400, "that game system isn't installed"},
      {stopped, R"({"system":"nope","archived":true})", 400, "that game system isn't installed"},
      {stopped, R"({"system":"custom"})", 400, "unknown game system"},
      {running, R"({"archived":true,"title":"New"})", 409, "stop the world before archiving it"},
      {running, R"({"system":"generic"})", 409, "stop the world before changing its game system"},
      {running, R"({"archived":false})", 200, "Running"},
      {running, R"({"title":"Renamed"})", 200, "Renamed"},
  };
  for (const Case& test : cases) {
    Answer answer = call("PATCH", "/api/worlds/" + test.world, admin_cookie, test.body);
    EXPECT_EQ(answer.status, test.status) << test.body << " " << answer.body;
    json::Value value = json_of(answer);
    if (test.status == 200) EXPECT_EQ(value["title"].get<std::string>(), test.error_or_title) << test.body;
    else EXPECT_EQ(value["error"].get<std::string>(), test.error_or_title) << test.body;
  }
  // The refused patch that joined an unknown system with archived true must not have applied its
  // valid half: the world is neither archived nor moved to another system.
  EXPECT_FALSE(row_of(*state, stopped)->archived);
  EXPECT_EQ(row_of(*state, stopped)->system, "generic");
  EXPECT_FALSE(row_of(*state, running)->archived);
  {
    auto live = state->live_mutex.lock_blocking();
    // A rename has to reach the running world's copy in memory as well as the row, or the table
    // would go on showing the old title until the next launch.
    EXPECT_EQ(state->live->world.title, "Renamed");
  }
  Answer moved = call("PATCH", "/api/worlds/" + stopped, admin_cookie, R"({"system":"dnd5e","archived":true})");
  EXPECT_EQ(json_of(moved)["system"].get<std::string>(), "dnd5e");
  EXPECT_TRUE(json_of(moved)["archived"].get<bool>());

  EXPECT_EQ(call("PATCH", "/api/worlds/" + stopped, gm_cookie, R"({"title":"X"})").body,
            R"({"error":"server admin only"})");
  // A title of the wrong type gives 422 even to someone who is no administrator, while the
  // well-formed request above gives 403: the body is read first.
  EXPECT_EQ(call("PATCH", "/api/worlds/" + stopped, gm_cookie, R"({"title":5})").status, 422);
}

// One request adds, changes or removes a membership, and each success answers with the whole
// member list, the same text that the GET route gives.
TEST_F(LoopbackApi, SettingMemberRoles) {
  const std::string world = add_world(admin_id, "Keep", false);
  const std::string zed = add_user("zed");
  Answer added = call("PUT", "/api/worlds/" + world + "/members/" + zed, admin_cookie, R"({"role":"gm"})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, fmt::format(R"([{{"id":"{}","name":"Ada","role":"gm"}},{{"id":"{}","name":"zed","role":"gm"}}])",
                                    admin_id, zed));
  EXPECT_EQ(call("GET", "/api/worlds/" + world + "/members", admin_cookie).body, added.body);

  const std::string only_ada = fmt::format(R"([{{"id":"{}","name":"Ada","role":"gm"}}])", admin_id);
  // A null role removes the member. In the next request an absent role means the same, and
  // removing someone who is no longer a member is accepted and gives the same list.
  EXPECT_EQ(call("PUT", "/api/worlds/" + world + "/members/" + zed, admin_cookie, R"({"role":null})").body, only_ada);
  EXPECT_EQ(call("PUT", "/api/worlds/" + world + "/members/" + zed, admin_cookie, R"({})").body, only_ada);
  // Neither the world nor the user exists in this request, and the answer names the world: it is
  // looked up first.
  EXPECT_EQ(call("PUT", "/api/worlds/NoSuchWorld00000/members/NoSuchUser000000", admin_cookie, "{}").body,
            R"({"error":"no such world"})");
  EXPECT_EQ(call("PUT", "/api/worlds/" + world + "/members/NoSuchUser000000", admin_cookie, "{}").body,
            R"({"error":"no such user"})");
  EXPECT_EQ(call("PUT", "/api/worlds/" + world + "/members/" + zed, admin_cookie, R"({"role":"king"})").status, 422);
  EXPECT_EQ(call("PUT", "/api/worlds/" + world + "/members/" + zed, gm_cookie, R"({"role":"gm"})").status, 403);

  // The running world's own member list follows.
  ASSERT_EQ(call("POST", "/api/worlds/" + world + "/launch", admin_cookie).status, 200);
  ASSERT_EQ(call("PUT", "/api/worlds/" + world + "/members/" + zed, admin_cookie, R"({"role":"player"})").status, 200);
  auto live = state->live_mutex.lock_blocking();
  ASSERT_EQ(state->live->members.size(), 2u);
  // Index 1 is zed, after Ada, as in the lists above. The role was changed while the world ran, so
  // its list in memory must have been updated without a launch.
  EXPECT_EQ(state->live->members[1].role, Role::player);
}

}  // namespace
}  // namespace kestu::server

namespace kestu::server {
namespace {

// Writes `text` to a file of /proc/self, as a user namespace's maps are set.
bool write_proc_file(const char* path, const std::string& text) {
  // The stream buffers the text, so the kernel sees it, and may refuse it, only when the file is
  // closed. The result is therefore read after close(). It also arrives as a single write, which
  // the id maps require.
  std::ofstream file(path);
  file << text;
  file.close();
  return !file.fail();
}

// The mount namespace of this process's own, made once, while it has one thread: every thread
// it starts later shares it, and nothing mounted in it shows outside. Without the right to
// make one, a user namespace gives it. Gives why it could not.
std::optional<std::string> enter_own_mount_namespace() {
  // Remembered for the whole process: a later test in it must not repeat the steps, and by then
  // the process may have more threads. An empty result means success here, and a text is the
  // reason for failure.
  static bool entered = false;
  if (entered) return std::nullopt;
  // This folder has one entry per thread. Leaving a namespace affects only the calling thread, so
  // threads already running would still see the old mounts.
  const auto threads = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  if (threads != 1) return std::string("other threads of this process would not see it (ctest runs each test alone)");
  if (::unshare(CLONE_NEWNS) != 0) {
    // The ids are read before the new user namespace exists; inside it, until the maps are
    // written, they would read as the overflow id and the maps would be wrong.
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return fmt::format("unshare: {}", std::strerror(errno));
    // The order is required: without privileges the kernel accepts a gid_map only after setgroups
    // has been denied. With user 1000 the map reads "0 1000 1": that one user appears as 0 inside,
    // which gives the right to mount there.
    if (!write_proc_file("/proc/self/setgroups", "deny") ||
        !write_proc_file("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !write_proc_file("/proc/self/gid_map", fmt::format("0 {} 1", gid)))
      return std::string("the user namespace's maps could not be written");
  }
  // Mounts may be shared between namespaces, and a new namespace inherits that. Making the whole
  // tree private keeps the small file system from spreading to the rest of the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fmt::format("mount --make-rprivate /: {}", std::strerror(errno));
  entered = true;
  return std::nullopt;
}

// A tmpfs of `bytes` over `folder`, so that the disk fills for real.
std::optional<std::string> mount_small_filesystem(const fs::path& folder, std::size_t bytes) {
  // Entering the namespace comes first, since the mount would otherwise land in the one shared
  // with other processes. The reason for a refusal is passed on, and an empty result means that
  // the file system is in place.
  if (auto refused = enter_own_mount_namespace()) return refused;
  if (::mount("kestu-small", folder.c_str(), "tmpfs", 0, fmt::format("size={}", bytes).c_str()) != 0)
    return fmt::format("mount tmpfs: {}", std::strerror(errno));
  return std::nullopt;
}

std::uintmax_t free_bytes(const fs::path& folder) {
  struct statvfs figures {};
  if (::statvfs(folder.c_str(), &figures) != 0) return 0;
  // Counts the blocks open to ordinary users, in units of the fragment size. The cast comes before
  // the multiplication so that it is done in the wide type. If the query fails the result is 0,
  // which makes leave_free fail its check instead of filling blindly.
  return static_cast<std::uintmax_t>(figures.f_bavail) * figures.f_frsize;
}

constexpr std::size_t mebibyte = 1 << 20;

// The whole data folder on a small file system of its own, which a test fills.
struct SmallDiskLoopbackApi : LoopbackApi {
  // Tells TearDown how far SetUp came: it runs after a skipped test too, when there is neither a
  // server to stop nor a file system to unmount.
  bool mounted = false;

  void SetUp() override {
    // The mount comes before the base class's SetUp, so that everything the server creates lands
    // on the small file system; mounted later, it would hide those files. Where mounting is not
    // permitted the test is skipped, not failed.
    if (auto refused = mount_small_filesystem(folder, 48 * mebibyte)) GTEST_SKIP() << "no small file system: " << *refused;
    mounted = true;
    LoopbackApi::SetUp();
  }
  void TearDown() override {
    if (!mounted) return;
    // The server is taken down first, while its files are still there. The lazy unmount that
    // follows works even if something still has a file open.
    LoopbackApi::TearDown();
    ::umount2(folder.c_str(), MNT_DETACH);
  }

  // Leaves `room` bytes free, by growing or shrinking one filler file.
  void leave_free(std::uintmax_t room) {
    const fs::path filler = folder / "filler";
    std::error_code error;
    const std::uintmax_t held = fs::exists(filler) ? fs::file_size(filler) : 0;
    // The old filler's size counts as free, because the file is removed and written anew below.
    // One call can thus leave more room than the one before as well as less.
    const std::uintmax_t available = free_bytes(folder) + held;
    ASSERT_GT(available, room);
    fs::remove(filler);
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, 'f');
    // Only whole blocks of 64 KiB are written, so slightly more than `room` may stay free, by less
    // than one block. With 30 MiB available and 2 MiB wanted, 448 blocks fill the 28 MiB between.
    for (std::uintmax_t written = 0; written + block.size() <= available - room; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.close();
    ASSERT_FALSE(out.fail());
  }

  // A player's batch that creates an entry of `bytes`, applied as the table applies batches.
  std::expected<std::uint64_t, std::string> save_entry(const std::string& id, std::size_t bytes) {
    // The text is plain letters, which need no escaping in JSON, so the entry's size is close to
    // `bytes`. The result is the batch's sequence number, or the error text when the disk had no
    // room for it.
    Document entry = testing::doc("", DocKind::journal, fmt::format(R"({{"text":"{}"}})", std::string(bytes, 'w')));
    entry.id = id;
    const SessionUser gm{admin_id, "Ada", Role::gm};
    return testing::run(on_world_thread(*state, [&](std::optional<LiveWorld>& live) {
      return apply_changes(*live, gm, std::nullopt, {CreateOp{entry}}, Origin::submit, false);
    }));
  }

  // Files under the world's folder `snapshots`.
  std::vector<std::string> snapshot_files(const std::string& world_id) {
    std::vector<std::string> names;
    // With an error code instead of exceptions, a world that has no snapshots folder gives an
    // empty list.
    std::error_code error;
    for (fs::directory_iterator it(world_folder(world_id) / "snapshots", error), end; !error && it != end;
         it.increment(error))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> folder_names(const fs::path& parent) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A copy that finds the disk full takes back what it wrote: the answer is the failure, nothing
// is recorded, and the room is the world's again, whose players' batches go on being stored.
TEST_F(SmallDiskLoopbackApi, ACopyThatFindsTheDiskFullLeavesNothingAndTheWorldSavesOn) {
  const std::string world = add_world(admin_id, "Main");
  set_role(world, gm_id, Role::gm);
  // 32 entries of 128 KiB make 4 MiB of text. Any full copy needs at least that much, so the 2 MiB
  // left free below is enough to begin a copy but not to finish it.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(save_entry(fmt::format("Bulk{:012d}", i), 128 * 1024));
  SnapshotRow earlier = snapshot_now("Earlier", "manual");
  // snapshot_now returns an empty row on failure, and the restore case and the list of files below
  // both need a real id.
  ASSERT_FALSE(earlier.id.empty());
  const std::vector<std::string> kept_snapshots{earlier.id + ".sqlite"};
  // What a copy cut short earlier left: the first failed copy clears it as well.
  std::ofstream(world_folder(world) / "snapshots" / "CutShort00000001.sqlite-journal") << std::string(4096, 'j');

  struct Case {
    std::string what;
    // A function, so that the request is sent inside the loop, after the disk has been filled, and
    // not while the table of cases is built.
    std::function<Answer()> attempt;
    std::string error;
  };
  const std::string disk_full = R"({"error":"database or disk is full"})";
  const Case cases[] = {
      {"a snapshot", [&] { return call("POST", "/api/snapshots", gm_cookie, R"({"name":"Full"})"); }, disk_full},
      {"a branch", [&] { return call("POST", "/api/branches", admin_cookie, R"({"title":"Full"})"); }, disk_full},
      // The library's file copy tells a short copy only as an input/output error.
      {"a restore's copy", [&] { return call("POST", "/api/snapshots/" + earlier.id + "/restore", gm_cookie); },
       R"x({"error":"Input/output error (os error 5)"})x"},
  };
  // Counts on across the cases, so that the entries saved after each failure have ids not used
  // before.
  int saved = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    {
      // The world's log emptied, so that the batches below need room of their own.
      auto live = state->live_mutex.lock_blocking();
      ASSERT_TRUE(checkpoint_wal(state->live->db));
    }
    // Both listings are taken right before the attempt. A branch would leave its remains among the
    // worlds, a restore in the world's own folder, so each place is compared.
    const std::vector<std::string> worlds_before = folder_names(folder / "worlds");
    const std::vector<std::string> world_files_before = folder_names(world_folder(world));
    // Half the room the world's copy needs.
    leave_free(2 * mebibyte);
    const std::uintmax_t room = free_bytes(folder);

    Answer answer = test.attempt();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, test.error);
    // Only the earlier snapshot's file may remain: neither the new, half-written copy nor the
    // leftover journal planted above.
    EXPECT_EQ(snapshot_files(world), kept_snapshots);
    EXPECT_EQ(folder_names(folder / "worlds"), worlds_before);
    EXPECT_EQ(folder_names(world_folder(world)), world_files_before);
    // Still the one earlier snapshot: the failed restore has not left a safety snapshot in the
    // list either.
    EXPECT_EQ(snapshots_of(world).size(), 1u);
    EXPECT_EQ(running_id(*state), world);
    // The room must come back except for 256 KiB, a margin for what the server's own databases may
    // have written meanwhile. A half-written copy left behind would take far more than that.
    EXPECT_GE(free_bytes(folder) + 256 * 1024, room);
    // Four entries of 64 KiB make 256 KiB, which fits in the 2 MiB only if the failed copy has
    // given its room back.
    for (int i = 0; i < 4; ++i) {
      auto stored = save_entry(fmt::format("After{:011d}", saved++), 64 * 1024);
      EXPECT_TRUE(stored) << stored.error();
    }
  }
  json::Value listed = json_of(call("GET", "/api/snapshots", gm_cookie));
  EXPECT_EQ(listed["snapshots"].size(), 1u);
  EXPECT_EQ(listed["branches"].size(), 0u);
}

// A promotion whose copy finds the disk full leaves no incoming file; the branch plays on.
TEST_F(SmallDiskLoopbackApi, APromotionThatFindsTheDiskFullLeavesNoIncomingCopy) {
  const std::string main_line = add_world(admin_id, "Main");
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(save_entry(fmt::format("Bulk{:012d}", i), 128 * 1024));
  Answer branched = call("POST", "/api/branches", admin_cookie, R"({"title":"B"})");
  ASSERT_EQ(branched.status, 200) << branched.body;
  const std::string branch = json_of(branched)["id"].get<std::string>();
  // Promotion takes the running world, so the branch is launched first. The bulk entries were
  // saved before branching, which makes the branch as large as its parent and its copy too big for
  // the room left.
  ASSERT_TRUE(testing::run(launch_world(*state, branch)));
  {
    auto live = state->live_mutex.lock_blocking();
    ASSERT_TRUE(checkpoint_wal(state->live->db));
  }
  // The parent's folder is the one to watch, since that is where the branch's database would be
  // brought in.
  const std::vector<std::string> main_files = folder_names(world_folder(main_line));
  leave_free(2 * mebibyte);
  const std::uintmax_t room = free_bytes(folder);

  Answer promoted = call("POST", "/api/branches/promote", admin_cookie);
  EXPECT_EQ(promoted.status, 500);
  EXPECT_EQ(promoted.body, R"({"error":"database or disk is full"})");
  EXPECT_EQ(folder_names(world_folder(main_line)), main_files);
  EXPECT_EQ(running_id(*state), branch);
  EXPECT_GE(free_bytes(folder) + 256 * 1024, room);
  // The entry goes into the branch, which must still accept batches after the failed promotion.
  auto stored = save_entry("AfterPromotion01", 64 * 1024);
  EXPECT_TRUE(stored) << stored.error();
}

}  // namespace
}  // namespace kestu::server
