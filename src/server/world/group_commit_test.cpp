// Batches applied as one group share one commit and otherwise behave exactly as the same
// batches applied one at a time: same answers, same fan-out (each seeing the world as its own
// batch left it), same world, history and rows; a refused batch rides along with nothing, and
// a failed commit fails the whole group and leaves the world as the database has it.
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/try.hpp"
#include "server/world/apply.hpp"
#include "server/world/batch_applied.hpp"
#include "server/world/test_world.hpp"
#include "server/world/token_moves.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {
namespace group_commit_test {

using namespace testing;

std::string doc_text(const Document& doc) {
  std::string text;
  write_changes(text, {UpsertChange{doc}});
  return text;
}

// Everything the running world holds that batches change, in a stable order.
std::string world_picture(const LiveWorld& world) {
  std::string out = fmt::format("seq {}\n", world.seq);
  std::map<std::string, const Document*> docs;
  for (const auto& [id, doc] : world.docs) docs.emplace(id, &doc);
  for (const auto& [id, doc] : docs) out += doc_text(*doc) + "\n";
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& [parent, ids] : world.children)
    if (!ids.empty()) children[parent].assign(ids.begin(), ids.end());
  for (const auto& [parent, ids] : children) out += fmt::format("children {}: {}\n", parent, fmt::join(ids, ","));
  out += fmt::format("settings {}\n", fmt::join(world.settings, ","));
  std::map<std::string, std::vector<std::string>> linked;
  for (const auto& [key, ids] : world.links.linked_from) {
    std::vector<std::string> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    linked.emplace(key, std::move(sorted));
  }
  for (const auto& [key, ids] : linked) out += fmt::format("linked {}: {}\n", key, fmt::join(ids, ","));
  return out;
}

std::string history_picture(const LiveWorld& world) {
  std::map<std::string, std::string> users;
  for (const auto& [user, history] : world.history) {
    std::string text;
    for (StepList list : {StepList::undo, StepList::redo}) {
      text += list == StepList::undo ? " undo:" : " redo:";
      for (const UndoEntry& step : steps_of(history, list)) {
        text += fmt::format(" [{} ops", step.ops.size());
        for (const VersionStamp& stamp : step.versions) text += fmt::format(" {}@{}", stamp.id, stamp.version.value_or(0));
        text += "]";
      }
    }
    users.emplace(user, std::move(text));
  }
  std::string out;
  for (const auto& [user, text] : users) out += user + text + "\n";
  return out;
}

std::string rows_picture(Database& db) {
  std::string out;
  auto docs = load_documents(db);
  EXPECT_TRUE(docs.has_value());
  std::map<std::string, std::string> sorted;
  for (const Document& doc : *docs) sorted.emplace(doc.id, doc_text(doc));
  for (const auto& [id, text] : sorted) out += text + "\n";
  auto ops = query_list(
      db, "SELECT seq, user_id, batch, changes FROM ops ORDER BY seq", [](Row row) -> DbResult<std::string> {
        return fmt::format("op {} {} {} {}", TRY(integer_column(row, 0)), TRY(text_column(row, 1)),
                           TRY(optional_text_column(row, 2)).value_or("-"), TRY(text_column(row, 3)));
      });
  EXPECT_TRUE(ops.has_value());
  for (const std::string& op : *ops) out += op + "\n";
  return out;
}

// What the fan-out saw of each kept batch, with the whole world as it was at that moment.
std::vector<std::string>* fan_outs = nullptr;

void record_fan_out(LiveWorld& world, const AppliedBatch& applied) {
  std::map<std::string, DocKind> kinds(applied.previous_kinds.begin(), applied.previous_kinds.end());
  std::string kinds_text;
  for (const auto& [id, kind] : kinds) kinds_text += fmt::format(" {}={}", id, static_cast<int>(kind));
  // No batch reaches the fan-out before its commit: no transaction is open by then.
  const bool committed = sqlite3_get_autocommit(raw_handle(world.db)) != 0;
  fan_outs->push_back(fmt::format("seq {} by {} batch {} touched {} kinds{}{}\n{}", applied.seq, applied.author,
                                  applied.batch.value_or("-"), fmt::join(applied.touched, ","), kinds_text,
                                  committed ? "" : " BEFORE ITS COMMIT", world_picture(world)));
}

