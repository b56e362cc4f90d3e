/*
 * Runs batches of operations against small worlds and checks that the documents in memory, the
 * rows in the database and the undo history agree afterwards. Most tests seed a fixture, apply one
 * or more batches as the game master and then compare both sides; the rest call the apply
 * functions directly to choose the batch name or to read a failure whole. Storage failures are
 * provoked in SQL, by a row that occupies a sequence number or by a trigger on the ops table. The
 * last part seeds parent loops and checks that access checks, moves and deletes still come to an
 * end.
 */
#include "server/world/apply.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "server/world/access.hpp"
#include "server/world/test_world.hpp"
#include "server/world/world_db.hpp"
#include "testing/captured_log.hpp"

namespace kestu::server {
namespace {

using namespace testing;

// The stem decides the id, so two scenes in one world need different stems.
Document scene(std::string_view stem = "scene") { return doc(stem, DocKind::scene); }

// The bad operation comes last, after two creates that would succeed by themselves, so the checks
// show that work already staged is dropped with the batch.
TEST(ApplyChanges, RefusedBatchLeavesNoTraceAndKeepsTheSequence) {
  WorldFixture fx;
  auto refused = fx.apply(gm_user, {create(scene("a")), create(scene("b")), remove("missing")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), id16("missing") + " not found");
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM ops"), 0);
  EXPECT_TRUE(fx.world.docs.empty());
  EXPECT_TRUE(fx.world.history.empty());
  EXPECT_EQ(fx.world.seq, 0u);

  // The refused batch used up no number: this one gets 1, both as the answer and in its row.
  auto kept = fx.apply(gm_user, {create(scene("a"))});
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(*kept, 1u);
  // This reads the stored sequence number itself, not a number of rows.
  EXPECT_EQ(fx.count("SELECT seq FROM ops"), 1);
}

// An edit that keeps the parent and one that changes it both leave the file's rows equal to
// the running world (the first is stored without touching the parent column).
TEST(ApplyChanges, StoredRowsFollowEditsAndMoves) {
  WorldFixture fx({doc("entry", DocKind::entry, R"({"name":"Old"})"), doc("root", DocKind::entry),
                   doc("other", DocKind::entry)});
  // The entry gets a parent first, so that the data edit after it has a parent that a careless
  // write could lose.
  ASSERT_TRUE(fx.apply(gm_user, {move("entry", "root")}).has_value());
  ASSERT_TRUE(fx.apply(gm_user, {update("entry", R"({"name":"New"})")}).has_value());
  // One batch holds both kinds of change, a move of one document and a data edit of another, so
  // the way of storing has to be chosen per document.
  ASSERT_TRUE(fx.apply(gm_user, {move("entry", "other"), update("root", R"({"name":"Root"})")}).has_value());
  ASSERT_TRUE(fx.apply(gm_user, {move("entry", std::nullopt)}).has_value());
  ASSERT_TRUE(fx.apply(gm_user, {update("entry", R"({"name":"Last"})")}).has_value());

  auto rows = load_documents(fx.world.db);
  ASSERT_TRUE(rows.has_value());
  // Equal sizes together with the lookup of each row below mean that neither side holds a document
  // the other lacks.
  ASSERT_EQ(rows->size(), fx.world.docs.size());
  for (const Document& row : *rows) {
    const Document* held = world_get(fx.world.docs, row.id);
    ASSERT_NE(held, nullptr) << row.id;
    EXPECT_EQ(row.parent, held->parent) << row.id;
    EXPECT_EQ(json::write(row.data), json::write(held->data)) << row.id;
    EXPECT_EQ(row.version, held->version) << row.id;
  }
  // The loop only shows that both sides agree; this pins what they agree on. The other two
  // documents have no parent either, so the data is what singles out the entry.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM documents WHERE parent IS NULL AND data = '{\"name\":\"Last\"}'"), 1);
}

TEST(ApplyChanges, EmptyBatchIsRefused) {
  WorldFixture fx;
  auto refused = fx.apply(gm_user, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "empty batch");
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM ops"), 0);
}

TEST(ApplyChanges, WritesOneChangePerTouchedDocumentInFirstTouchOrder) {
  WorldFixture fx({doc("entry", DocKind::entry, R"({"name":"Old"})"), doc("root", DocKind::entry)});
  // The entry is touched by the first and third operations, with a create between them, so
  // first-touch order (entry, fresh, ghost) differs from the order of last touch.
  auto kept = fx.apply(gm_user, {update("entry", R"({"name":"New"})"), create(scene("fresh")),
                                 move("entry", "root"), create(doc("ghost", DocKind::scene)), remove("ghost")});
  ASSERT_TRUE(kept.has_value()) << kept.error();

  auto changes = query_optional(fx.world.db, "SELECT changes FROM ops WHERE seq = 1",
                                [](Row row) { return text_column(row, 0); });
  // The outer value says that the query ran, the inner one that a row was found, hence the double
  // dereference below.
  ASSERT_TRUE(changes && *changes);
  // The entry's two operations give one upsert of its final state, where it was first
  // touched; the document created and removed inside the batch is reported removed, with
  // the kind setting since it never had one outside the batch.
  const std::string expected =
      R"([{"c":"upsert","doc":{"id":")" + id16("entry") + R"(","kind":"entry","parent":")" + id16("root") +
      R"(","data":{"name":"New"},"ownership":{"default":"none"},"version":3}},)" +
      R"({"c":"upsert","doc":{"id":")" + id16("fresh") +
      R"(","kind":"scene","data":{},"ownership":{"default":"none"},"version":1}},)" +
      R"({"c":"remove","id":")" + id16("ghost") + R"(","kind":"setting"}])";
  // The entry starts at version 1 and each operation adds one: 2 after the update, 3 after the
  // move. The comparison is on the text, so the order of keys counts, and a document without a
  // parent has no parent key.
  EXPECT_EQ(**changes, expected);
  EXPECT_FALSE(fx.world.docs.contains(id16("ghost")));
  // The entry, its new parent and the fresh scene; the ghost leaves no row.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM documents"), 3);
  // The index of children has to follow the move as well as the document's own parent field.
  EXPECT_EQ(fx.world.children.at(id16("root")).count(id16("entry")), 1u);
}

