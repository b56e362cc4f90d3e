// The Bearer key check of /mcp over loopback against a real server database (a failing
// lookup, a failing use mark), the AI session's world, the snapshot before AI changes across
// worlds, with two writers at once and with a failing snapshot, and tools failing on the disk
// or a database.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "assets/ingest.hpp"
#include "assets/svg.hpp"
#include "server/mcp/access_keys.hpp"
#include "server/mcp/access_key_rows.hpp"
#include "server/mcp/session_world.hpp"
#include "server/mcp/tool_dispatch.hpp"
#include "server/startup/loopback_test_fixture.hpp"
#include "server/state/app_state.hpp"
#include "server/state/snapshot_rows.hpp"
#include "server/state/snapshot_store.hpp"
#include "server/world/test_world.hpp"
#include "server/world/world_db.hpp"
#include "shared/base64.hpp"
#include "testing/captured_log.hpp"
#include "testing/files.hpp"

namespace kestu::server {
namespace {

// The failure sentence of an outcome, or "" when it succeeded.
template <class T>
std::string failure_of(const ApiResult<T>& outcome) {
  // Success comes back as an empty string, so comparing with an expected sentence also fails
  // cleanly when a call that should be refused went through.
  return outcome ? std::string() : outcome.error().message;
}

namespace fs = std::filesystem;

using test_support::CapturedLog;

// Tests reach one state in two ways: over HTTP through `port`, where the Bearer check runs, and by
// running coroutines on `state` directly. The server goes on serving meanwhile, so helpers hold
// `state->db` while they use the server database and `live_mutex` while they use the running
// world's database.
struct McpKeys : testing::LoopbackFixture {
  std::string gm_id, pip_id, world_a;
  std::string gm_key;

  void SetUp() override {
    AccountsFixture::SetUp();
    start_serving(std::nullopt, 2);
    gm_id = add_user("Gemma");
    pip_id = add_user("Pip");
    // Adding a world also launches it, so Harbour is the running world when a test begins, and a
    // test that adds a second world thereby stops this one.
    world_a = add_world(gm_id, "Harbour");
    // The key is made over the HTTP route, so this needs the server to be serving and Gemma to
    // exist already.
    gm_key = make_key(gm_id, "agent");
  }

  // The name goes into the JSON text unescaped, so it must hold no quote or backslash. The secret
  // has to be kept from this answer: the list of keys leaves it out.
  std::string make_key(const std::string& user_id, std::string_view name) {
    auto answer = testing::http_request(port, "POST", "/api/keys", session_cookie(user_id),
                                        fmt::format(R"({{"name":"{}"}})", name));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return testing::parse_json(answer.body)["secret"].get<std::string>();
  }

  // Takes the whole header value, scheme included, so that a test can send a malformed one. The
  // default body is a ping, which is answered with 200 once the key is accepted.
  testing::FullAnswer post_mcp(std::string_view authorization, std::string_view body = R"({"id":1,"method":"ping"})") {
    return testing::http_exchange(port, "POST", "/mcp", "", body, {{"authorization", std::string(authorization)}});
  }

  // A failing statement marks the test as failed but ends only this helper; the test's own body
  // goes on. The hold ends on return, so the next request finds the database free.
  void sql(std::string_view statement) {
    auto hold = state->db.hold();
    ASSERT_TRUE(execute_batch(state->db.connection, statement)) << statement;
  }

  // The row is found through the hash of the secret. An empty result means a key never used; a
  // missing row gives the same result but also fails the test.
  std::optional<std::int64_t> last_used_of(std::string_view key_text) {
    auto hold = state->db.hold();
    auto key = access_key_row_by_hash(state->db.connection, key_hash(key_text)).value();
    EXPECT_TRUE(key);
    return key ? key->last_used : std::nullopt;
  }

  // Builds a key user by hand, with a key that has no row in the database. It serves the calls
  // that start behind the Bearer check; the role is still looked up from `user_id`.
  KeyUser key_user_of(const std::string& user_id, std::string name) {
    return KeyUser{AccessKey{.id = testing::id16("key"), .user_id = user_id, .name = "agent", .created = 0},
                   std::move(name)};
  }