// Records the world's fan-out while it lives.
struct FanOutRecorder {
  LiveWorld& world;
  std::vector<std::string> seen;
  explicit FanOutRecorder(LiveWorld& world) : world(world) {
    fan_outs = &seen;
    world.on_batch_applied = record_fan_out;
  }
  ~FanOutRecorder() {
    world.on_batch_applied = nullptr;
    fan_outs = nullptr;
  }
};

int count_commit(void* commits) {
  ++*static_cast<int*>(commits);
  return 0;
}

// Counts the transactions the world's connection commits.
struct CommitCounter {
  int commits = 0;
  sqlite3* handle;
  explicit CommitCounter(Database& db) : handle(raw_handle(db)) { sqlite3_commit_hook(handle, &count_commit, &commits); }
  ~CommitCounter() { sqlite3_commit_hook(handle, nullptr, nullptr); }
};

struct Submitted {
  const SessionUser* user;
  std::string batch;
  std::vector<Op> ops;
};

Document system_settings(std::string_view values_json) {
  Document d = doc("settings", DocKind::setting, fmt::format(R"({{"values":{}}})", values_json));
  d.type = "system";
  return d;
}

// A scene with the player's token and a wall, an entry tree, a second entry that links to
// the first, and the world's settings.
std::vector<Document> table_world() {
  Document token = owned(doc("token", DocKind::token, R"({"x":50,"y":10})", "scene"), player_user, AccessLevel::observer);
  Document linking = doc("linking", DocKind::entry,
                         fmt::format(R"({{"body":{{"html":"<p>@UUID[JournalEntry.{}]{{Tree}}</p>"}}}})", id16("tree")));
  return {visible_scene("scene"), token, doc("wall", DocKind::wall, R"({"c":[0,100,100,100]})", "scene"),
          doc("tree", DocKind::entry), doc("leafA", DocKind::entry, "{}", "tree"), doc("leafB", DocKind::entry, "{}", "tree"),
          linking, system_settings("{}")};
}

// Batches of two users that depend on one another: moves of one token, a pause that stops a
// later move, a cascade delete, creations under new parents, a refused edit, a move between
// parents and an edit of a linking entry.
std::vector<Submitted> table_batches() {
  Document folder = doc("folder", DocKind::entry);
  Document inFolder = doc("inFolder", DocKind::entry, R"({"name":"New"})", "folder");
  std::vector<Submitted> batches;
  batches.push_back({&player_user, "move-1", {update("token", R"({"x":60})")}});
  batches.push_back({&gm_user, "gm-move", {update("token", R"({"x":70})")}});
  batches.push_back({&player_user, "move-2", {update("token", R"({"x":80})")}});
  batches.push_back({&gm_user, "pause", {update("settings", R"({"values":{"core.paused":true}})")}});
  batches.push_back({&player_user, "move-paused", {update("token", R"({"x":90})")}});
  batches.push_back({&gm_user, "cut-tree", {remove("tree")}});
  batches.push_back({&gm_user, "new-folder", {create(folder), create(inFolder)}});
  batches.push_back({&player_user, "not-mine", {update("folder", R"({"name":"Mine"})")}});
  batches.push_back({&gm_user, "regroup", {move("linking", "folder"), update("linking", R"({"body":{"html":"<p>plain</p>"}})")}});
  batches.push_back({&gm_user, "unpause", {update("settings", R"({"values":{"core.paused":false}})")}});
  batches.push_back({&player_user, "move-3", {update("token", R"({"x":100})")}});
  batches.push_back({&gm_user, "move-inner", {move("inFolder", std::nullopt)}});
  return batches;
}

std::string answer_text(const std::expected<std::uint64_t, std::string>& answer) {
  return answer ? fmt::format("seq {}", *answer) : "refused: " + answer.error();
}

