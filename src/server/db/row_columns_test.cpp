/*
 * Checks that one column description drives a record's whole trip through SQLite: the column list
 * and INSERT text built from it, the binding of the members, and the reading of a row back into
 * them. The sample record is described through a RowColumns specialisation, the fixture creates a
 * table for it in a scratch database, and the tests then go through the SQL helpers. The failing
 * reads need rows that no record could produce, so those are written with plain SQL.
 */
#include "server/db/row_columns.hpp"

#include <gtest/gtest.h>

#include "testing/fixtures.hpp"

namespace kestu::server {

struct Sample {
  std::string id;
  std::optional<std::string> note;
  std::int64_t count = 0;
  std::optional<std::int64_t> last;
  bool flag = false;
  std::optional<double> score;
};

// The tuple's order is the order of the column list, of the numbered parameters and of the reads,
// so a new member has to be added here before it is stored.
template <>
struct RowColumns<Sample> {
  static constexpr auto columns =
      std::make_tuple(column("id", &Sample::id), column("note", &Sample::note), column("count", &Sample::count),
                      column("last", &Sample::last), column("flag", &Sample::flag), column("score", &Sample::score));
};

namespace {

struct RowColumnsTest : ::testing::Test {
  test_support::ScratchFolder scratch{"row_columns"};
  Database db;

  void SetUp() override {
    auto opened = open_database(scratch.path / "rows.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
    // The table's own column order differs from the record's: the statements name the columns.
    ASSERT_TRUE(execute_batch(db, "CREATE TABLE samples (score REAL, flag INTEGER, last INTEGER, count INTEGER, "
                                  "note TEXT, id TEXT PRIMARY KEY)"));
  }

  DbResult<std::int64_t> insert(const Sample& sample) {
    static const std::string sql = insert_sql<Sample>("INSERT INTO samples");
    return execute_with_row(db, sql, sample);
  }

  // Sorting by id lets a test address the rows by position.
  DbResult<std::vector<Sample>> all() {
    static const std::string sql = "SELECT " + column_list<Sample>() + " FROM samples ORDER BY id";
    return query_list(db, sql, read_row<Sample>);
  }
};

TEST_F(RowColumnsTest, TheColumnListFollowsTheDescription) {
  EXPECT_EQ(column_list<Sample>(), "id, note, count, last, flag, score");
  EXPECT_EQ(insert_sql<Sample>("INSERT INTO samples", " ON CONFLICT DO NOTHING"),
            "INSERT INTO samples (id, note, count, last, flag, score) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT DO NOTHING");
}

TEST_F(RowColumnsTest, RecordsGoInAndComeBackFieldByField) {
  const Sample full{.id = "a", .note = "hello", .count = 7, .last = -3, .flag = true, .score = 2.5};
  // Zero and false stand beside absent optionals, so a zero confused with NULL would show.
  const Sample empty{.id = "b", .note = std::nullopt, .count = 0, .last = std::nullopt, .flag = false, .score = std::nullopt};
  ASSERT_TRUE(insert(full));
  ASSERT_TRUE(insert(empty));
  auto rows = all();
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  const Sample& a = (*rows)[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.note, "hello");
  EXPECT_EQ(a.count, 7);
  EXPECT_EQ(a.last, -3);
  EXPECT_TRUE(a.flag);
  EXPECT_EQ(a.score, 2.5);
  const Sample& b = (*rows)[1];
  EXPECT_EQ(b.id, "b");
  EXPECT_EQ(b.note, std::nullopt);
  EXPECT_EQ(b.count, 0);
  EXPECT_EQ(b.last, std::nullopt);
  EXPECT_FALSE(b.flag);
  EXPECT_EQ(b.score, std::nullopt);
}

TEST_F(RowColumnsTest, AColumnThatDoesNotHoldItsMembersTypeFailsTheRead) {
  // A NULL where the member is required, and text where it is a number.
  ASSERT_TRUE(execute_batch(db, "INSERT INTO samples (id, count, flag) VALUES ('a', NULL, 0);"
                                "INSERT INTO samples (id, count, flag) VALUES ('b', 'many', 0);"));
  // Row a fails on the NULL; in row b, 'many' has no numeric form, so INTEGER affinity leaves it
  // stored as text.
  for (const char* id : {"a", "b"}) {
    static const std::string sql = "SELECT " + column_list<Sample>() + " FROM samples WHERE id = ?1";
    auto row = query_optional(db, sql, read_row<Sample>, std::string(id));
    EXPECT_FALSE(row) << id;
  }
}

}  // namespace
}  // namespace kestu::server
