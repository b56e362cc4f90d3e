// What access keys changed, as the GM reads it: change lines from ops rows' texts, and the
// route over loopback on a running world with real ops rows.
#include <gtest/gtest.h>

#include "server/mcp/access_key_rows.hpp"
#include "server/mcp/access_keys.hpp"
#include "server/mcp/key_activity.hpp"
#include "server/startup/loopback_test_fixture.hpp"
#include "server/state/app_state.hpp"
#include "server/world/ops.hpp"
#include "server/world/test_world.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {
namespace {

// Uses the program's own writer, so the cases below test that read_ops_changes reads back what
// write_changes produces.
std::string changes_text(const std::vector<Change>& changes) {
  std::string out;
  write_changes(out, changes);
  return out;
}

// The version is set by hand because it alone decides between "created" (1) and "changed" (2 and
// up).
UpsertChange upsert(std::string_view stem, DocKind kind, std::string_view data, std::uint64_t version) {
  Document document = testing::doc(stem, kind, data);
  document.version = version;
  return UpsertChange{std::move(document)};
}

TEST(ReadOpsChanges, OneLinePerChangeOrUnreadable) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::string goblin_and_wall = changes_text(
      {upsert("goblin", DocKind::actor, R"({"name":"Goblin"})", 1), RemoveChange{testing::id16("wall"), DocKind::wall}});
  // The edges lie close together: an empty list gives no lines, even with blanks around it, while
  // an object in its place is unreadable. A trailing "x" spoils two good changes, and so does an
  // unknown change type or a removal without its kind.
  const Case cases[] = {
      {goblin_and_wall, {"created actor \u201cGoblin\u201d", "deleted a wall"}},
      {changes_text({upsert("token", DocKind::token, "{}", 2)}), {"changed a token"}},
      {changes_text({upsert("table", DocKind::roll_table, "{}", 1)}), {"created a roll table"}},
      {changes_text({upsert("effect", DocKind::effect, "{}", 1)}), {"created an effect"}},
      {changes_text({upsert("chat", DocKind::chat_message, R"({"name":""})", 1)}), {"created a chat message"}},
      {changes_text({upsert("item", DocKind::item, R"({"name":7})", 3)}), {"changed an item"}},
      {changes_text({upsert("entry", DocKind::entry, R"({"name":"Harbour Town"})", 4)}),
       {"changed entry \u201cHarbour Town\u201d"}},
      {"[]", {}},
      {" [] \n", {}},
      {goblin_and_wall + "x", {"(unreadable)"}},
      {R"([{"c":"move","id":"a"}])", {"(unreadable)"}},
      {R"([{"c":"remove","id":"a"}])", {"(unreadable)"}},
      {"not json", {"(unreadable)"}},
      {"{}", {"(unreadable)"}},
  };
  for (const Case& test : cases) EXPECT_EQ(read_ops_changes(test.text), test.lines) << test.text;
}

TEST(WithArticle, VowelsTakeAn) {
  EXPECT_EQ(with_article("emitter"), "an emitter");
  EXPECT_EQ(with_article("area"), "an area");
  EXPECT_EQ(with_article("scene"), "a scene");
  EXPECT_EQ(with_article("Actor"), "a Actor");  // only lower-case vowels count
}

// A served world with Gemma as its GM and Hal as a player. Keys and ops are put straight into the
// databases, and the list is then read over HTTP as Gemma.
struct KeyActivityRoute : testing::LoopbackFixture {
  std::string gm_id, helper_id, world;
  std::string gm_cookie;

  void SetUp() override {
    AccountsFixture::SetUp();
    start_serving();
    gm_id = add_user("Gemma");
    helper_id = add_user("Hal");
    // This becomes the running world, the one add_op writes to and the route reads.
    world = add_world(gm_id);
    set_role(world, helper_id, Role::player);
    gm_cookie = session_cookie(gm_id);
  }

  // Id and hash are both made from the name, so two keys in one test need different names.
  AccessKey add_key(const std::string& user_id, std::string name) {
    auto hold = state->db.hold();
    AccessKey key{testing::id16(name), user_id, name, unix_now(), std::nullopt};
    // EXPECT, since ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(insert_access_key(state->db.connection, key, key_hash(name)));
    return key;
  }

  // The lock is held from reading the highest number to inserting the row, so no other op can take
  // the number in between. Each call's op is therefore newer than the last.
  void add_op(const std::string& user_id, const std::string& batch, const std::string& changes) {
    auto live = state->live_mutex.lock_blocking();
    ASSERT_TRUE(state->live);
    std::int64_t seq = max_op_seq(state->live->db).value() + 1;
    ASSERT_TRUE(insert_op(state->live->db, seq, user_id, batch, changes));
  }

  json::Value activity() {
    auto answer = testing::http_request(port, "GET", "/api/keys/activity", gm_cookie);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return testing::parse_json(answer.body);
  }
};

