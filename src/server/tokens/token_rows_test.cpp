/*
 * Runs the row functions against the fixture's database and reads the outcome back through the
 * list functions or raw SQL. Calls wrapped in ok are expected to succeed, so the check is on their
 * value; the bare calls inside EXPECT_FALSE check that the DbResult itself is an error. Triggers
 * that abort a chosen statement stand in for a failure part way.
 */
#include "server/tokens/token_rows.hpp"

#include <gtest/gtest.h>

#include "server/db/server_db_test_fixture.hpp"

namespace kestu::server {
namespace {

using testing::ok;

// The empty derived struct gives the tests their own suite name while db, text and scalar come
// from the fixture.
struct TokenRows : testing::ServerDbFixture {};

TEST_F(TokenRows, ArtIsAddedOnceAndUpdatedByWhatIsGiven) {
  EXPECT_TRUE(ok(insert_token_art(
      db, TokenArt{
              .hash = "h1", .ext = "webp", .name = "Orc", .kind = "image", .folder = std::string("f1"), .added = 10})));
  // Everything but the hash differs from the first insert, so the checks below can tell that name,
  // folder and added all stayed as first stored.
  EXPECT_FALSE(
      ok(insert_token_art(db, TokenArt{.hash = "h1", .ext = "png", .name = "Other", .kind = "image", .added = 20})));
  ok(insert_token_art(db, TokenArt{.hash = "h2", .ext = "png", .name = "Elf", .kind = "image", .added = 30}));
  auto art = ok(list_token_art(db));
  ASSERT_EQ(art.size(), 2u);
  // Newest first: h2 was added at 30 and h1 at 10, so h1 sits at index 1 here and again after its
  // update.
  EXPECT_EQ(art[0].hash, "h2");
  EXPECT_EQ(art[1].name, "Orc");
  EXPECT_EQ(art[1].folder, "f1");
  EXPECT_EQ(art[1].added, 10);

  // With neither a name nor a target no UPDATE runs, so even an existing row counts as unchanged.
  EXPECT_FALSE(ok(update_token_art_row(db, "h1", {}, {})));
  EXPECT_FALSE(ok(update_token_art_row(db, "missing", std::string("x"), {})));
  // FolderTarget{} is a target that is present but names no folder, so the folder is set to NULL.
  // A plain {} in its place would leave the folder as it was.
  EXPECT_TRUE(ok(update_token_art_row(db, "h1", std::string("Big Orc"), FolderTarget{})));
  art = ok(list_token_art(db));
  EXPECT_EQ(art[1].name, "Big Orc");
  EXPECT_FALSE(art[1].folder);
  EXPECT_TRUE(ok(delete_token_art_row(db, "h1")));
  EXPECT_FALSE(ok(delete_token_art_row(db, "h1")));
  EXPECT_FALSE(ok(token_art_exists(db, "h1")));
  EXPECT_TRUE(ok(token_art_exists(db, "h2")));
  EXPECT_EQ(ok(list_token_art(db)).size(), 1u);
}

// A statement that fails part way through a change of several rows takes the earlier ones
// back with it.
TEST_F(TokenRows, ChangesOfSeveralRowsLandWholeOrNotAtAll) {
  // P holds F, and F holds both the folder S and the art a1, so deleting F has to run both moves
  // before its DELETE.
  ok(insert_token_folder(db, TokenFolder{.id = "P", .name = "parent"}));
  ok(insert_token_folder(db, TokenFolder{.id = "F", .name = "folder", .parent = std::string("P")}));
  ok(insert_token_folder(db, TokenFolder{.id = "S", .name = "Sub", .parent = std::string("F")}));
  ok(insert_token_art(
      db, TokenArt{.hash = "a1", .ext = "png", .name = "in F", .kind = "2d", .folder = std::string("F"), .added = 1}));
  // The deletion fails at its last statement, after the contents have been moved.
  ok(execute_batch(db,
                   "CREATE TRIGGER no_delete BEFORE DELETE ON token_folders BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  // F exists, so this is the error raised by the trigger and not the false of a missing folder.
  EXPECT_FALSE(delete_token_folder_rows(db, "F"));
  // Had the move outlived the failed deletion, a1 and S would both read P here.
  EXPECT_EQ(text("SELECT folder FROM token_library WHERE hash = 'a1'"), "F");
  EXPECT_EQ(text("SELECT parent FROM token_folders WHERE id = 'S'"), "F");

  // The moves fail after the new names have been written.
  ok(execute_batch(
      db,
      "CREATE TRIGGER no_move BEFORE UPDATE OF parent ON token_folders BEGIN SELECT RAISE(ABORT, 'kept'); END;"
      "CREATE TRIGGER no_art_move BEFORE UPDATE OF folder ON token_library BEGIN SELECT RAISE(ABORT, 'kept'); END"));

  // UPDATE OF parent fires only for a statement that sets parent, so the rename passes and the
  // move after it aborts. The old name below shows that the rename was rolled back too.
  EXPECT_FALSE(update_token_folder_row(db, "S", std::string("Renamed"), FolderTarget{}));
  EXPECT_EQ(text("SELECT name FROM token_folders WHERE id = 'S'"), "Sub");

  EXPECT_FALSE(update_token_art_row(db, "a1", std::string("Renamed"), FolderTarget{}));
  EXPECT_EQ(text("SELECT name FROM token_library WHERE hash = 'a1'"), "in F");
}

// The folders form the chain P, F, S, SS, with art in F and in S, so direct contents can be told
// from deeper ones.
TEST_F(TokenRows, DeletingATokenFolderMovesItsContentsUpOneLevel) {
  ok(insert_token_folder(db, TokenFolder{.id = "P", .name = "parent"}));
  ok(insert_token_folder(db, TokenFolder{.id = "F", .name = "folder", .parent = std::string("P")}));
  ok(insert_token_folder(db, TokenFolder{.id = "S", .name = "Sub", .parent = std::string("F")}));
  ok(insert_token_folder(db, TokenFolder{.id = "SS", .name = "deeper", .parent = std::string("S")}));
  ok(insert_token_art(
      db,
      TokenArt{.hash = "a1", .ext = "png", .name = "in F", .kind = "image", .folder = std::string("F"), .added = 1}));
  ok(insert_token_art(
      db,
      TokenArt{.hash = "a2", .ext = "png", .name = "in S", .kind = "image", .folder = std::string("S"), .added = 2}));

  EXPECT_FALSE(ok(delete_token_folder_rows(db, "missing")));
  EXPECT_TRUE(ok(delete_token_folder_rows(db, "F")));
  EXPECT_EQ(text("SELECT folder FROM token_library WHERE hash = 'a1'"), "P");
  EXPECT_EQ(text("SELECT folder FROM token_library WHERE hash = 'a2'"), "S");
  EXPECT_EQ(text("SELECT parent FROM token_folders WHERE id = 'S'"), "P");
  EXPECT_EQ(text("SELECT parent FROM token_folders WHERE id = 'SS'"), "S");

  // P now holds a1 and S, both moved there when F was deleted.
  EXPECT_TRUE(ok(delete_token_folder_rows(db, "P")));  // a top-level folder: contents go to the top
  EXPECT_EQ(scalar("SELECT folder IS NULL FROM token_library WHERE hash = 'a1'"), 1);
  EXPECT_EQ(scalar("SELECT parent IS NULL FROM token_folders WHERE id = 'S'"), 1);

  std::vector<std::string> names;
  for (const auto& folder : ok(list_token_folders(db))) names.push_back(folder.name);
  // Capital letters sort before small ones here, so "Sub" precedes "deeper".
  EXPECT_EQ(names, (std::vector<std::string>{"Sub", "deeper"}));
  EXPECT_TRUE(ok(update_token_folder_row(db, "SS", std::string("Deep"), FolderTarget{})));
  EXPECT_FALSE(ok(update_token_folder_row(db, "SS", {}, {})));
  // S is a real folder, but no row has the id "none", so both updates match nothing and the sum is
  // 0.
  EXPECT_FALSE(ok(update_token_folder_row(db, "none", std::string("x"), FolderTarget{std::string("S")})));
  // The first update moved SS from S to the top level, and the two that followed left it there.
  EXPECT_EQ(scalar("SELECT parent IS NULL FROM token_folders WHERE id = 'SS'"), 1);
}

}  // namespace
}  // namespace kestu::server
