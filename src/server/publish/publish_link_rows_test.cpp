/*
 * Checks the table functions against a test database and the JSON text of a link. The rows go
 * through insert, list, rotate and delete in one test, so each step builds on the rows left by the
 * one before.
 */
#include "server/publish/publish_link_rows.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "server/db/server_db_test_fixture.hpp"
#include "server/publish/links.hpp"

namespace kestu::server {
namespace {

using testing::ok;

struct PublishLinkRows : testing::ServerDbFixture {};

TEST_F(PublishLinkRows, RotateAndListOldestFirst) {
  add_world("w1");
  // Inserted newest first, so the expected order can't come from insertion alone.
  ok(insert_publish_link(db, PublishLinkRow{.token = "t2", .world_id = "w1", .label = "second", .reader = "u1",
                                            .timelines = true, .created = 20}));
  ok(insert_publish_link(db, PublishLinkRow{.token = "t1", .world_id = "w1", .label = "first", .reader = "u1",
                                            .maps = true, .graph = true, .created = 10}));
  // Same created value as "second" but inserted later: the tie must fall to insertion order.
  ok(insert_publish_link(db, PublishLinkRow{.token = "t3", .world_id = "w1", .label = "same second", .reader = "u1",
                                            .created = 20}));
  std::vector<std::string> labels;
  for (const auto& link : ok(publish_links_of_world(db, "w1"))) labels.push_back(link.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"first", "second", "same second"}));
  EXPECT_TRUE(ok(rotate_publish_token(db, "t1", "t9")));
  // Rotating an unknown token changes no row and reports false without an error.
  EXPECT_FALSE(ok(rotate_publish_token(db, "missing", "t8")));
  EXPECT_FALSE(ok(publish_link_by_token(db, "t1")));
  auto link = ok(publish_link_by_token(db, "t9"));
  ASSERT_TRUE(link);
  // The rotated row keeps its label, flags and creation time; only the token differs.
  EXPECT_EQ(link->label, "first");
  EXPECT_TRUE(link->maps);
  EXPECT_FALSE(link->timelines);
  EXPECT_TRUE(link->graph);
  EXPECT_EQ(link->created, 10);
  ok(delete_publish_link_row(db, "t9"));
  // Three rows went in and one was deleted, so two remain.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM publish_links"), 2);
}

// Compares raw text, since parsing would hide the order of members and the escaped quotes.
TEST(PublishLinkJson, EveryColumnInOrder) {
  std::string out;
  json::Writer writer{out};
  write_publish_link(writer, PublishLinkRow{.token = "t1", .world_id = "w1", .label = "Lore \"1\"", .reader = "u1",
                                            .maps = true, .graph = true, .created = 10});
  EXPECT_EQ(out, R"({"token":"t1","world_id":"w1","label":"Lore \"1\"","reader":"u1","maps":true,"timelines":false,)"
                 R"("graph":true,"created":10})");
}

}  // namespace
}  // namespace kestu::server