// The batch names only the scene; the wall goes with it because it is the scene's child.
TEST(ApplyChanges, DeletedDocumentIsRemovedEverywhere) {
  WorldFixture fx({scene("s"), doc("wall", DocKind::wall, "{}", "s")});
  ASSERT_TRUE(fx.apply(gm_user, {remove("s")}).has_value());
  EXPECT_TRUE(fx.world.docs.empty());
  // The parent's whole entry in the index must go, not just the ids in it.
  EXPECT_FALSE(fx.world.children.contains(id16("s")));
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM documents"), 0);
  auto changes = query_optional(fx.world.db, "SELECT changes FROM ops", [](Row row) { return text_column(row, 0); });
  // Removed children first: the order in which the delete took them out.
  EXPECT_EQ(**changes, R"([{"c":"remove","id":")" + id16("wall") + R"(","kind":"wall"},{"c":"remove","id":")" +
                           id16("s") + R"(","kind":"scene"}])");
}

TEST(ApplyChanges, SourceBaselineOnlyForNewDocumentsFromACompendium) {
  WorldFixture fx({doc("existing", DocKind::actor, R"({"_stats":{"compendiumSource":"pack.x"}})")});
  // The last three operations update, remove and recreate an id the world already held. Although
  // the batch creates it with a source, it is not new to the world and gets no baseline. The
  // number as a source shows that a value of the wrong type is passed over without failing the
  // batch.
  ASSERT_TRUE(fx.apply(gm_user, {create(doc("fromPack", DocKind::actor, R"({"_stats":{"compendiumSource":"pack.a"}})")),
                                 create(doc("emptySource", DocKind::actor, R"({"_stats":{"compendiumSource":""}})")),
                                 create(doc("numberSource", DocKind::actor, R"({"_stats":{"compendiumSource":5}})")),
                                 update("existing", R"({"name":"x"})"), remove("existing"),
                                 create(doc("existing", DocKind::actor, R"({"_stats":{"compendiumSource":"p"}})"))})
                  .has_value());
  auto rows = query_list(fx.world.db, "SELECT doc FROM source_baselines", [](Row row) { return text_column(row, 0); });
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, std::vector<std::string>{id16("fromPack")});
}

TEST(ApplyChanges, DatabaseFailureChangesNothingAndFreesTheSequenceNumber) {
  WorldFixture fx;
  // The row is put in behind the world's back: the world in memory still stands at 0, so its next
  // batch takes number 1 and collides with this row.
  ASSERT_TRUE(execute(fx.world.db, "INSERT INTO ops (seq, user_id, batch, changes, at) VALUES (1, 'x', NULL, '[]', 0)")
                  .has_value());
  auto refused = fx.apply(gm_user, {create(scene())});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("UNIQUE"), std::string::npos) << refused.error();
  EXPECT_TRUE(fx.world.docs.empty());
  EXPECT_EQ(fx.world.seq, 0u);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM documents"), 0);

  // With the row gone the same batch succeeds and gets 1. Had the failed attempt advanced the
  // counter, the answer would be 2.
  ASSERT_TRUE(execute(fx.world.db, "DELETE FROM ops").has_value());
  auto kept = fx.apply(gm_user, {create(scene())});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, 1u);
}

