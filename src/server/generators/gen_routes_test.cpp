// The generator routes on a real application state: the administrator's save with its stored
// form (no plain header value in server.sqlite, the key file 0600), a failing database, and
// the GM's request checks and house style.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/db/server_db.hpp"
#include "server/generators/gen_admin.hpp"
#include "server/generators/gen_requests.hpp"
#include "server/generators/gen_run.hpp"
#include "server/generators/gen_secrets.hpp"
#include "server/http/router.hpp"
#include "testing/captured_log.hpp"

namespace kestu::server {
namespace {

struct GenRoutes : testing::AccountsFixture {
  // Builds a new router with both route sets for each request and waits for the answer, so
  // whatever one call leaves for the next lives in `state`.
  http::Response call(std::string method, std::string target, const std::string& user_id,
                      std::optional<std::string> body = std::nullopt) {
    http::Request request = signed_in(user_id, std::move(method));
    testing::set_target(request, std::move(target));
    if (body) request = with_json(std::move(request), std::move(*body));
    http::Router router;
    add_routes(router, generator_admin_routes());
    add_routes(router, generation_routes());
    return testing::run(http::dispatch(router, state, request));
  }

  // None means the key has no row. A failed read gives none as well, but also fails the test, so
  // the two aren't confused. It takes the database hold itself; the tests end their own hold
  // blocks before calling it.
  std::optional<std::string> stored_setting(std::string_view key) {
    auto hold = state->db.hold();
    auto value = get_setting(state->db.connection, key);
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }
};

// The empty id marks a new server, for which the save makes an id; later saves send that id back
// to mean the same server.
constexpr std::string_view saved_body =
    R"({"servers":[{"id":"","name":"Gen","url":"https://gen.example/mcp","header_name":"X-Api-Key","header_value":"sk-very-secret"}],)"
    R"("image":null,"model":null})";

TEST_F(GenRoutes, TheSaveKeepsTheHeaderValueEncryptedAndNeverAnswersIt) {
  std::string admin = add_user("Admin", true);
  std::string player = add_user("Pip");
  EXPECT_EQ(call("GET", "/api/generators", player).body, R"({"error":"server admin only"})");
  EXPECT_EQ(call("GET", "/api/generators", admin).body, R"({"servers":[],"image":null,"model":null})");
  EXPECT_EQ(call("PUT", "/api/generators", player, "{\"servers\":7}").status, 422);  // the body before the rights

  auto saved = call("PUT", "/api/generators", admin, std::string(saved_body));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body.find("sk-very-secret"), std::string::npos);
  EXPECT_NE(saved.body.find(R"("header_name":"X-Api-Key","has_header":true})"), std::string::npos) << saved.body;
  std::string id = json::parse(saved.body)->at("servers")[0]["id"].get<std::string>();
  EXPECT_EQ(id.size(), 16u);