TEST_F(KeyActivityRoute, NewestHundredAiBatchesNewestFirst) {
  EXPECT_EQ(activity(), json::Value::array());
  AccessKey key = add_key(gm_id, "agent");
  const std::string one_change = changes_text({upsert("token", DocKind::token, "{}", 2)});
  add_op(gm_id, "not-ai:batch", one_change);
  // 150 batches are more than the limit of 100, so the oldest must drop out. The counter is padded
  // to 16 digits, which gives every batch id the same length.
  for (int i = 0; i < 150; ++i) add_op(gm_id, fmt::format("mcp:{}:{:016}", key.id, i), one_change);
  // The log's prefix match ignores ASCII case: a batch named in capitals is listed, but no key
  // is read from it.
  add_op(gm_id, fmt::format("MCP:{}:x", key.id), one_change);
  json::Value rows = activity();
  // 151 ops match the prefix: the one in capitals, which is newest, and the 150 above. The list
  // keeps that one and the batches numbered 149 down to 51.
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows[0]["key"], "a revoked key");
  // Taken out because its key text differs; the 99 rows left are all alike.
  rows.erase(0);
  for (const json::Value& row : rows) {
    EXPECT_EQ(row["user"], "Gemma");
    EXPECT_EQ(row["key"], "agent");
    EXPECT_EQ(row["changes"], json::Value::array({"changed a token"}));
  }
  EXPECT_EQ(json::write(rows[0]).substr(0, 6), R"({"at":)");
  // Newest first: the 150th batch heads the list and the 51st ends it.
  auto seq_of = [&](std::string_view batch_stem) {
    auto live = state->live_mutex.lock_blocking();
    auto ops = ops_by_batch_prefix(state->live->db, batch_stem, 1).value();
    return ops.empty() ? -1 : ops[0].seq;
  };
  // A whole batch id used as a prefix finds just that batch, so this compares the log numbers of
  // two single ops.
  EXPECT_GT(seq_of(fmt::format("mcp:{}:{:016}", key.id, 149)), seq_of(fmt::format("mcp:{}:{:016}", key.id, 50)));
}

TEST_F(KeyActivityRoute, RevokedKeysFormerMembersAndShortBatchIds) {
  AccessKey kept = add_key(gm_id, "kept");
  AccessKey gone = add_key(helper_id, "gone");
  // This batch id ends right after the key id, which must still be found. The empty change list
  // gives an empty array, not "(unreadable)".
  add_op(gm_id, fmt::format("mcp:{}", kept.id), "[]");
  add_op(helper_id, fmt::format("mcp:{}:abc", gone.id), "[] x");
  {
    // The hold ends with this block, before activity() sends a request that reads the same
    // database.
    auto hold = state->db.hold();
    ASSERT_TRUE(delete_access_key(state->db.connection, gone.id, helper_id).value());
  }
  // Without a role Hal is no longer among the world's members, so his name can't be found, though
  // his op stays in the log.
  set_role(world, helper_id, std::nullopt);
  json::Value rows = activity();
  ASSERT_EQ(rows.size(), 2u);
  // Hal's op was added last and so comes first.
  EXPECT_EQ(rows[0]["user"], "a former member");
  EXPECT_EQ(rows[0]["key"], "a revoked key");
  EXPECT_EQ(rows[0]["changes"], json::Value::array({"(unreadable)"}));
  EXPECT_EQ(rows[1]["user"], "Gemma");
  EXPECT_EQ(rows[1]["key"], "kept");
  EXPECT_EQ(rows[1]["changes"], json::Value::array());
}

TEST_F(KeyActivityRoute, OnlyTheGmReadsIt) {
  // Even an assistant GM gets 403, while a request with no session gets 401.
  set_role(world, helper_id, Role::assistant_gm);
  auto assistant = testing::http_request(port, "GET", "/api/keys/activity", session_cookie(helper_id));
  EXPECT_EQ(assistant.status, 403);
  EXPECT_EQ(assistant.body, R"({"error":"GM only"})");
  EXPECT_EQ(testing::http_request(port, "GET", "/api/keys/activity", "").status, 401);
}

TEST_F(KeyActivityRoute, AWorldLaunchedAfterTheGateIsNotRead) {
  // The gate passed the GM of the world then running; by the time the ops are read another runs.
  Gm gate_passed{{gm_id, "Gemma", Role::gm, world}};
  // Gemma is GM of this world too, so the refusal rests on the world's id and not on who asks.
  add_world(gm_id, "Marsh");
  http::Request request;
  // Called directly, because a request over HTTP would pass the gate afresh with the new world.
  auto answer = testing::run(key_activity(*state, request, gate_passed));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().response.status, 409);
  EXPECT_EQ(answer.error().response.body, R"({"error":"no game in session"})");
}

}  // namespace
}  // namespace kestu::server
