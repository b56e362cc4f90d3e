/*
 * Checks the pack statements against the fixture's database: one row is written twice and read
 * back, then more rows test the listing order and a delete.
 */
#include "server/systems/pack_rows.hpp"

#include <gtest/gtest.h>

#include "server/db/server_db_test_fixture.hpp"

namespace kestu::server {
namespace {

using testing::ok;

struct PackRows : testing::ServerDbFixture {};

PackRow pack(std::string id, std::string label, std::optional<std::string> group) {
  return PackRow{.id = std::move(id), .label = std::move(label), .kind = "Item", .source = "s", .grp = std::move(group),
                 .entries = 1, .imported = 1};
}

TEST_F(PackRows, UpsertReplacesEveryColumnAndListsByGroupThenLabel) {
  add_world("w1");
  ok(upsert_pack(db, pack("p1", "old", {})));
  // Every field but the id differs from the first row, so a column left out of the update would
  // keep its old value and fail a check below.
  PackRow replaced{.id = "p1",
                   .label = "zeta",
                   .kind = "Actor",
                   .system = "dnd5e",
                   .world_id = "w1",
                   .source = "foundry",
                   .grp = "b",
                   .entries = 5,
                   .players = true,
                   .imported = 9};
  ok(upsert_pack(db, replaced));
  auto back = ok(pack_by_id(db, "p1"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->label, "zeta");
  EXPECT_EQ(back->kind, "Actor");
  EXPECT_EQ(back->system, "dnd5e");
  EXPECT_EQ(back->world_id, "w1");
  EXPECT_EQ(back->source, "foundry");
  EXPECT_EQ(back->grp, "b");
  EXPECT_EQ(back->entries, 5);
  EXPECT_TRUE(back->players);
  EXPECT_EQ(back->imported, 9);
  // Still one row: the second upsert updated it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM packs"), 1);

  ok(upsert_pack(db, pack("p2", "alpha", "b")));
  ok(upsert_pack(db, pack("p3", "beta", "A")));
  ok(upsert_pack(db, pack("p4", "Zed", {})));
  ok(upsert_pack(db, pack("p5", "apple", {})));
  std::vector<std::string> ids;
  for (const auto& row : ok(list_packs(db))) ids.push_back(row.id);
  // p4 and p5 have no group and come first, Zed before apple because Z (0x5A) is below a (0x61);
  // then group A, then b, where alpha precedes zeta.
  EXPECT_EQ(ids, (std::vector<std::string>{"p4", "p5", "p3", "p2", "p1"}));
  ok(delete_pack_row(db, "p1"));
  EXPECT_FALSE(ok(pack_by_id(db, "p1")));
}

}  // namespace
}  // namespace kestu::server