  // Name and reason must both match, so snapshots taken for other purposes don't count.
  std::size_t ai_snapshots_of(const std::string& world_id) {
    auto hold = state->db.hold();
    std::size_t count = 0;
    const std::vector<SnapshotRow> rows = list_snapshots(state->db.connection, world_id).value();
    for (const SnapshotRow& row : rows)
      if (row.name == ai_snapshot_name && row.reason == ai_snapshot_reason) ++count;
    return count;
  }

  // Goes through the tool dispatch without HTTP or the key check, so the session is opened and the
  // snapshot before AI changes is taken as for an agent's call.
  ToolOutcome call(std::string_view tool, std::string_view args = "{}") {
    return testing::run(call_tool(tool, testing::parse_json(args), *state, key_user_of(gm_id, "Gemma")));
  }

  // The text and isError of a tools/call answer over /mcp.
  std::pair<std::string, bool> tool_answer(std::string_view tool, const json::Value& args) {
    const json::Value message{{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"method", "tools/call"},
                              {"params", {{"name", tool}, {"arguments", args}}}};
    // A failing tool still answers with status 200. The failure shows in isError, and its sentence
    // is the text of the first content item.
    auto answer = post_mcp("Bearer " + gm_key, json::write(message));
    EXPECT_EQ(answer.status, 200) << answer.body;
    json::Value result = testing::parse_json(answer.body)["result"];
    return {result["content"][0]["text"].get<std::string>(), result["isError"].get<bool>()};
  }

  // The running world has a database of its own, guarded by `live_mutex` and not by the server
  // database's hold. A world must be running, as `live` is dereferenced unchecked.
  void world_sql(std::string_view statement) {
    auto live = state->live_mutex.lock_blocking();
    ASSERT_TRUE(execute_batch(state->live->db, statement)) << statement;
  }