// A write the world database refuses is a storage failure with the user and the database's
// text in its cause, answered with the same text as before, and logged once for each batch it
// fails: by the op engine where the failure becomes the text its callers pass on (a group's
// members, apply_changes), otherwise by the caller that answers it.
TEST(ApplyChanges, AWriteTheDatabaseRefusesIsOneLoggedStorageFailurePerBatch) {
  using Failures = std::vector<BatchFailure>;
  // The failures a call hands back and the lines it logs are counted apart, because a single batch
  // leaves the logging to its caller while a group logs for its members.
  struct Case {
    const char* name;
    std::function<Failures(LiveWorld&)> apply;
    std::size_t failed;
    int logged;
  };
  // Builds a new list at each call, since the apply functions take the operations by value.
  auto poison = [] { return std::vector<Op>{create(scene("poisoned"))}; };
  const Case cases[] = {
      {"one batch",
       [&](LiveWorld& world) {
         // The batch name, not the document, is what sets off the trigger below.
         auto applied = apply_batch(world, gm_user, "poison", poison(), Origin::submit, false);
         return applied ? Failures{} : Failures{applied.error()};
       },
       1, 0},
      {"an import",
       [&](LiveWorld& world) {
         auto applied = apply_import_batch(world, gm_user, "poison", poison());
         return applied ? Failures{} : Failures{applied.error()};
       },
       1, 0},
      {"a group around a kept batch",
       [&](LiveWorld& world) {
         std::vector<GroupedBatch> group;
         group.push_back({&gm_user, "poison", poison()});
         // Sits between two failing batches, so the second failure can only be reported if the
         // group went on after the first.
         group.push_back({&gm_user, "kept", {create(scene("kept"))}});
         group.push_back({&gm_user, "poison", poison()});
         Failures failures;
         apply_batch_group(world, group, Origin::submit, false,
                           [&](std::size_t, const BatchFailure& failure) { failures.push_back(failure); });
         return failures;
       },
       2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorldFixture fx;
    // ABORT undoes the failing statement but leaves the transaction open, which lets a group roll
    // back to its savepoint and carry on with the next batch.
    ASSERT_TRUE(execute_batch(fx.world.db, "CREATE TRIGGER refuse_poison BEFORE INSERT ON ops WHEN NEW.batch = 'poison' "
                                           "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;"));
    // Capturing starts after the setup, so only lines written by the call under test are counted.
    test_support::CapturedLog log;
    const Failures failures = c.apply(fx.world);
    ASSERT_EQ(failures.size(), c.failed);
    for (const BatchFailure& failure : failures) {
      EXPECT_EQ(failure.text, "batch not stored: disk trouble");
      ASSERT_TRUE(failure.not_stored);
      EXPECT_EQ(failure.not_stored->kind, ErrorKind::storage);
      EXPECT_EQ(failure.not_stored->status, 500);
      // The bare database text; the "batch not stored" prefix belongs only to the failure's text.
      EXPECT_EQ(failure.not_stored->message, "disk trouble");
      // Matched up to the opening of the code, so the test does not depend on the code's value.
      EXPECT_NE(failure.not_stored->cause.find("user=Gamemaster: database failure: disk trouble (code "),
                std::string::npos)
          << failure.not_stored->cause;
    }
    EXPECT_EQ(log.count("op batch: storage failure:"), c.logged);
    // The shorter search also finds a storage failure logged under another heading; equal counts
    // rule out a second report of the same failure.
    EXPECT_EQ(log.count("storage failure"), c.logged);
    EXPECT_FALSE(fx.world.docs.contains(S("poisoned")));
  }
  // A batch whose failure is passed on as a text is logged as it becomes that text.
  WorldFixture fx;
  ASSERT_TRUE(execute_batch(fx.world.db, "CREATE TRIGGER refuse_poison BEFORE INSERT ON ops WHEN NEW.batch = 'poison' "
                                         "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;"));
  test_support::CapturedLog log;
  auto applied = apply_changes(fx.world, gm_user, "poison", poison(), Origin::submit, false);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "batch not stored: disk trouble");
  EXPECT_EQ(log.count("op batch: storage failure:"), 1);
  EXPECT_EQ(log.count("storage failure"), 1);
}

