/*
 * Exercises the SQLite layer against a real database file in a scratch folder. Each test starts
 * from a new connection and an empty table t, writes through the one-call helpers and reads back
 * through the strict column readers. The tests of statement reuse also ask SQLite itself, through
 * the raw handle, which prepared statements exist, because reuse does not show in query results.
 */
#include "server/db/sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <sqlite3.h>

#include <unistd.h>

#include "platform/try.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server {
namespace {

// The declaration order matters: folder is initialised from scratch, and db is destroyed before
// scratch, so the connection does not outlive its folder.
struct SqliteTest : ::testing::Test {
  test_support::ScratchFolder scratch{"sqlite"};
  std::filesystem::path folder = scratch.path;
  Database db;

  void SetUp() override {
    auto opened = open_database(folder / "test.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
    ASSERT_TRUE(execute_batch(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB);"));
  }
  void TearDown() override { db = {}; }

  // Gives -1 when the query fails, so a broken read cannot pass for an empty table.
  std::int64_t count() {
    auto n = query_optional(db, "SELECT COUNT(*) FROM t", [](Row row) { return integer_column(row, 0); });
    return n && *n ? **n : -1;
  }
};

TEST_F(SqliteTest, NumberedParametersBindEveryKindAndReadBackStrictly) {
  // The leading zero byte shows that a blob is bound by its length; a zero-terminated read would
  // lose both bytes.
  std::vector<std::byte> bytes{std::byte{0}, std::byte{255}};
  ASSERT_TRUE(execute(db, "INSERT INTO t (id, name, score, data) VALUES (?1, ?2, ?3, ?4)", std::int64_t{1},
                      std::string("é\"x"), 2.5, std::span<const std::byte>(bytes)));
  // Three ways to say NULL, an empty optional, Null and nullopt, all bind here, and the id goes
  // through the int overload.
  ASSERT_TRUE(execute(db, "INSERT INTO t (id, name, score, data) VALUES (?1, ?2, ?3, ?4)", 2,
                      std::optional<std::string>{}, Null{}, std::nullopt));
  auto read = [](Row row) -> DbResult<std::tuple<std::optional<std::string>, std::optional<double>,
                                                 std::optional<std::vector<std::byte>>>> {
    // No table holds an optional blob: a NULL one is told apart by IS NULL.
    std::optional<std::vector<std::byte>> data;
    // Column 3 is the query's data IS NULL, an integer 0 or 1, and is read first because
    // blob_column has no optional form.
    if (!TRY(bool_column(row, 3))) data = TRY(blob_column(row, 2));
    return std::tuple{TRY(optional_text_column(row, 0)), TRY(optional_real_column(row, 1)), std::move(data)};
  };
  auto rows = query_list(db, "SELECT name, score, data, data IS NULL FROM t ORDER BY id", read);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(std::get<0>((*rows)[0]), "é\"x");
  EXPECT_EQ(std::get<1>((*rows)[0]), 2.5);
  EXPECT_EQ(std::get<2>((*rows)[0]), bytes);
  EXPECT_FALSE(std::get<0>((*rows)[1]));
  EXPECT_FALSE(std::get<1>((*rows)[1]));
  EXPECT_FALSE(std::get<2>((*rows)[1]));
}

TEST_F(SqliteTest, ColumnReadersRefuseTheWrongStorageClass) {
  ASSERT_TRUE(execute(db, "INSERT INTO t (id, name, score) VALUES (1, NULL, 12)"));
  // C3 opens a two-byte UTF-8 sequence that 28 cannot continue, and the cast keeps the bytes as
  // they are. The text 'x' is no number, so the REAL column stores it as TEXT.
  ASSERT_TRUE(execute(db, "INSERT INTO t (id, name, score) VALUES (2, CAST(X'C328' AS TEXT), 'x')"));
  auto first = [&](std::string_view sql, auto reader) { return query_optional(db, sql, reader); };
  // A NULL where a text is required names the column.
  auto null_text = first("SELECT name FROM t WHERE id = 1", [](Row r) { return text_column(r, 0); });
  ASSERT_FALSE(null_text);
  EXPECT_EQ(null_text.error().message, "Invalid column type Null at index: 0, name: name");
  // An INTEGER read as a real becomes a real; read as text it is refused.
  auto real = first("SELECT score FROM t WHERE id = 1", [](Row r) { return real_column(r, 0); });
  ASSERT_TRUE(real && *real);
  EXPECT_EQ(**real, 12.0);
  EXPECT_FALSE(first("SELECT score FROM t WHERE id = 1", [](Row r) { return text_column(r, 0); }));
  // TEXT in an integer field, invalid UTF-8 in a text field, and a missing column all fail.
  EXPECT_FALSE(first("SELECT score FROM t WHERE id = 2", [](Row r) { return integer_column(r, 0); }));
  EXPECT_FALSE(first("SELECT name FROM t WHERE id = 2", [](Row r) { return text_column(r, 0); }));
  auto missing = first("SELECT id FROM t WHERE id = 2", [](Row r) { return integer_column(r, 1); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Invalid column index: 1");
}

TEST_F(SqliteTest, DroppedTransactionRollsBackAndCommittedOneStays) {
  {
    auto transaction = begin_transaction(db);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(execute(db, "INSERT INTO t (id) VALUES (1)"));
  }
  // Counted after the scope closes, since the same connection would still see its own uncommitted
  // row inside it.
  EXPECT_EQ(count(), 0);
  {
    auto transaction = begin_transaction(db, TransactionKind::immediate);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(execute(db, "INSERT INTO t (id) VALUES (2)"));
    ASSERT_TRUE(commit(*transaction));
  }
  // The transaction object is dropped after its commit as well, and row 2 must survive that.
  EXPECT_EQ(count(), 1);
}

// Each batch opens and closes a transaction: its statements come from the connection's cache,
// one prepared statement per text however many transactions run.
TEST_F(SqliteTest, TransactionStatementsArePreparedOncePerConnection) {
  // The rounds commit ids 1, 2 and 3 and take back 100, 101 and 102, which leaves three rows.
  for (int round = 0; round < 3; ++round) {
    auto kept = begin_transaction(db, TransactionKind::immediate);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(execute(db, "INSERT INTO t (id) VALUES (?1)", round + 1));
    ASSERT_TRUE(commit(*kept));
    auto dropped = begin_transaction(db, TransactionKind::immediate);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(execute(db, "INSERT INTO t (id) VALUES (?1)", round + 100));
    ASSERT_TRUE(rollback(*dropped));
  }
  EXPECT_EQ(count(), 3);
  std::map<std::string, int> prepared;
  // Walks every prepared statement of the connection, idle cached ones included; a null start
  // gives the first one.
  for (sqlite3_stmt* s = sqlite3_next_stmt(raw_handle(db), nullptr); s; s = sqlite3_next_stmt(raw_handle(db), s))
    ++prepared[sqlite3_sql(s)];
  EXPECT_EQ(prepared["BEGIN IMMEDIATE"], 1);
  EXPECT_EQ(prepared["COMMIT"], 1);
  EXPECT_EQ(prepared["ROLLBACK"], 1);
}

TEST_F(SqliteTest, CachedStatementsSurviveNestingAndFailures) {
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(execute(db, "INSERT INTO t (id) VALUES (?1)", id));
  // A duplicate key fails the cached statement; its next use works.
  auto duplicate = execute(db, "INSERT INTO t (id) VALUES (?1)", 1);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: t.id");
  EXPECT_TRUE(execute(db, "INSERT INTO t (id) VALUES (?1)", 4));
  // The same text used while it is already running gets its own statement.
  constexpr std::string_view sql = "SELECT id FROM t WHERE id >= ?1 ORDER BY id";
  auto outer = prepare(db, sql);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(bind_all(*outer, 2));
  ASSERT_TRUE(step(*outer).value());
  // If the inner query shared the outer statement, it would rebind and finish it; the outer one
  // must still stand on id 2 afterwards.
  auto inner = query_list(db, sql, [](Row r) { return integer_column(r, 0); }, 4);
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, std::vector<std::int64_t>{4});
  EXPECT_EQ(integer_column(current_row(*outer), 0).value(), 2);
}

// The cache keeps at most 256 idle statements; one given back past that is finalised, and
// two uses of one text at once leave two statements that later uses take again.
TEST_F(SqliteTest, StatementCacheKeepsItsBound) {
  // An empty text counts every statement of the connection.
  auto prepared_count = [&](std::string_view text) {
    int found = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(raw_handle(db), nullptr); s; s = sqlite3_next_stmt(raw_handle(db), s))
      found += text.empty() || std::string_view(sqlite3_sql(s)) == text;
    return found;
  };
  constexpr std::string_view sql = "SELECT id FROM t WHERE id >= ?1 ORDER BY id";
  // The first round leaves two idle statements and the second takes both again, so the count is 2
  // and not 4.
  for (int round = 0; round < 2; ++round) {
    auto outer = prepare(db, sql);
    auto inner = prepare(db, sql);
    ASSERT_TRUE(outer && inner);
    EXPECT_NE(outer->handle, inner->handle);
  }
  EXPECT_EQ(prepared_count(sql), 2);

  const int before = prepared_count("");
  // 300 different texts pass the bound of 256 whatever was cached before.
  for (int n = 0; n < 300; ++n) ASSERT_TRUE(execute(db, "SELECT " + std::to_string(n)));
  EXPECT_EQ(prepared_count(""), 256);
  // Shows that the loop reached the bound and that the cache was not already full.
  EXPECT_LT(before, 256);
}

TEST_F(SqliteTest, StatementTextsHoldOneStatement) {
  auto two = execute(db, "INSERT INTO t (id) VALUES (1); DELETE FROM t");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "Multiple statements provided");
  // Refused before the first of the two statements ran.
  EXPECT_EQ(count(), 0);
  // White space after the semicolon is not a second statement.
  EXPECT_TRUE(execute(db, "INSERT INTO t (id) VALUES (1);  \n"));
  auto bad = execute(db, "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(db_error(bad.error()).status, 500);
  EXPECT_EQ(db_error(bad.error()).message, "near \"SELEC\": syntax error");
}

}  // namespace
}  // namespace kestu::server
