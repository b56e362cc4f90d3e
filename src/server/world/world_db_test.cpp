/*
 * Runs the world database functions against a real SQLite file in a temporary folder, then opens a
 * live world from given documents. Each database test starts from its own freshly created file, so
 * the sequence numbers and row counts it expects hold only there. Steps inside a test build on the
 * rows left by earlier ones, so their order matters. Raw SQL is used to inspect what was stored
 * and to plant rows that the reading functions must refuse or treat as absent.
 */
#include "server/world/world_db.hpp"

#include <gtest/gtest.h>

#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;

struct DbFixture {
  TempFolder folder;
  Database db;
  // The folder is declared before the database, so it exists when the path is built and outlives
  // the connection on destruction.
  DbFixture() : db(std::move(*open_world_db(folder.path / "world.sqlite"))) {}
};

TEST(WorldDb, NewFileHasTheSchemaAndReopensUnchanged) {
  DbFixture fx;
  // The filter drops SQLite's own objects, such as the automatic indexes behind primary keys,
  // leaving seven tables and two indexes.
  auto tables = query_list(fx.db, "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' ORDER BY name",
                           [](Row row) { return text_column(row, 0); });
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(*tables, (std::vector<std::string>{"documents", "documents_parent", "entry_bodies", "entry_revisions",
                                               "entry_revisions_entry", "import_state", "migrations", "ops",
                                               "source_baselines"}));
  EXPECT_EQ(max_op_seq(fx.db), 0);
  // Despite its name the function answers whether the table is empty, so true here means no rows.
  EXPECT_EQ(count_documents(fx.db), true);
  // Preparing the same connection a second time shows that the schema step accepts tables that
  // already exist. The fixture's database is moved from and must not be used afterwards.
  auto again = init_world_db(std::move(fx.db));
  ASSERT_TRUE(again.has_value());
  auto mode = query_optional(*again, "PRAGMA journal_mode", [](Row row) { return text_column(row, 0); });
  EXPECT_EQ(**mode, "wal");
}

TEST(WorldDb, DocumentsRoundTripAndRefuseBadRows) {
  DbFixture fx;
  Document d = doc("doc", DocKind::token, R"({"z":1,"a":1.5})", "scene");
  d.type = "npc";
  d.ownership = owned_by("user", AccessLevel::limited);
  d.version = 4;
  ASSERT_TRUE(upsert_document(fx.db, d));
  EXPECT_EQ(count_documents(fx.db), false);
  d.version = 5;
  ASSERT_TRUE(upsert_document(fx.db, d));
  // The keys were given as z, a and are stored as a, z. The query has no WHERE, so it relies on
  // the second upsert having replaced the row.
  auto stored = query_optional(fx.db, "SELECT data || ' ' || ownership FROM documents", [](Row row) { return text_column(row, 0); });
  EXPECT_EQ(**stored, R"({"a":1.5,"z":1} {"default":"limited","users":{"user":"owner"}})");
  auto loaded = load_documents(fx.db);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_TRUE(same_document(loaded->front(), d));
  // Deleting an id that has no row counts as success.
  EXPECT_TRUE(delete_document_row(fx.db, "nobody"));

  // One fault per row: a capital in the kind, broken JSON, an unknown access level, text after the
  // JSON, a negative version.
  const char* bad_rows[] = {
      "INSERT INTO documents VALUES ('b', 'Scene', NULL, NULL, '{}', '{}', 1)",
      "INSERT INTO documents VALUES ('b', 'scene', NULL, NULL, '{oops', '{}', 1)",
      "INSERT INTO documents VALUES ('b', 'scene', NULL, NULL, '{}', '{\"default\":\"all\"}', 1)",
      "INSERT INTO documents VALUES ('b', 'scene', NULL, NULL, '{}', '{} x', 1)",
      "INSERT INTO documents VALUES ('b', 'scene', NULL, NULL, '{}', '{}', -1)",
  };
  for (const char* insert : bad_rows) {
    // Frees the id for the next insert. The valid document from above stays in the table, so each
    // failure shows that one bad row fails the whole load.
    ASSERT_TRUE(execute(fx.db, "DELETE FROM documents WHERE id = 'b'"));
    ASSERT_TRUE(execute(fx.db, insert));
    EXPECT_FALSE(load_documents(fx.db).has_value()) << insert;
  }
}