TEST(GroupCommit, AGroupIsOneCommitAndOtherwiseTheSameAsOneBatchAtATime) {
  WorldFixture serial(table_world());
  std::vector<std::string> serial_answers;
  std::vector<std::string> serial_fan_outs;
  {
    FanOutRecorder recorder(serial.world);
    for (Submitted& batch : table_batches())
      serial_answers.push_back(answer_text(apply_changes(serial.world, *batch.user, batch.batch, batch.ops, Origin::submit, false)));
    serial_fan_outs = recorder.seen;
  }
  // The table really exercises both outcomes.
  ASSERT_EQ(std::ranges::count_if(serial_answers, [](const std::string& a) { return a.starts_with("refused"); }), 2);
  EXPECT_EQ(serial_answers[4], "refused: " + std::string(game_paused_text));

  WorldFixture grouped(table_world());
  std::vector<GroupedBatch> group;
  for (Submitted& batch : table_batches()) group.push_back(GroupedBatch{batch.user, batch.batch, std::move(batch.ops)});
  std::vector<std::string> group_answers(group.size());
  FanOutRecorder recorder(grouped.world);
  CommitCounter counter(grouped.world.db);
  apply_batch_group(grouped.world, group, Origin::submit, false, [&](std::size_t index, const BatchFailure& failure) {
    group_answers[index] = "refused: " + failure.text;
    // A refusal goes out in its place: after the fan-outs of the batches before it.
    EXPECT_EQ(recorder.seen.size(), std::ranges::count_if(serial_answers.begin(), serial_answers.begin() + index,
                                                          [](const std::string& a) { return a.starts_with("seq"); }));
  });
  EXPECT_EQ(counter.commits, 1);
  std::uint64_t seq = 0;
  for (std::string& answer : group_answers)
    if (answer.empty()) answer = fmt::format("seq {}", ++seq);
  EXPECT_EQ(group_answers, serial_answers);
  ASSERT_EQ(recorder.seen.size(), serial_fan_outs.size());
  for (std::size_t i = 0; i < serial_fan_outs.size(); ++i) EXPECT_EQ(recorder.seen[i], serial_fan_outs[i]) << i;
  EXPECT_EQ(world_picture(grouped.world), world_picture(serial.world));
  EXPECT_EQ(history_picture(grouped.world), history_picture(serial.world));
  EXPECT_EQ(rows_picture(grouped.world.db), rows_picture(serial.world.db));

  EXPECT_EQ(grouped.world.history.at(gm_user.id).undo.size(), 7u);
}

// A batch refused by the rules, or by its own statements (a trigger refuses its op row after
// its documents are written), leaves no trace; the batches around it are kept.
TEST(GroupCommit, ARefusedBatchRidesAlongWithNothing) {
  struct Case {
    const char* name;
    const SessionUser* refused_user;
    std::string refusal;
  };
  const Case cases[] = {
      {"rules", &player_user, "a new entry must be owned by you alone"},
      {"statements", &gm_user, "batch not stored: refused by the test trigger"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorldFixture fx(table_world());
    ASSERT_TRUE(execute_batch(fx.world.db,
                              "CREATE TRIGGER refuse_poison BEFORE INSERT ON ops WHEN NEW.batch = 'poison' "
                              "BEGIN SELECT RAISE(ABORT, 'refused by the test trigger'); END;")
                    .has_value());
    const std::string before = world_picture(fx.world);
    Document stray = doc("stray", DocKind::entry);
    std::vector<GroupedBatch> group;
    group.push_back({&gm_user, "first", {update("token", R"({"x":61})")}});
    group.push_back({c.refused_user, "poison", {update("token", R"({"x":62})"), create(stray), update("scene", R"({"name":"Gone"})")}});
    group.push_back({&gm_user, "last", {update("token", R"({"x":63})")}});
    std::vector<std::pair<std::size_t, std::string>> refusals;
    FanOutRecorder recorder(fx.world);
    CommitCounter counter(fx.world.db);
    apply_batch_group(fx.world, group, Origin::submit, false,
                      [&](std::size_t index, const BatchFailure& failure) { refusals.emplace_back(index, failure.text); });

    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].first, 1u);
    EXPECT_NE(refusals[0].second.find(c.refusal), std::string::npos) << refusals[0].second;
    EXPECT_EQ(counter.commits, 1);
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_TRUE(recorder.seen[0].starts_with("seq 1 by " + gm_user.id + " batch first")) << recorder.seen[0];
    EXPECT_TRUE(recorder.seen[1].starts_with("seq 2 by " + gm_user.id + " batch last")) << recorder.seen[1];
    EXPECT_EQ(fx.world.seq, 2u);
    EXPECT_EQ(fx.world.docs.at(S("token")).data["x"], 63);
    EXPECT_FALSE(fx.world.docs.contains(S("stray")));
    EXPECT_FALSE(fx.world.docs.at(S("scene")).data.contains("name"));
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM documents WHERE id = '" + S("stray") + "'"), 0);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM documents WHERE id = '" + S("scene") + "' AND data LIKE '%Gone%'"), 0);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM ops WHERE batch = 'poison'"), 0);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM ops"), 2);
    EXPECT_FALSE(fx.world.history.contains(c.refused_user->id) && c.refused_user != &gm_user);
    EXPECT_EQ(fx.world.history.at(gm_user.id).undo.size(), 2u);
    EXPECT_NE(world_picture(fx.world), before);
  }
}

