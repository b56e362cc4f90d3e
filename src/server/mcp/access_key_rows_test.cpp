/*
 * Takes access keys through their life in the fixture's database: insert, lookup by digest,
 * stamping, a refused duplicate, listing and deletion. The steps share their rows, so order
 * matters: the later counts rely on the two keys inserted at the start.
 */
#include "server/mcp/access_key_rows.hpp"

#include <gtest/gtest.h>

#include "server/db/server_db_test_fixture.hpp"

namespace kestu::server {
namespace {

using testing::ok;

struct AccessKeyRows : testing::ServerDbFixture {};

AccessKey key(std::string id, std::string user_id, std::string name, std::int64_t created) {
  return AccessKey{.id = std::move(id), .user_id = std::move(user_id), .name = std::move(name), .created = created};
}

TEST_F(AccessKeyRows, FoundByHashAndStampedOnUse) {
  add_user("u1", "alice");
  add_user("u2", "bob");
  ok(insert_access_key(db, key("k1", "u1", "laptop", 5), "h1"));
  ok(insert_access_key(db, key("k2", "u2", "agent", 5), "h2"));
  EXPECT_FALSE(ok(access_key_row_by_hash(db, "nope")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM access_keys WHERE last_used IS NOT NULL"), 0);
  auto first = ok(access_key_row_by_hash(db, "h1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "laptop");
  EXPECT_FALSE(first->last_used);  // never used yet
  // A known stamp written directly lets the lookup be checked against an exact value, which the
  // clock-based stamp below can't give.
  ok(execute(db, "UPDATE access_keys SET last_used = 3 WHERE id = 'k1'"));
  EXPECT_EQ(ok(access_key_row_by_hash(db, "h1"))->last_used, 3);
  ok(mark_access_key_used(db, "k1", unix_now()));
  // The slack of 5 allows for the clock moving on between the stamp and this check.
  EXPECT_GE(scalar("SELECT last_used FROM access_keys WHERE id = 'k1'"), unix_now() - 5);

  auto duplicate = insert_access_key(db, key("k3", "u1", "x", 6), "h1");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: access_keys.hash");

  EXPECT_EQ(ok(list_access_keys(db, "u1")).size(), 1u);
  auto names = ok(list_key_names(db));
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at("k2"), "agent");
  // The wrong owner tries first, while k1 still exists; the last call finds it already gone.
  EXPECT_FALSE(ok(delete_access_key(db, "k1", "u2")));
  EXPECT_TRUE(ok(delete_access_key(db, "k1", "u1")));
  EXPECT_FALSE(ok(delete_access_key(db, "k1", "u1")));
}

}  // namespace
}  // namespace kestu::server