  void launch(const std::string& world_id) {
    auto launched = testing::run(launch_world(*state, world_id));
    ASSERT_TRUE(launched) << launched.error().message;
  }
};

// With the table renamed the lookup itself fails, which differs from finding no key: 500 and no
// www-authenticate header, so that an agent doesn't take its key for a bad one. The unreadable
// body shows that the answer comes from the key check, since an accepted key with this body gets
// 200.
TEST_F(McpKeys, KeyCheckOnAFailingDatabaseAnswers500) {
  sql("ALTER TABLE access_keys RENAME TO access_keys_away");
  auto failed = post_mcp("Bearer " + gm_key, "not json");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find(R"({"error":)"), std::string::npos) << failed.body;
  EXPECT_FALSE(failed.header("www-authenticate"));
  sql("ALTER TABLE access_keys_away RENAME TO access_keys");
  EXPECT_EQ(post_mcp("Bearer " + gm_key).status, 200);
}

// A POST that announces a body over the limit and sends none of it.
int status_of_oversized_post(std::uint16_t port, std::string_view authorization) {
  boost::asio::io_context client;
  boost::asio::ip::tcp::socket socket(client);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // The request announces 104,857,600 bytes and ends after the blank line, so an answer can rest
  // on the headers alone.
  std::string request = fmt::format(
      "POST /mcp HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\nauthorization: {}\r\n"
      "content-type: application/json\r\ncontent-length: {}\r\n\r\n",
      authorization, 100 * 1024 * 1024);
  boost::asio::write(socket, boost::asio::buffer(request));
  // The status line is all that counts: a server that kept the connection waiting for the body
  // must not hold the test.
  char head[64] = {};
  std::size_t got = 0;
  // An asynchronous read under `run_for` gives up after ten seconds, where a blocking read could
  // wait forever.
  socket.async_read_some(boost::asio::buffer(head), [&](boost::system::error_code, std::size_t n) { got = n; });
  client.run_for(std::chrono::seconds(10));
  // In "HTTP/1.1 401" the status digits start at index 9 and end at 11, so more than 12 bytes must
  // have arrived before they are read. 0 stands for no usable answer.
  return got > 12 ? std::stoi(std::string(head + 9, 3)) : 0;
}

// Both requests are too large, so the status tells which check came first: a wrong key gets 401 in
// spite of the size, and 413 appears once the key has passed.
TEST_F(McpKeys, TheKeyIsCheckedBeforeTheBodyIsRead) {
  EXPECT_EQ(status_of_oversized_post(port, "Bearer kestu_wrong"), 401);
  EXPECT_EQ(status_of_oversized_post(port, "Bearer " + gm_key), 413);
}

TEST_F(McpKeys, AFailedUseMarkIsLoggedAndTheKeyAccepted) {
  CapturedLog log;
  // The trigger aborts updates of `last_used` alone. Reading the key still works, so the request
  // fails at the mark and not at the lookup.
  sql("CREATE TRIGGER refuse_use BEFORE UPDATE OF last_used ON access_keys "
      "BEGIN SELECT RAISE(ABORT, 'use marks refused'); END");
  EXPECT_EQ(post_mcp("Bearer " + gm_key).status, 200);
  EXPECT_EQ(last_used_of(gm_key), std::nullopt);
  EXPECT_TRUE(log.holds("could not record the use of access key"));
  sql("DROP TRIGGER refuse_use");
}

TEST_F(McpKeys, EveryAcceptedPostMarksTheKeyUsed) {
  // The bodies range from a valid call and a notification to an empty batch, broken JSON and
  // nothing at all: the mark depends on the key and not on what the body holds.
  const std::string_view bodies[] = {R"({"id":1,"method":"ping"})", R"({"method":"notifications/initialized"})",
                                     "[]", "not json", ""};
  for (std::string_view body : bodies) {
    // Reset before each body, so a mark left by the previous one can't pass for a new one.
    sql("UPDATE access_keys SET last_used = 1");
    auto answer = post_mcp("Bearer " + gm_key, body);
    EXPECT_TRUE(answer.status == 200 || answer.status == 202) << body << answer.status;
    auto used = last_used_of(gm_key);
    ASSERT_TRUE(used) << body;
    // Two seconds of leeway, as the clock may move on between the server's mark and this reading.
    EXPECT_LE(std::abs(*used - unix_now()), 2) << body;
  }
  // A refused request marks nothing.
  sql("UPDATE access_keys SET last_used = 1");
  // The scheme is accepted as "Bearer" or "bearer" only, so the all-capitals form is refused
  // although the key itself is valid.
  EXPECT_EQ(post_mcp("BEARER " + gm_key).status, 401);
  EXPECT_EQ(last_used_of(gm_key), 1);
}

TEST_F(McpKeys, RefusedHeadersAndOwners) {
  const std::string pip_key = make_key(pip_id, "pip's");
  // Shows that Pip's key works first, so that the 401 at the end can only come from the deleted
  // user.
  EXPECT_EQ(post_mcp("Bearer " + pip_key).status, 200);
  struct Case {
    std::string authorization;
    std::string why;
  };
  // Each header carries Gemma's valid key, so the form of the header is the one cause for refusal.
  const Case cases[] = {
      {"Bearer " + gm_key + "\xC3\xA9", "a byte outside ASCII"},
      {"Bearer\t" + gm_key, "a tab for the space"},
  };
  for (const Case& test : cases) {
    auto answer = post_mcp(test.authorization);
    EXPECT_EQ(answer.status, 401) << test.why;
    EXPECT_EQ(answer.header("www-authenticate"), R"(Bearer realm="Kestu")") << test.why;
  }
  // The key isn't revoked here; it must stop working merely because its user is gone.
  sql(fmt::format("DELETE FROM users WHERE id = '{}'", pip_id));
  EXPECT_EQ(post_mcp("Bearer " + pip_key).status, 401);
}

TEST_F(McpKeys, KeysOfOneSecondKeepTheirOrderAndNamesMayRepeat) {
  {
    // The hold must end before the request below, because the server needs the same database to
    // answer it.
    auto hold = state->db.hold();
    // All three keys share the creation time 100, and zz, aa, mm is neither ascending nor
    // descending, so the list can match only by keeping the order of insertion.
    for (std::string_view stem : {"zz", "aa", "mm"})
      ASSERT_TRUE(insert_access_key(
          state->db.connection, AccessKey{.id = testing::id16(stem), .user_id = pip_id, .name = "same", .created = 100},
          key_hash(stem)));
  }
  auto answer = testing::http_request(port, "GET", "/api/keys", session_cookie(pip_id));
  ASSERT_EQ(answer.status, 200) << answer.body;
  json::Value keys = testing::parse_json(answer.body);
  ASSERT_EQ(keys.size(), 3u);
  const std::string order[] = {testing::id16("zz"), testing::id16("aa"), testing::id16("mm")};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(keys[i]["id"], order[i]);
    EXPECT_EQ(keys[i]["name"], "same");
  }
  // The list must not give away the stored hash of a key either.
  EXPECT_EQ(answer.body.find(key_hash("zz")), std::string::npos);
}

