/*
 * Exercises undo and redo against worlds built in the test, each with its own document store and
 * SQLite database. A test applies batches as a GM, an assistant or a player, calls undo_redo as
 * one of them, then compares the answer text and the stored data with what is expected. Steps pile
 * up in a per-user history inside the world, so the order of the calls in a test is part of what
 * it checks. The cases cover plain replays, conflicts with other users, refused and failed
 * replays, a paused game, the length limit and nested deletes.
 */
#include "server/live/undo_redo.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/db/sqlite.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;

// The text for a missing document is not valid JSON, so a deleted document can't be mistaken for
// one with empty data, which reads "{}".
std::string data_of(const LiveWorld& world, std::string_view stem) {
  const Document* d = find_doc(world, id16(stem));
  return d ? json::write(d->data) : "(absent)";
}

// Folding success and error text into one string lets a single comparison check both, and a failed
// check prints the actual refusal.
std::string failure(const std::expected<void, std::string>& outcome) {
  return outcome ? "(done)" : outcome.error();
}

TEST(UndoRedo, EmptyListsAnswerNothingTo) {
  WorldFixture fx({doc("s", DocKind::scene)});
  // This user has no history yet: the lookup in undo_redo creates an empty one, and the empty list
  // is answered before any step is taken.
  EXPECT_EQ(failure(undo_redo(fx.world, gm_user, true)), "nothing to undo");
  ASSERT_TRUE(fx.apply(gm_user, {update("s", R"({"a":1})")}));
  // The submit emptied the redo list.
  EXPECT_EQ(failure(undo_redo(fx.world, gm_user, false)), "nothing to redo");
}

TEST(UndoRedo, UndoThenRedoRestoresTheBatchWithHigherVersions) {
  WorldFixture fx({doc("s", DocKind::scene, R"({"name":"Old"})")});
  // Two kinds of operation share one batch, so a single undo has to restore the old data of one
  // document and delete the other.
  ASSERT_TRUE(fx.apply(gm_user, {update("s", R"({"name":"New"})"), create(doc("made", DocKind::scene))}));
  ASSERT_EQ(failure(undo_redo(fx.world, gm_user, true)), "(done)");
  EXPECT_EQ(data_of(fx.world, "s"), R"({"name":"Old"})");
  EXPECT_EQ(data_of(fx.world, "made"), "(absent)");
  ASSERT_EQ(failure(undo_redo(fx.world, gm_user, false)), "(done)");
  EXPECT_EQ(data_of(fx.world, "s"), R"({"name":"New"})");
  // The redo brings the document back through a create, the one operation that undo_redo gives no
  // base version.
  EXPECT_EQ(data_of(fx.world, "made"), "{}");
  // Update, undo and redo are three writes, taking the version from 1 to 4. A replay restores data
  // but moves the version forward, which is why undo_redo fills in current versions before
  // applying.
  EXPECT_EQ(find_doc(fx.world, id16("s"))->version, 4u);
  // Both replays were stored without a batch id.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM ops WHERE batch IS NULL"), 2);
}

// One's own later batches, undos and redos are not someone else's change: every step of a
// chain on one document can be undone and redone in turn.
TEST(UndoRedo, OwnChainOnOneDocumentUndoesAndRedoesWhole) {
  WorldFixture fx({doc("s", DocKind::scene, R"({"n":0})")});
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(fx.apply(gm_user, {update("s", "{\"n\":" + std::to_string(n) + "}")}));
  // The document holds 3 here, so the undos must show 2, 1 and 0. Each undo raises the version
  // again, so the next older step passes the conflict check only if its expected version has
  // followed.
  for (int n = 2; n >= 0; --n) {
    ASSERT_EQ(failure(undo_redo(fx.world, gm_user, true)), "(done)") << n;
    EXPECT_EQ(data_of(fx.world, "s"), "{\"n\":" + std::to_string(n) + "}");
  }
  EXPECT_EQ(failure(undo_redo(fx.world, gm_user, true)), "nothing to undo");
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(failure(undo_redo(fx.world, gm_user, false)), "(done)") << n;
    EXPECT_EQ(data_of(fx.world, "s"), "{\"n\":" + std::to_string(n) + "}");
  }
  // A delete and its re-creation by the same user chain too.
  ASSERT_TRUE(fx.apply(gm_user, {remove("s")}));
  ASSERT_TRUE(fx.apply(gm_user, {create(doc("s", DocKind::scene, R"({"n":9})"))}));
  // The first undo removes the re-created document with its 9, the second reverses the delete and
  // brings back the data from before it, which is 3.
  ASSERT_EQ(failure(undo_redo(fx.world, gm_user, true)), "(done)");
  ASSERT_EQ(failure(undo_redo(fx.world, gm_user, true)), "(done)");
  EXPECT_EQ(data_of(fx.world, "s"), R"({"n":3})");
}