TEST(ApplyChanges, ReopenedWorldContinuesTheSequence) {
  TempFolder folder;
  {
    // The inner block destroys the first world, and the database it holds, before the file is
    // opened again. The folder is declared outside so that it outlives both worlds.
    LiveWorld world = WorldFixture::open(folder, {});
    ASSERT_TRUE(apply_changes(world, gm_user, std::nullopt, {create(scene("a"))}, Origin::submit, false));
    ASSERT_TRUE(apply_changes(world, gm_user, std::nullopt, {create(scene("b"))}, Origin::submit, false));
  }
  auto db = open_world_db(folder.path / "world.sqlite");
  ASSERT_TRUE(db.has_value());
  // The world row passed in is empty, so the sequence and documents checked below come from the
  // database.
  auto world = open_live_world(WorldRow{}, nullptr, {}, std::move(*db));
  ASSERT_TRUE(world.has_value());
  EXPECT_EQ(world->seq, 2u);
  EXPECT_EQ(world->docs.size(), 2u);
  auto next = apply_changes(*world, gm_user, std::nullopt, {remove("a")}, Origin::submit, false);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 3u);
}

// ---------------------------------------------------------------------------------------
// Undo history

TEST(UndoHistory, KeepsTheInverseWithTheVersionsAfterTheBatch) {
  WorldFixture fx({doc("entry", DocKind::entry, R"({"name":"Old","keep":1})")});
  // Changes one key, adds one and leaves one alone, so the inverse has a case of each to handle.
  ASSERT_TRUE(fx.apply(gm_user, {update("entry", R"({"name":"New","added":true})"), create(scene("made"))}));
  const UndoHistory& history = fx.world.history.at(gm_user.id);
  ASSERT_EQ(history.undo.size(), 1u);
  const UndoEntry& entry = history.undo.back();
  ASSERT_EQ(entry.ops.size(), 2u);
  // The first inverse undoes the batch's last operation.
  const auto& undo_create = std::get<DeleteOp>(entry.ops[0]);
  EXPECT_EQ(undo_create.id, id16("made"));
  // An inverse expects the version the batch left: 1 for the document just created, 2 for the
  // entry, which was at 1 before its update.
  EXPECT_EQ(undo_create.base_version, 1u);
  const auto& undo_update = std::get<UpdateOp>(entry.ops[1]);
  EXPECT_EQ(undo_update.base_version, 2u);
  // The null takes out the key the batch added, the old name is put back, and the untouched key
  // does not appear.
  EXPECT_EQ(json::write(undo_update.patch), R"({"added":null,"name":"Old"})");
  EXPECT_FALSE(undo_update.ownership.has_value());
  // The versions stand in first-touch order, entry then made, which here is the reverse of the
  // inverse operations.
  ASSERT_EQ(entry.versions.size(), 2u);
  EXPECT_EQ(entry.versions[0].id, id16("entry"));
  EXPECT_EQ(entry.versions[0].version, std::optional<std::uint64_t>(2));
  EXPECT_EQ(entry.versions[1].version, std::optional<std::uint64_t>(1));

  // Replaying the inverse restores the data exactly.
  ASSERT_TRUE(apply_changes(fx.world, gm_user, std::nullopt, entry.ops, Origin::undo, false));
  EXPECT_EQ(json::write(fx.world.docs.at(id16("entry")).data), R"({"keep":1,"name":"Old"})");
  EXPECT_FALSE(fx.world.docs.contains(id16("made")));
}

TEST(UndoHistory, DeleteInverseRecreatesParentsBeforeChildren) {
  WorldFixture fx({scene("s"), doc("wall", DocKind::wall, R"({"x":1})", "s"), doc("token", DocKind::token, "{}", "s")});
  ASSERT_TRUE(fx.apply(gm_user, {remove("s")}));
  UndoEntry entry = fx.world.history.at(gm_user.id).undo.back();
  // One operation removed three documents, and each has its own stamp, without a version because
  // the document no longer exists.
  ASSERT_EQ(entry.versions.size(), 3u);
  for (const auto& stamp : entry.versions) EXPECT_FALSE(stamp.version.has_value());
  ASSERT_TRUE(apply_changes(fx.world, gm_user, std::nullopt, entry.ops, Origin::undo, false));
  EXPECT_EQ(fx.world.docs.size(), 3u);
  // The count shows that the wall and the token are linked to the scene again, not merely present.
  EXPECT_EQ(fx.world.children.at(id16("s")).size(), 2u);
  EXPECT_EQ(json::write(fx.world.docs.at(id16("wall")).data), R"({"x":1})");
}