TEST_F(McpKeys, TheSessionHoldsOnlyItsOwnWorld) {
  const std::string world_b = add_world(gm_id, "Marsh");  // launched: A stops
  // Pip's roles differ on purpose, GM in A and player in B, so a session carried from A into B
  // would hold rights he lacks there.
  set_role(world_b, pip_id, Role::player);
  set_role(world_a, pip_id, Role::gm);
  // Adding B made it the running world, so A has to be launched again before the session opens.
  launch(world_a);
  auto session = testing::run(open_ai_session(*state, key_user_of(pip_id, "Pip")));
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->world_id, world_a);
  EXPECT_EQ(session->user.role, Role::gm);
  // Reuses the one session at each call, so what changes between the calls is the running world
  // alone.
  auto world_of = [&] {
    return testing::run(on_session_world(*state, *session, [](LiveWorld& world) {
      return ApiResult<std::string>(world.world.id);
    }));
  };
  auto held = world_of();
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(*held, world_a);
  // The GM of A is a player in B: a session opened in A must not act in B.
  launch(world_b);
  auto switched = world_of();
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().message, "no game is running");
  // A stopped world and a switched one give the same sentence: to the session, its own game no
  // longer runs.
  ASSERT_TRUE(testing::run(stop_world(*state)));
  EXPECT_EQ(failure_of(world_of()), "no game is running");
}

// A world switched between the session's opening and its tool: every world tool refuses, as
// the table tools do, and the world now running keeps its documents.
TEST_F(McpKeys, WorldToolsRefuseAWorldLaunchedSinceTheSessionOpened) {
  const std::string world_b = add_world(gm_id, "Marsh");
  // Gemma is GM in both worlds, so the refusals below can't come from a missing right in B.
  set_role(world_b, gm_id, Role::gm);
  launch(world_a);
  auto opened = testing::run(open_ai_session(*state, key_user_of(gm_id, "Gemma")));
  ASSERT_TRUE(opened) << opened.error().message;
  const AiSession session = *opened;
  launch(world_b);
  // Both values are read after B's launch, so they describe the world that a misdirected change
  // would hit.
  const std::uint64_t seq_before = state->live->seq;
  const std::size_t documents_before = state->live->docs.size();
  const AccessKey& key = session.key;
  // One object serves several tools: search, create_entry and update_entry each pick their members
  // from it.
  const json::Value entry = testing::parse_json(R"({"name":"Mill","id":"x","text":"t"})");
  const json::Value actor = testing::parse_json(R"({"kind":"actor","name":"Ogre"})");
  using Body = std::function<boost::asio::awaitable<ToolOutcome>()>;
  // The tool functions are called directly with the old session. `call_tool` takes a key user
  // instead and would open a new session for B, which hides the case under test.
  const std::pair<std::string_view, Body> bodies[] = {
      {"world_info", [&] { return tool_world_info(*state, session); }},
      {"search", [&] { return tool_search(*state, session, entry); }},
      {"read", [&] { return tool_read(*state, session, "x"); }},
      {"create_entry", [&] { return tool_create_entry(*state, key, session, entry); }},
      {"update_entry", [&] { return tool_update_entry(*state, key, session, entry); }},
      {"create_document", [&] { return tool_create_document(*state, key, session, actor); }},
      {"update_document",
       [&] { return tool_update_document(*state, key, session, DocumentUpdate{"x", entry, std::nullopt}); }},
      {"delete_document", [&] { return tool_delete_document(*state, key, session, "x"); }},
  };
  // Each coroutine is created and run here, after the switch to B, and must find out about it by
  // itself.
  for (const auto& [name, body] : bodies)
    EXPECT_EQ(failure_of(testing::run(body())), "no game is running") << name;
  // An unchanged sequence number and document count show that the refusals came before any change.
  EXPECT_EQ(state->live->seq, seq_before);
  EXPECT_EQ(state->live->docs.size(), documents_before);
}