// A change to a step's documents from outside the user's own history makes the step fail and
// drops it; the step before it still works.
TEST(UndoRedo, ChangesFromOutsideTheOwnHistoryConflict) {
  struct Case {
    const char* name;
    std::vector<Op> own;                                     // the step under test
    std::function<bool(WorldFixture&)> meddle;               // what happens after it
  };
  const std::string conflict = "can't undo: something was changed by someone else since";
  std::vector<Case> cases;
  // The step expects the version its create left, and the update has raised it.
  cases.push_back({"another user updates what the step created", {create(doc("made", DocKind::scene))},
                   [](WorldFixture& fx) { return fx.apply(assistant_user, {update("made", R"({"x":1})")}).has_value(); }});
  // The step expects a version but finds no document, which counts as a change just like a
  // different version.
  cases.push_back({"another user deletes what the step updated", {update("s", R"({"x":1})")},
                   [](WorldFixture& fx) { return fx.apply(assistant_user, {remove("s")}).has_value(); }});
  // After a delete the step expects absence, so a document under the same id is a conflict
  // whatever its version.
  cases.push_back({"what the step deleted exists again", {remove("s")},
                   [](WorldFixture& fx) { return fx.apply(assistant_user, {create(doc("s", DocKind::scene))}).has_value(); }});
  cases.push_back({"the user's own change that records no step", {update("s", R"({"x":1})")},
                   [](WorldFixture& fx) {
                     // The conflict check compares versions, not users: a write that leaves no
                     // step in the history isn't carried into the older ones, even when the same
                     // user made it.
                     return fx.apply(gm_user, {update("s", R"({"x":2})")}, Origin::transfer, true).has_value();
                   }});
  cases.push_back({"another user's change, then the user's own", {update("s", R"({"x":1})")},
                   [](WorldFixture& fx) {
                     // The GM's last batch is undone cleanly, leaving the step under test on top.
                     // Neither that batch nor its undo may refresh the step's expected version, or
                     // the assistant's change in between would be hidden.
                     return fx.apply(assistant_user, {update("s", R"({"x":2})")}).has_value() &&
                            fx.apply(gm_user, {update("s", R"({"y":1})")}).has_value() &&
                            undo_redo(fx.world, gm_user, true).has_value();
                   }});
  // The loop variable is not const because the operations are moved out of the case.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorldFixture fx({doc("s", DocKind::scene, R"({"x":0})"), doc("t", DocKind::scene, R"({"t":0})")});
    // This older step on an unrelated document lies beneath the step under test and shows later
    // that the list is still usable.
    ASSERT_TRUE(fx.apply(gm_user, {update("t", R"({"t":1})")}));
    ASSERT_TRUE(fx.apply(gm_user, std::move(c.own)));
    ASSERT_TRUE(c.meddle(fx));
    // Taken after the outside change, since a refused undo has to leave that change in place.
    const std::string s_before = data_of(fx.world, "s");
    EXPECT_EQ(failure(undo_redo(fx.world, gm_user, true)), conflict);
    EXPECT_EQ(data_of(fx.world, "s"), s_before);
    // The refused step was taken off the list before the check and not put back, so the same call
    // now reaches the step on the other document.
    ASSERT_EQ(failure(undo_redo(fx.world, gm_user, true)), "(done)");
    EXPECT_EQ(data_of(fx.world, "t"), R"({"t":0})");
  }
}

TEST(UndoRedo, RefusedReplayIsDroppedAndAFailedWriteIsKept) {
  Document entry = doc("e", DocKind::entry, R"({"name":"Mine"})");
  entry.ownership = owned_by(player_user.id);
  WorldFixture fx({entry});
  ASSERT_TRUE(fx.apply(player_user, {update("e", R"({"name":"Renamed"})")}));
  // Two steps are needed to tell a kept step from a dropped one: with the newer one lost, the
  // later undo would give "Mine" instead of "Renamed".
  ASSERT_TRUE(fx.apply(player_user, {update("e", R"({"name":"Again"})")}));

  // The world database refuses the write: nothing changes and the step stays.
  ASSERT_TRUE(execute_batch(fx.world.db, "CREATE TEMP TRIGGER refuse_ops BEFORE INSERT ON ops "
                                         "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;"));
  EXPECT_EQ(failure(undo_redo(fx.world, player_user, true)), "batch not stored: disk trouble");
  EXPECT_EQ(data_of(fx.world, "e"), R"({"name":"Again"})");
  ASSERT_TRUE(execute_batch(fx.world.db, "DROP TRIGGER refuse_ops;"));
  ASSERT_EQ(failure(undo_redo(fx.world, player_user, true)), "(done)");
  EXPECT_EQ(data_of(fx.world, "e"), R"({"name":"Renamed"})");

  // A step the op engine refuses: the wall the GM deleted can't come back once someone else
  // removed its scene. The refusal is the answer and the step is gone.
  WorldFixture walls({doc("s", DocKind::scene), doc("wall", DocKind::wall, "{}", "s")});
  ASSERT_TRUE(walls.apply(gm_user, {remove("wall")}));
  ASSERT_TRUE(walls.apply(assistant_user, {remove("s")}));
  // The wall is still absent, as its step expects, so the conflict check passes and the refusal
  // comes from applying the batch.
  EXPECT_EQ(failure(undo_redo(walls.world, gm_user, true)), "parent " + id16("s") + " not found");
  EXPECT_TRUE(walls.world.docs.empty());
  EXPECT_EQ(failure(undo_redo(walls.world, gm_user, true)), "nothing to undo");
}