  auto stored = stored_setting("generators");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("sk-very-secret"), std::string::npos) << *stored;
  // The prefix shows that the value was stored encrypted, which the missing plain text alone
  // wouldn't: a dropped value would pass that check too.
  EXPECT_NE(stored->find("\"header_value\":\"enc:v1:"), std::string::npos) << *stored;
  struct stat info {};
  ASSERT_EQ(::stat((folder / generator_key_file).c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Sent back without its value, the server keeps it; the answer still shows only the flag.
  std::string again = R"({"servers":[{"id":")" + id + R"(","name":"Gen","url":"https://gen.example/mcp","header_name":"X-Api-Key","has_header":true}]})";
  auto kept = call("PUT", "/api/generators", admin, again);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_NE(kept.body.find("\"has_header\":true"), std::string::npos);
  // Reading the configuration decrypts one layer. Had the save encrypted the kept value a second
  // time, this would give a text starting with "enc:v1:" instead of the plain value.
  auto config = testing::run(read_gen_config(*state));
  ASSERT_EQ(config.servers.size(), 1u);
  EXPECT_EQ(config.servers[0].header_value, "sk-very-secret");

  // A plain http server on a public address never gets the header.
  auto refused = call("PUT", "/api/generators", admin,
                      R"({"servers":[{"id":")" + id + R"(","name":"Gen","url":"http://8.8.8.8/mcp","has_header":true}]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"a generator's header is only sent over https://"})");
  // In the raw string \r\n stays as JSON escapes, which the parser turns into a real line break.
  // Sent as it is, that would end the header and begin a second one.
  auto injected = call("PUT", "/api/generators", admin,
                       R"({"servers":[{"id":"","name":"G","url":"https://g","header_name":"X-K","header_value":"a\r\nHost: evil"}]})");
  EXPECT_EQ(injected.body, R"({"error":"a generator's header can't be sent as it is"})");
  // Both refused saves left the stored server and its value as they were.
  EXPECT_EQ(testing::run(read_gen_config(*state)).servers[0].header_value, "sk-very-secret");
}

TEST_F(GenRoutes, ADatabaseFailureAnswers500AndChangesNothing) {
  std::string admin = add_user("Admin", true);
  // This save puts the row in place. The trigger below fires on UPDATE, so without an existing row
  // the next save would be an insert and wouldn't fail.
  ASSERT_EQ(call("PUT", "/api/generators", admin, std::string(saved_body)).status, 200);
  auto before = stored_setting("generators");
  {
    auto hold = state->db.hold();
    ASSERT_TRUE(execute_batch(state->db.connection,
                              "CREATE TRIGGER refuse_generators BEFORE UPDATE ON settings "
                              "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;"));
  }
  auto failed = call("PUT", "/api/generators", admin, R"({"servers":[]})");
  EXPECT_EQ(failed.status, 500);
  // The text given to RAISE comes through to the administrator's answer, so the cause of the
  // failure can be read there.
  EXPECT_NE(failed.body.find("disk on fire"), std::string::npos) << failed.body;
  EXPECT_EQ(stored_setting("generators"), before);
  {
    auto hold = state->db.hold();
    // The trigger goes first, so that the next failure comes from the missing table. Renaming
    // keeps the rows, which lets the test bring the same configuration back afterwards.
    ASSERT_TRUE(execute_batch(state->db.connection, "DROP TRIGGER refuse_generators; ALTER TABLE settings RENAME TO gone;"));
  }
  // The stored configuration can't be read for its kept values: nothing is written.
  EXPECT_EQ(call("PUT", "/api/generators", admin, R"({"servers":[]})").status, 500);
  {
    auto hold = state->db.hold();
    ASSERT_TRUE(execute_batch(state->db.connection, "ALTER TABLE gone RENAME TO settings;"));
  }
  // Compared as stored text, nonce included: even encrypting the same value again would show up as
  // a difference.
  EXPECT_EQ(stored_setting("generators"), before);
}

// The key file the data folder won't give: the same 500 answer as before, now a storage failure
// logged once, and neither the log nor the answer ever holds the header value.
TEST_F(GenRoutes, AKeyFileThatCantBeReadIsALoggedStorageFailure) {
  std::string admin = add_user("Admin", true);
  const std::filesystem::path key_file = folder / generator_key_file;
  // A directory in the key file's place exists but yields no 32 bytes, so the save must report it
  // rather than make a new key. Unlike removed permissions, this also fails when the tests run as
  // root.
  std::filesystem::create_directory(key_file);
  test_support::CapturedLog log;
  auto failed = call("PUT", "/api/generators", admin, std::string(saved_body));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"the key file )" + key_file.string() + R"( can't be read"})");
  EXPECT_EQ(log.count("storage failure"), 1);
  EXPECT_TRUE(log.holds("reading the generator key: the key file " + key_file.string()));
  EXPECT_EQ(log.count("sk-very-secret"), 0);
  // The key is needed before the configuration can be written, so the failed save leaves no row at
  // all.
  EXPECT_FALSE(stored_setting("generators"));
}

// A generated link follows the settings file: the generator's own origin is always trusted,
// any other local address only with `fetch_private_addresses`. Port 1 on loopback is closed, so
// an allowed download fails connecting rather than at the address check.
TEST_F(GenRoutes, GeneratedLinksFollowTheFetchPrivateAddressesSetting) {
  const GenServer generator{
      .id = "g", .name = "Gen", .url = "http://127.0.0.1:8931/mcp", .header_name = {}, .header_value = {}};
  // Same host as the generator but another port, so it is a different origin and gets no trust
  // from `trusted_origin`.
  const std::string elsewhere = "http://127.0.0.1:1/picture.png";
  const std::string local_refusal = "couldn't fetch it: that address is on this computer or its local network";
  for (bool allowed : {false, true}) {
    {
      // The settings may not be loaded in this fixture, so they are created when absent. The block
      // releases the lock before the policy is built.
      std::unique_lock lock(state->settings_mutex);
      if (!state->settings_in_effect) state->settings_in_effect.emplace();
      state->settings_in_effect->fetch_private_addresses = allowed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    FetchPolicy policy = generated_link_policy(*state, generator, deadline);
    EXPECT_EQ(policy.allow_private_addresses, allowed);
    EXPECT_EQ(policy.trusted_origin, "http://127.0.0.1:8931");
    // The deadline was set 5 seconds ahead, so whatever limit the settings give, at most 5000 ms
    // may be left for the download.
    EXPECT_LE(policy.time_limit, std::chrono::milliseconds(5000));
    auto fetched = fetch_limited_blocking(elsewhere, policy);
    ASSERT_FALSE(fetched);
    // When allowed, the exact connection error doesn't matter; it is enough that the download got
    // past the address check.
    if (allowed)
      EXPECT_NE(fetched.error(), local_refusal);
    else
      EXPECT_EQ(fetched.error(), local_refusal);
  }
}

TEST_F(GenRoutes, RequestChecksAndHouseStyle) {
  std::string gm = add_user("Gamemaster");
  std::string assistant = add_user("Helper");
  std::string world = add_world(gm);
  set_role(world, assistant, Role::assistant_gm);
  EXPECT_EQ(call("GET", "/api/generate", assistant).body, R"({"error":"GM only"})");
  // A world without settings or jobs still answers the whole shape, with an empty style and an
  // empty job list.
  EXPECT_EQ(call("GET", "/api/generate", gm).body, R"({"image":false,"model":false,"style":"","jobs":[]})");

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // The delimiter X is needed because the text itself holds a closing bracket followed by a quote,
  // which would end a plain raw string.
  const std::string not_set_up = R"X({"error":"no image generator is set up (Setup → Generators)"})X";
  std::string three_byte_letters;
  // The prompt limit counts bytes of UTF-8: 1334 letters of 3 bytes are 4002 bytes, over 4000
  // although there are far fewer characters.
  for (int i = 0; i < 1334; ++i) three_byte_letters += "語";
  // The answer that no generator is set up means the prompt passed its checks, as with 4000
  // letters left after trimming. An unknown kind or a missing prompt fails earlier with 422, even
  // when the prompt is empty; their empty `answer` means that the body isn't compared.
  const Case cases[] = {
      {R"({"kind":"image","prompt":"   "})", 400, R"({"error":"a prompt must be 1–4000 characters"})"},
      {R"({"kind":"image","prompt":"  )" + std::string(4000, 'a') + R"(  "})", 400, not_set_up},
      {R"({"kind":"image","prompt":")" + std::string(4001, 'a') + R"("})", 400, R"({"error":"a prompt must be 1–4000 characters"})"},
      {R"({"kind":"image","prompt":")" + three_byte_letters + R"("})", 400, R"({"error":"a prompt must be 1–4000 characters"})"},
      {R"({"kind":"model","prompt":"a ship"})", 400, R"X({"error":"no 3D model generator is set up (Setup → Generators)"})X"},
      {R"({"kind":"video","prompt":""})", 422, ""},
      {R"({"kind":"image"})", 422, ""},
  };
  for (const Case& c : cases) {
    auto answer = call("POST", "/api/generate", gm, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 60);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer) << c.body.substr(0, 60);
    }
  }

  std::string two_byte_letters;
  // 1000 letters of 2 bytes make 2000 bytes, so the style limit counts bytes as well.
  for (int i = 0; i < 1000; ++i) two_byte_letters += "é";
  EXPECT_EQ(call("PUT", "/api/generate/style", gm, R"({"style":")" + two_byte_letters + R"("})").body,
            R"({"error":"the house style is limited to 1000 characters"})");
  // Trimming comes before the limit: 1004 characters are sent and the 1000 that remain are
  // accepted and stored.
  auto set = call("PUT", "/api/generate/style", gm, R"({"style":"  )" + std::string(1000, 'i') + R"(  "})");
  EXPECT_EQ(set.body, "null");
  EXPECT_EQ(stored_setting("generate_style:" + world), std::string(1000, 'i'));
  // A blank style removes the world's row instead of storing an empty text.
  EXPECT_EQ(call("PUT", "/api/generate/style", gm, R"({"style":" \t "})").body, "null");
  EXPECT_FALSE(stored_setting("generate_style:" + world));
  EXPECT_EQ(call("GET", "/api/generate/NoSuchJob0000000", gm).body, R"({"error":"no such job"})");
}

}  // namespace
}  // namespace kestu::server