TEST_F(McpKeys, OneSnapshotPerWorldBeforeAiChangesAcrossWorlds) {
  // Reading is no writing call, so it takes no snapshot.
  EXPECT_EQ(failure_of(call("read", R"({"id":""})")), "id is required");
  EXPECT_EQ(ai_snapshots_of(world_a), 0u);
  // The call lacks its id and changes nothing, yet counts as a writing call: the snapshot comes
  // before the tool checks its arguments.
  EXPECT_EQ(failure_of(call("delete_document")), "id is required");
  EXPECT_EQ(ai_snapshots_of(world_a), 1u);
  // A second writing call in the same world finds the marker set and adds nothing.
  EXPECT_EQ(failure_of(call("update_document", R"({"id":"x","patch":{}})")), "give a patch or an ownership");
  EXPECT_EQ(ai_snapshots_of(world_a), 1u);

  const std::string world_b = add_world(gm_id, "Marsh");
  EXPECT_EQ(failure_of(call("delete_document")), "id is required");
  EXPECT_EQ(ai_snapshots_of(world_b), 1u);
  // The marker remembers just the last world. After A, then B, it names B, so going back to A
  // takes a second snapshot there while B keeps its one.
  launch(world_a);
  EXPECT_EQ(failure_of(call("delete_document")), "id is required");
  EXPECT_EQ(ai_snapshots_of(world_a), 2u);
  EXPECT_EQ(ai_snapshots_of(world_b), 1u);
}

TEST_F(McpKeys, TwoWritersAtOnceGetOneSnapshotHoldingNeitherChange) {
  // Stand-ins for two writing tools: the snapshot first, then a change to the running world.
  auto writer = [this](std::string stem) -> boost::asio::awaitable<void> {
    co_await snapshot_before_ai_changes(*state);
    // The world lock is taken only once the snapshot call has returned. A writer let through too
    // early would get its document into the copy.
    AsyncMutex::Guard live = co_await state->live_mutex.lock();
    Document document = testing::doc(stem, DocKind::journal);
    EXPECT_TRUE(upsert_document(state->live->db, document));
  };
  {
    auto live = state->live_mutex.lock_blocking();
    ASSERT_TRUE(upsert_document(state->live->db, testing::doc("before", DocKind::journal)));
  }
  // Two threads, so that the second writer can run even while the first one's thread waits for the
  // database.
  boost::asio::thread_pool runtime(2);
  // The server database is busy a while, so the first writer's snapshot has to wait for it:
  // the second writer must wait too rather than change the world before the copy.
  std::optional<ServerDatabase::Held> busy(state->db.hold());
  auto first = boost::asio::co_spawn(runtime, writer("first"), boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime, writer("second"), boost::asio::use_future);
  // Gives both writers time to reach the snapshot while the database is busy. On a slow machine
  // the overlap may be missed, but the test doesn't fail for that.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Must come before the `get` calls, which would otherwise wait for writers that wait for this
  // hold. `get` also rethrows what a writer threw.
  busy.reset();
  first.get();
  second.get();
  runtime.join();

  std::vector<SnapshotRow> snapshots;
  {
    auto hold = state->db.hold();
    snapshots = list_snapshots(state->db.connection, world_a).value();
  }
  // Leaves the AI snapshots alone, so one for another reason can't disturb the count or the index
  // 0 below.
  std::erase_if(snapshots, [](const SnapshotRow& row) { return row.reason != ai_snapshot_reason; });
  ASSERT_EQ(snapshots.size(), 1u);
  // A snapshot is itself a world database, so it can be opened and its documents compared with
  // what the world held before the writers.
  auto copy = open_world_db(snapshot_path(folder / "worlds" / world_a, snapshots[0].id)).value();
  std::vector<std::string> copied;
  const std::vector<Document> documents = load_documents(copy).value();
  for (const Document& document : documents) copied.push_back(document.id);
  EXPECT_EQ(copied, std::vector<std::string>{testing::id16("before")});
}