// A move that sets off a trap pauses the game. Undoing it is refused while the game stays
// paused, and the refusal changes nothing: the step is still there once the GM resumes the
// game, and then takes the token back. The trap stays sprung and the GM's choices stand; a
// door's trap, whose undo the pause does not refuse, leaves the game paused.
TEST(UndoRedo, AMoveThatPausedTheGameIsUndoneOnceItRunsAgain) {
  Document scene = doc("scene", DocKind::scene, R"({"grid":{"size":100,"distance":5}})");
  scene.ownership.default_level = AccessLevel::observer;
  Document settings = doc("settings", DocKind::setting, R"({"values":{}})");
  settings.type = "system";
  Document trap = doc("trap", DocKind::area, R"({"x":650,"y":50,"size":2.5,"hidden":true,"trap":{}})", "scene");
  Document token = owned(doc("token", DocKind::token, R"({"x":50,"y":50})", "scene"), player_user);
  WorldFixture fx({scene, settings, trap, token});
  // The path to 1250 crosses the trap at 650, so the token stops there and the same move pauses
  // the game.
  ASSERT_TRUE(fx.apply(player_user, {update("token", R"({"x":1250,"y":50})")}));
  ASSERT_EQ(data_of(fx.world, "token"), R"({"x":650.0,"y":50.0})");
  ASSERT_EQ(data_of(fx.world, "settings"), R"({"values":{"core.paused":true}})");
  const std::string sprung = data_of(fx.world, "trap");
  const std::uint64_t seq = fx.world.seq;

  // Each refusal takes the step off the list and pushes it back, so the second round checks that
  // the returned step is still complete and was not added twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(failure(undo_redo(fx.world, player_user, true)), "the GM has paused the game");
    EXPECT_EQ(fx.world.seq, seq);
    EXPECT_EQ(data_of(fx.world, "token"), R"({"x":650.0,"y":50.0})");
    EXPECT_EQ(fx.world.history.at(player_user.id).undo.size(), 1u);
  }

  // Resuming changes the settings document as another user. The undo that follows still succeeds,
  // so the pause written by the move is not among the documents its step checks.
  ASSERT_TRUE(fx.apply(gm_user, {update("settings", R"({"values":{"core.paused":false}})")}));
  ASSERT_EQ(failure(undo_redo(fx.world, player_user, true)), "(done)");
  // The numbers print without a decimal part because the undo restores the original values, while
  // the stopping point was stored as 650.0.
  EXPECT_EQ(data_of(fx.world, "token"), R"({"x":50,"y":50})");
  EXPECT_EQ(data_of(fx.world, "trap"), sprung);
  EXPECT_EQ(data_of(fx.world, "settings"), R"({"values":{"core.paused":false}})");
  EXPECT_EQ(failure(undo_redo(fx.world, player_user, true)), "nothing to undo");

  Document door = doc("door", DocKind::wall,
                      R"({"shape":{"kind":"segment","a":[0,0],"b":[200,0]},"door":"door","door_state":"closed"})", "scene");
  door.ownership.default_level = AccessLevel::observer;
  // The trap refers to the door by its full id, and the doubled braces are fmt's escape for
  // literal ones.
  Document door_trap =
      doc("doortrap", DocKind::area, fmt::format(R"({{"x":2000,"y":2000,"trap":{{"door":"{}","enter":false}}}})", id16("door")),
          "scene");
  WorldFixture doors({scene, settings, door, door_trap, token});
  ASSERT_TRUE(doors.apply(player_user, {update("door", R"({"door_state":"open"})")}));
  ASSERT_EQ(data_of(doors.world, "settings"), R"({"values":{"core.paused":true}})");
  const std::string door_sprung = data_of(doors.world, "doortrap");
  ASSERT_EQ(failure(undo_redo(doors.world, player_user, true)), "(done)");
  // Keys are written in alphabetical order, so the text differs from the one the door was created
  // with although the data is the same.
  EXPECT_EQ(data_of(doors.world, "door"), R"({"door":"door","door_state":"closed","shape":{"a":[0,0],"b":[200,0],"kind":"segment"}})");
  EXPECT_EQ(data_of(doors.world, "doortrap"), door_sprung);
  EXPECT_EQ(data_of(doors.world, "settings"), R"({"values":{"core.paused":true}})");
}