// A commit that fails (a deferred foreign key that a trigger breaks for one batch, checked
// only at COMMIT) fails every batch of the group: none is fanned out, the world in memory is
// the one before the group, and the next batch takes the first free sequence number.
TEST(GroupCommit, AFailedCommitFailsTheWholeGroup) {
  WorldFixture fx(table_world());
  ASSERT_TRUE(execute_batch(fx.world.db,
                            "CREATE TABLE gate_target (id INTEGER PRIMARY KEY);"
                            "CREATE TABLE gate (target INTEGER REFERENCES gate_target(id) DEFERRABLE INITIALLY DEFERRED);"
                            "CREATE TRIGGER break_commit AFTER INSERT ON ops WHEN NEW.batch = 'doomed' "
                            "BEGIN INSERT INTO gate (target) VALUES (42); END;")
                  .has_value());
  ASSERT_TRUE(apply_changes(fx.world, gm_user, "before", {update("token", R"({"x":55})")}, Origin::submit, false));
  const std::string world_before = world_picture(fx.world);
  const std::string history_before = history_picture(fx.world);
  const std::string rows_before = rows_picture(fx.world.db);

  std::vector<GroupedBatch> group;
  group.push_back({&player_user, "move", {update("token", R"({"x":65})")}});
  group.push_back({&gm_user, "refused", {remove("missing")}});
  group.push_back({&gm_user, "cut-tree", {remove("tree")}});
  group.push_back({&gm_user, "doomed", {create(doc("fresh", DocKind::entry, "{}", "linking"))}});
  group.push_back({&player_user, "after", {update("token", R"({"x":75})")}});
  std::vector<std::string> answers(group.size());
  FanOutRecorder recorder(fx.world);
  apply_batch_group(fx.world, group, Origin::submit, false,
                    [&](std::size_t index, const BatchFailure& failure) { answers[index] = failure.text; });

  const std::string commit_failed = "batch not stored: FOREIGN KEY constraint failed";
  EXPECT_EQ(answers, (std::vector<std::string>{commit_failed, id16("missing") + " not found", commit_failed,
                                               commit_failed, commit_failed}));
  EXPECT_TRUE(recorder.seen.empty());
  EXPECT_EQ(world_picture(fx.world), world_before);
  EXPECT_EQ(history_picture(fx.world), history_before);
  EXPECT_EQ(rows_picture(fx.world.db), rows_before);

  auto next = apply_changes(fx.world, player_user, "next", {update("token", R"({"x":85})")}, Origin::submit, false);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(*next, 2u);
}

}  // namespace group_commit_test
}  // namespace kestu::server