TEST_F(McpKeys, AFailedSnapshotIsLoggedTheToolGoesOnAndTheNextCallRetries) {
  CapturedLog log;
  // Refusing the new row in `snapshots` makes the snapshot fail while the world and the tools keep
  // working.
  sql("CREATE TRIGGER refuse_snapshots BEFORE INSERT ON snapshots BEGIN SELECT RAISE(ABORT, 'no room'); END");
  // The tool's own complaint about its arguments shows that it ran on after the failed snapshot.
  EXPECT_EQ(failure_of(call("delete_document")), "id is required");
  EXPECT_EQ(ai_snapshots_of(world_a), 0u);
  EXPECT_TRUE(log.holds("could not take the snapshot before AI changes"));
  sql("DROP TRIGGER refuse_snapshots");
  // No world was launched in between, so this snapshot is taken only because the failure left the
  // marker unset.
  EXPECT_EQ(failure_of(call("delete_document")), "id is required");
  EXPECT_EQ(ai_snapshots_of(world_a), 1u);
}

// A tool that fails on the disk or a database tells the agent what it always told it, and the
// failure is logged once, as a storage failure of that tool, where the tool's answer is made.
TEST_F(McpKeys, ToolsFailingOnStorageAnswerAsBeforeAndAreLoggedOnce) {
  // A real image, so that the upload passes the checks on its content and gets as far as the
  // store.
  const std::string png =
      assets::render_svg_png(R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)", 4).value();
  const fs::path store_tmp = state->assets.root / "tmp";
  // The metadata file of an asset of this hash is a folder: it can't be read.
  const std::string unreadable_hash(64, 'c');
  const fs::path unreadable_meta = state->assets.meta_path(assets::parse_content_hash(unreadable_hash).value());
  // What the store says when its temporary folder is a file.
  auto store_failure = [&] {
    // Asks the store directly for its failure text, which spares the test from spelling it out. It
    // works only while the temporary folder is blocked.
    auto stored = assets::store_asset(state->assets, png, "x.png");
    EXPECT_FALSE(stored);
    return stored ? std::string() : assets::describe_asset_error(stored.error());
  };
  struct Case {
    std::string_view tool;
    json::Value args;
    std::function<void()> fail;
    std::function<void()> mend;
    std::function<std::string()> answer;  // read while the failure holds
  };
  auto refuse_world_writes = [&] {
    // The trigger's own words end up in the answer: "no room" becomes "batch not stored: no room".
    world_sql("CREATE TRIGGER refuse BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'no room'); END");
  };
  auto allow_world_writes = [&] { world_sql("DROP TRIGGER refuse"); };
  // Wraps a fixed sentence as a function to fit `answer`. The captured view stays valid because it
  // points at a string literal.
  auto text = [](std::string_view text) { return [text] { return std::string(text); }; };
  const Case cases[] = {
      {"chat", {{"text", "hello"}}, refuse_world_writes, allow_world_writes, text("batch not stored: no room")},
      {"create_entry", {{"name", "Mill"}}, refuse_world_writes, allow_world_writes, text("batch not stored: no room")},
      {"read", {{"id", "x"}}, [&] { sql("ALTER TABLE members RENAME TO members_away"); },
       [&] { sql("ALTER TABLE members_away RENAME TO members"); }, text("no such table: members")},
      {"upload_asset",
       {{"filename", "x.png"},
        {"data_base64",
         shared::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()))}},
       [&] {
         fs::remove_all(store_tmp);
         test_support::write_file(store_tmp, "in the way");
       },
       [&] {
         fs::remove(store_tmp);
         fs::create_directory(store_tmp);
       },
       store_failure},
      {"set_image", {{"id", "x"}, {"asset", "asset:" + unreadable_hash + ".png"}, {"as", "image"}},
       [&] { fs::create_directories(unreadable_meta); }, [&] { fs::remove_all(unreadable_meta); },
       text("no such asset")},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    c.fail();
    // Read between `fail` and `mend`, since the store's text can be had only while the failure
    // holds.
    const std::string expected = c.answer();
    EXPECT_EQ(tool_answer(c.tool, c.args), std::pair(expected, true)) << c.tool;
    c.mend();
    // The first count wants the storage failure logged once under the tool's name; the second,
    // that no other line about an MCP tool was logged beside it.
    EXPECT_EQ(log.count(fmt::format("MCP tool {}: storage failure", c.tool)), 1) << c.tool;
    EXPECT_EQ(log.count("MCP tool"), 1) << c.tool;
  }
  // Mended, the same calls are refused as the agent's to mend, and nothing is logged.
  CapturedLog log;
  // Index 4 is the set_image case. With the folder gone the asset is plainly absent: the agent
  // reads the same sentence as before, and only the log tells the two causes apart.
  EXPECT_EQ(tool_answer("set_image", cases[4].args), std::pair(std::string("no such asset"), true));
  EXPECT_EQ(tool_answer("read", {{"id", "x"}}), std::pair(std::string("no such document (or you can't see it)"), true));
  EXPECT_EQ(log.count("MCP tool"), 0);
}