TEST(UndoHistory, OriginsDecideWhatIsRecorded) {
  // The two numbers are the lengths of the user's lists after the third batch.
  struct Case {
    Origin origin;
    std::size_t undo;
    std::size_t redo;
  };
  // Each case starts from one undo entry and one redo entry.
  const Case cases[] = {
      {Origin::submit, 2, 0},        {Origin::undo, 1, 2},     {Origin::redo, 2, 1},
      {Origin::body_snapshot, 1, 1}, {Origin::seen, 1, 1},     {Origin::transfer, 1, 1},
      {Origin::share_code, 1, 1},
  };
  for (const Case& c : cases) {
    WorldFixture fx;
    ASSERT_TRUE(fx.apply(gm_user, {create(scene("a"))}, Origin::submit));
    // An undo batch records its inverse for redo, which gives the one-and-one start. Applying it
    // takes nothing off the undo list, so the row for undo below still expects one entry there. A
    // submit empties the redo list; a redo adds to undo and leaves the redo list alone.
    ASSERT_TRUE(fx.apply(gm_user, {create(scene("b"))}, Origin::undo));
    ASSERT_TRUE(fx.apply(gm_user, {create(scene("c"))}, c.origin));
    const UndoHistory& history = fx.world.history.at(gm_user.id);
    EXPECT_EQ(history.undo.size(), c.undo) << static_cast<int>(c.origin);
    EXPECT_EQ(history.redo.size(), c.redo) << static_cast<int>(c.origin);
  }
}

TEST(UndoHistory, KeepsAtMostOneHundredEntries) {
  WorldFixture fx({scene("s")});
  // One batch more than the limit, with n running from 0 to 100. The scene starts at version 1, so
  // 101 updates leave it at 102.
  for (int i = 0; i < 101; ++i) {
    ASSERT_TRUE(fx.apply(gm_user, {update("s", "{\"n\":" + std::to_string(i) + "}")}));
  }
  const auto& undo = fx.world.history.at(gm_user.id).undo;
  ASSERT_EQ(undo.size(), 100u);
  // The oldest (the first batch) is gone: the oldest kept step turns n back to 0, the second
  // batch's value before it. Every kept step now expects the version the user's last batch
  // left, since the user's own later batches are no one else's change.
  EXPECT_EQ(json::write(std::get<UpdateOp>(undo.front().ops[0]).patch), R"({"n":0})");
  for (const UndoEntry& step : undo) EXPECT_EQ(step.versions[0].version, std::optional<std::uint64_t>(102));
}

// ---------------------------------------------------------------------------------------
// Damaged parent chains (an old or imported database) must not hang the world.

TEST(DamagedTree, ParentCyclesCountAsMissingParents) {
  // Each entry is the other's parent and both inherit access, so a walk up from either one returns
  // to its start.
  Document a = doc("entryA", DocKind::entry, R"({"inheritAccess":true})", "entryB");
  Document b = doc("entryB", DocKind::entry, R"({"inheritAccess":true})", "entryA");
  // Only this entry names the player; the other can give access only through the chain.
  a.ownership = owned_by(player_user.id);
  Document item_a = doc("itemA", DocKind::item, "{}", "itemB");
  Document item_b = doc("itemB", DocKind::item, "{}", "itemA");
  // The shortest loop: a document that is its own parent.
  Document self = doc("self", DocKind::page, "{}", "self");
  WorldFixture fx({a, b, item_a, item_b, self});

  // The walk from the second entry reaches the first and finds the player's ownership there before
  // the loop closes.
  EXPECT_EQ(access_level(fx.world.docs, player_user, fx.world.docs.at(id16("entryB"))), AccessLevel::owner);
  // Nobody on this loop grants the player anything, so the walk has to stop by itself and answer
  // none.
  EXPECT_EQ(access_level(fx.world.docs, player_user, fx.world.docs.at(id16("itemA"))), AccessLevel::none);
  EXPECT_EQ(access_level(fx.world.docs, player_user, fx.world.docs.at(id16("self"))), AccessLevel::none);

  // Moving under a looping chain ends the walk; deleting a loop removes each member once.
  WorldFixture gm_fx({a, b, doc("loose", DocKind::entry)});
  ASSERT_TRUE(gm_fx.apply(gm_user, {move("loose", "entryA")}));
  // The entry's children are the loose entry and the other half of the loop, whose own child is
  // the entry being deleted. Following children without remembering those already taken would come
  // round again.
  auto deleted = gm_fx.apply(gm_user, {remove("entryA")});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_TRUE(gm_fx.world.docs.empty());
}

}  // namespace
}  // namespace kestu::server
