/*
 * Runs the row functions against the fixture's database and compares the JSON form of a row with
 * exact text. Both tests build their rows through one helper, which puts every row in world "w1".
 */
#include "server/state/snapshot_rows.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "server/db/server_db_test_fixture.hpp"
#include "server/state/snapshot_store.hpp"

namespace kestu::server {
namespace {

using testing::ok;

struct SnapshotRows : testing::ServerDbFixture {};

SnapshotRow snapshot(std::string id, std::string name, std::string reason, std::int64_t created,
                     std::optional<double> world_time, std::int64_t size) {
  return SnapshotRow{.id = std::move(id),
                     .world_id = "w1",
                     .name = std::move(name),
                     .reason = std::move(reason),
                     .created = created,
                     .world_time = world_time,
                     .size = size};
}

TEST_F(SnapshotRows, ListNewestFirstAndReadIntegerTimesAsReals) {
  add_world("w1");
  // "a" and "b" share created 10, so only the order of insertion parts them: "b", inserted later,
  // leads. "c" is inserted last but has created 5, so it ends the list, which gives b, a, c.
  ok(insert_snapshot(db, snapshot("a", "first", "manual", 10, 1.5, 100)));
  ok(insert_snapshot(db, snapshot("b", "second", "manual", 10, {}, 200)));
  ok(insert_snapshot(db, snapshot("c", "older", "auto", 5, {}, 300)));
  std::vector<std::string> ids;
  for (const auto& row : ok(list_snapshots(db, "w1"))) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(ok(list_snapshots(db, "none")).empty());
  // Writes an integer literal past the row functions, since insert_snapshot can only bind a double
  // here; reading it back must still give 12.0.
  ok(execute(db, "UPDATE snapshots SET world_time = 12 WHERE id = 'c'"));
  auto older = ok(snapshot_by_id(db, "c"));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->world_time, 12.0);
  EXPECT_EQ(older->reason, "auto");
  EXPECT_EQ(older->size, 300);
  EXPECT_EQ(ok(snapshot_by_id(db, "a"))->world_time, 1.5);
  ok(delete_snapshot_row(db, "a"));
  // A missing row is a success holding an empty optional: ok accepts the result, and the
  // expectation looks at the optional inside.
  EXPECT_FALSE(ok(snapshot_by_id(db, "a")));
}

// The listing's form of a row: every column in table order, a world without a clock as null.
TEST(SnapshotRowJson, EveryColumnInOrder) {
  // The second case takes the edges: an empty name, a negative created, no world time and a size
  // of zero must all still be written, none left out.
  const std::pair<SnapshotRow, std::string_view> cases[] = {
      {snapshot("a", "first", "manual", 10, 1.5, 100),
       R"({"id":"a","world_id":"w1","name":"first","reason":"manual","created":10,"world_time":1.5,"size":100})"},
      {snapshot("b", "", "auto", -1, {}, 0),
       R"({"id":"b","world_id":"w1","name":"","reason":"auto","created":-1,"world_time":null,"size":0})"},
  };
  for (const auto& [row, expected] : cases) {
    std::string out;
    json::Writer writer{out};
    write_snapshot_row(writer, row);
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
}  // namespace kestu::server