// The key answers' exact text: the new key's members then its secret, and the list of keys
// with a key never used as null.
TEST_F(McpKeys, KeyAnswersListEveryMemberInOrder) {
  // The quotes in the name must come back escaped in the answers, here and in the list.
  auto created = testing::http_request(port, "POST", "/api/keys", session_cookie(pip_id), R"({"name":"my \"bot\""})");
  ASSERT_EQ(created.status, 200) << created.body;
  // Set after the key was made, so the creating answer has null and the later list has 7.
  sql("UPDATE access_keys SET last_used = 7 WHERE user_id = '" + pip_id + "'");
  std::vector<AccessKey> keys;
  {
    auto hold = state->db.hold();
    // Gemma's key from the set-up comes first and Pip's new one second, which the indexes below
    // rely on.
    keys = list_access_keys(state->db.connection, gm_id).value();
    std::vector<AccessKey> pips = list_access_keys(state->db.connection, pip_id).value();
    keys.insert(keys.end(), pips.begin(), pips.end());
  }
  ASSERT_EQ(keys.size(), 2u);
  const AccessKey& gm = keys[0];
  const AccessKey& pip = keys[1];
  const std::string secret = testing::parse_json(created.body)["secret"].get<std::string>();
  // Compares the raw text, since parsed JSON would not show a change in the order of members.
  EXPECT_EQ(created.body, fmt::format(R"({{"id":"{}","user_id":"{}","name":"my \"bot\"","created":{},"last_used":null,)"
                                      R"("secret":"{}"}})",
                                      pip.id, pip_id, pip.created, secret));
  EXPECT_EQ(testing::http_request(port, "GET", "/api/keys", session_cookie(gm_id)).body,
            fmt::format(R"([{{"id":"{}","user_id":"{}","name":"agent","created":{},"last_used":null}}])", gm.id, gm_id,
                        gm.created));
  EXPECT_EQ(testing::http_request(port, "GET", "/api/keys", session_cookie(pip_id)).body,
            fmt::format(R"([{{"id":"{}","user_id":"{}","name":"my \"bot\"","created":{},"last_used":7}}])", pip.id,
                        pip_id, pip.created));
}

}  // namespace
}  // namespace kestu::server