TEST(WorldDb, OpsByBatchPrefixMatchesThePrefixOnly) {
  DbFixture fx;
  const std::optional<std::string> batches[] = {"mcp:a", "MCP:b", "mcpx", std::nullopt, "mc_%", "mcXY", "other"};
  std::int64_t seq = 0;
  // Sequence numbers run from 1 to 7 in array order, so "mcp:a" is 1 and "other" is 7.
  for (const auto& batch : batches) ASSERT_TRUE(insert_op(fx.db, ++seq, "u", batch, "[]"));
  auto seqs = [&](std::string_view prefix, std::int64_t limit) {
    std::vector<std::int64_t> found;
    auto rows = ops_by_batch_prefix(fx.db, prefix, limit);
    for (const OpLogRow& row : *rows) found.push_back(row.seq);
    return found;
  };
  // LIKE ignores ASCII case, so "MCP:b" matches too; "mcpx" lacks the colon. Rows come newest
  // first.
  EXPECT_EQ(seqs("mcp:", 100), (std::vector<std::int64_t>{2, 1}));
  // The underscore has to be escaped: as a wildcard it would also let in rows 1, 2, 3 and 6.
  EXPECT_EQ(seqs("mc_", 100), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(seqs("mc_%", 100), (std::vector<std::int64_t>{5}));
  // An empty prefix matches any text, but row 4 has a NULL batch, which LIKE never matches.
  EXPECT_EQ(seqs("", 100), (std::vector<std::int64_t>{7, 6, 5, 3, 2, 1}));
  EXPECT_EQ(seqs("", 2), (std::vector<std::int64_t>{7, 6}));
  auto newest = ops_by_batch_prefix(fx.db, "mcp:", 1);
  ASSERT_TRUE(newest.has_value());
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ(newest->front().user_id, "u");
  EXPECT_EQ(newest->front().batch, "MCP:b");
  EXPECT_EQ(newest->front().changes, "[]");
  EXPECT_GT(newest->front().at, 0);
  // Without the C++ escapes, a\_% becomes a\\\_\%%: a backslash goes before each of the three
  // special characters, then one bare % is added as the wildcard.
  EXPECT_EQ(batch_prefix_pattern("a\\_%"), "a\\\\\\_\\%%");
  // Sequence number 1 is taken, so the insert fails and the highest number stays 7.
  EXPECT_FALSE(insert_op(fx.db, 1, "u", std::nullopt, "[]").has_value());
  EXPECT_EQ(max_op_seq(fx.db), 7);
}

TEST(WorldDb, RevisionsBodiesBaselinesAndTheClock) {
  DbFixture fx;
  auto first = insert_revision(fx.db, "e1", 100, {}, std::nullopt, "<p>1</p>");
  // A revision of another entry sits between the two of e1, so the previous revision must be
  // looked up within the entry, not by the neighbouring id.
  auto other = insert_revision(fx.db, "e2", 101, {"a"}, "n", "<p>x</p>");
  auto second = insert_revision(fx.db, "e1", 102, {"a", "b\""}, "named", "<p>2</p>");
  ASSERT_TRUE(first && other && second);
  auto revisions = list_revision_rows(fx.db, "e1");
  ASSERT_EQ(revisions->size(), 2u);
  EXPECT_TRUE((*revisions)[0].authors.empty());
  EXPECT_EQ((*revisions)[1].authors, (std::vector<std::string>{"a", "b\""}));
  EXPECT_EQ((*revisions)[1].id, *second);
  EXPECT_EQ((*revisions)[1].created, 102);
  EXPECT_EQ((*revisions)[1].name, std::optional<std::string>("named"));
  EXPECT_EQ((*revisions)[0].name, std::nullopt);
  // The id exists but belongs to e2: the call succeeds and reports false, as no row matched.
  // Clearing a name that is already absent still reports true.
  EXPECT_EQ(rename_revision(fx.db, "e1", *other, "x"), false);
  EXPECT_EQ(rename_revision(fx.db, "e1", *first, std::nullopt), true);
  auto html = revision_html(fx.db, "e1", *second);
  EXPECT_EQ((*html)->before, std::optional<std::string>("<p>1</p>"));
  EXPECT_FALSE((*revision_html(fx.db, "e1", *first))->before.has_value());
  EXPECT_FALSE(revision_html(fx.db, "e1", *other)->has_value());
  EXPECT_EQ((*latest_revision(fx.db, "e1"))->html, "<p>2</p>");
  EXPECT_EQ((*latest_revision(fx.db, "e1"))->id, *second);
  // Unreadable authors cost only the list of names; the revision itself is still returned.
  ASSERT_TRUE(execute(fx.db, "UPDATE entry_revisions SET authors = 'oops' WHERE id = ?1", *second));
  EXPECT_TRUE((*list_revision_rows(fx.db, "e1"))[1].authors.empty());

  const std::byte state1[] = {std::byte{1}}, state2[] = {std::byte{2}, std::byte{3}};
  ASSERT_TRUE(save_entry_body_row(fx.db, "e1", state1));
  ASSERT_TRUE(save_entry_body_row(fx.db, "e1", state2));
  EXPECT_EQ((*load_entry_body(fx.db, "e1"))->size(), 2u);
  EXPECT_TRUE(delete_entry_body(fx.db, "e1"));
  EXPECT_FALSE(load_entry_body(fx.db, "e1")->has_value());

  ASSERT_TRUE(insert_source_baseline_once(fx.db, "d", parse_json(R"({"v":1})")));
  // The second call succeeds but keeps the first baseline, whereas the upsert further down
  // replaces it.
  ASSERT_TRUE(insert_source_baseline_once(fx.db, "d", parse_json(R"({"v":2})")));
  EXPECT_EQ(json::write(**source_baseline(fx.db, "d")), R"({"v":1})");
  ASSERT_TRUE(upsert_source_baseline(fx.db, "d", parse_json(R"({"v":3})")));
  EXPECT_EQ(json::write(**source_baseline(fx.db, "d")), R"({"v":3})");
  // A baseline that is not JSON reads as absent, not as an error, unlike a broken document row.
  ASSERT_TRUE(execute(fx.db, "UPDATE source_baselines SET data = 'nope'"));
  EXPECT_FALSE(source_baseline(fx.db, "d")->has_value());

  EXPECT_FALSE(read_world_clock(fx.db)->has_value());
  Document clock = doc("WorldClock", DocKind::setting, R"({"time":5})");
  ASSERT_TRUE(upsert_document(fx.db, clock));
  EXPECT_EQ(**read_world_clock(fx.db), 5.0);
  // A time held as text gives no clock, the same answer as a missing document.
  clock.data = parse_json(R"({"time":"5"})");
  ASSERT_TRUE(upsert_document(fx.db, clock));
  EXPECT_FALSE(read_world_clock(fx.db)->has_value());

  ASSERT_TRUE(record_migration(fx.db, "m5a-world-time"));
  ASSERT_TRUE(record_migration(fx.db, "m5a-world-time"));
  EXPECT_EQ(migration_done(fx.db, "m5a-world-time"), true);
  EXPECT_EQ(migration_done(fx.db, "m3a-journals-to-entries"), false);
  ASSERT_TRUE(set_import_state(fx.db, "d", 2));
  ASSERT_TRUE(set_import_state(fx.db, "d", 3));
  EXPECT_EQ(load_import_state(fx.db)->at("d"), 3);

  ASSERT_TRUE(checkpoint_wal(fx.db));
  ASSERT_TRUE(vacuum_into(fx.db, fx.folder.path / "copy.sqlite"));
  // VACUUM INTO refuses a target that already holds data, so a second copy to the same path fails.
  EXPECT_FALSE(vacuum_into(fx.db, fx.folder.path / "copy.sqlite").has_value());
}

TEST(LiveWorld, OpensWithChildrenInByteOrder) {
  Document orphan = doc("orphan", DocKind::wall, "{}", "nobody");
  // Given as b, Z but expected as Z, b: by bytes, capital Z (0x5A) sorts before small b (0x62).
  WorldFixture fx({doc("b", DocKind::token, "{}", "s"), doc("Z", DocKind::token, "{}", "s"), doc("s", DocKind::scene), orphan});
  EXPECT_EQ(fx.world.seq, 0u);
  auto children = children_of(fx.world, id16("s"));
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->id, id16("Z"));
  EXPECT_EQ(children[1]->id, id16("b"));
  // The orphan is still listed under its parent's id, although no such document exists.
  EXPECT_EQ(children_of(fx.world, id16("nobody")).size(), 1u);
  EXPECT_TRUE(children_of(fx.world, id16("b")).empty());
  EXPECT_TRUE(children_of(fx.world, "missing").empty());
  EXPECT_EQ(find_doc(fx.world, id16("s"))->kind, DocKind::scene);
  EXPECT_EQ(find_doc(fx.world, "missing"), nullptr);
}

}  // namespace
}  // namespace kestu::server