// However the user's lists changed before, the next own batch carries into every kept step
// and none of them counts it as someone else's change.
TEST(UndoRedo, KeptStepsFollowOwnBatchesAfterTheListsChange) {
  struct Case {
    const char* name;
    std::function<bool(WorldFixture&)> change_lists;
    // How many undos must succeed after the final batch, which itself counts as one.
    int kept_steps;
  };
  const Case cases[] = {
      {"a step put back after a failed write",
       [](WorldFixture& fx) {
         // The undo has to fail for this case to be set up. The steps to 1 and 2 both remain, and
         // the final batch makes three.
         return execute_batch(fx.world.db, "CREATE TEMP TRIGGER refuse_ops BEFORE INSERT ON ops "
                                           "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;")
                    .has_value() &&
                !undo_redo(fx.world, gm_user, true).has_value() &&
                execute_batch(fx.world.db, "DROP TRIGGER refuse_ops;").has_value();
       },
       3},
      {"the redo list emptied by a new batch",
       [](WorldFixture& fx) {
         // Undoing the step to 2 moves it to the redo list, which the write of 5 then empties. The
         // steps to 1, 5 and 9 are left.
         return undo_redo(fx.world, gm_user, true).has_value() &&
                fx.apply(gm_user, {update("s", R"({"n":5})")}).has_value();
       },
       3},
      {"a step undone and redone",
       [](WorldFixture& fx) {
         // The step to 2 goes to the redo list and back, so the steps to 1, 2 and 9 are left.
         return undo_redo(fx.world, gm_user, true).has_value() && undo_redo(fx.world, gm_user, false).has_value();
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorldFixture fx({doc("s", DocKind::scene, R"({"n":0})")});
    ASSERT_TRUE(fx.apply(gm_user, {update("s", R"({"n":1})")}));
    ASSERT_TRUE(fx.apply(gm_user, {update("s", R"({"n":2})")}));
    ASSERT_TRUE(c.change_lists(fx));
    ASSERT_TRUE(fx.apply(gm_user, {update("s", R"({"n":9})")}));
    // Reaching the last undo needs every older step to have followed the versions of the batches
    // and undos above it.
    for (int i = 0; i < c.kept_steps; ++i) ASSERT_EQ(failure(undo_redo(fx.world, gm_user, true)), "(done)") << i;
    EXPECT_EQ(failure(undo_redo(fx.world, gm_user, true)), "nothing to undo");
    EXPECT_EQ(data_of(fx.world, "s"), R"({"n":0})");
  }
}

TEST(UndoRedo, OnlyTheLastHundredStepsCanBeUndone) {
  WorldFixture fx({doc("s", DocKind::scene)});
  // One batch more than the history holds: the 101st pushes out the oldest step, the one that
  // would undo the write of 1.
  for (int i = 1; i <= 101; ++i) ASSERT_TRUE(fx.apply(gm_user, {update("s", "{\"n\":" + std::to_string(i) + "}")}));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(failure(undo_redo(fx.world, gm_user, true)), "(done)") << i;
  // A hundred undos lead from 101 back to 1, and the starting data is out of reach.
  EXPECT_EQ(data_of(fx.world, "s"), R"({"n":1})");
  EXPECT_EQ(failure(undo_redo(fx.world, gm_user, true)), "nothing to undo");
}

TEST(UndoRedo, DeletedEntryComesBackWithEverythingItTook) {
  WorldFixture fx({doc("folder", DocKind::entry), doc("child", DocKind::entry, R"({"c":1})", "folder"),
                   doc("grandchild", DocKind::entry, R"({"p":1})", "child")});
  ASSERT_TRUE(fx.apply(gm_user, {remove("folder")}));
  ASSERT_TRUE(fx.world.docs.empty());
  // One step holds all three documents. A create whose parent is missing is refused, so the replay
  // has to bring back the folder before the child and the child before the grandchild.
  ASSERT_EQ(failure(undo_redo(fx.world, gm_user, true)), "(done)");
  EXPECT_EQ(fx.world.docs.size(), 3u);
  EXPECT_EQ(data_of(fx.world, "grandchild"), R"({"p":1})");
  // The database must hold the same three documents as the world in memory.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM documents"), 3);
}

}  // namespace
}  // namespace kestu::server
