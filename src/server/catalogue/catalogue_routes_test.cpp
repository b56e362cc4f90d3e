// The catalogue's handlers on a real application state in a temporary folder, each run to
// its end on a runtime of its own. The sign-in gate is not part of these handlers: they get
// the signed-in caller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/state/app_state.hpp"
#include "server/catalogue/systems_api.hpp"
#include "server/systems/world_content.hpp"
#include "server/catalogue/worlds.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

// The answer, whether the handler succeeded or refused.
http::Response run(boost::asio::awaitable<http::Reply> task) {
  boost::asio::io_context context;
  std::optional<http::Reply> reply;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr failure, http::Reply result) {
    if (failure) std::rethrow_exception(failure);
    reply = std::move(result);
  });
  context.run();
  if (!reply) return http::empty_response(599);
  return *reply ? std::move(**reply) : std::move(reply->error().response);
}

http::Request request(std::vector<std::pair<std::string, std::string>> captures = {},
                      std::optional<std::string> json_body = std::nullopt, std::string query = "") {
  http::Request out;
  out.captures = std::move(captures);
  out.query = std::move(query);
  if (json_body) {
    out.headers.set("content-type", "application/json");
    out.body = std::move(json_body);
  }
  return out;
}

struct CatalogueRoutes : ::testing::Test {
  fs::path data = fs::temp_directory_path() / ("kestu-catalogue-" + std::to_string(::getpid()));
  AppStatePtr state;
  Account admin{"AdminUser0000001", "Admin", true};
  Account player{"PlayerUser000001", "Player", false};

  void SetUp() override {
    fs::remove_all(data);
    auto opened = open_app_state(data, fs::path(KESTU_SOURCE_DIR) / "bundle/systems", std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    state = *opened;
    std::lock_guard lock(state->db_mutex);
    ASSERT_TRUE(insert_user(state->db, admin.id, admin.name, true));
    ASSERT_TRUE(insert_user(state->db, player.id, player.name, false));
  }
  void TearDown() override {
    state.reset();
    fs::remove_all(data);
  }

  json::Value answer_json(const http::Response& response) {
    auto value = json::parse(response.body);
    EXPECT_TRUE(value) << response.body;
    return value ? *value : json::Value();
  }
};

TEST_F(CatalogueRoutes, NonAdministratorsAreRefusedAfterTheirBodyIsRead) {
  auto listed = request();
  EXPECT_EQ(run(list_worlds_handler(*state, listed, player)).body, R"({"error":"server admin only"})");
  auto created = request({}, R"({"title":"T","system":"generic"})");
  EXPECT_EQ(run(create_world_handler(*state, created, player)).status, 403);
  auto malformed = request({}, R"({"title":"T"})");
  auto refused = run(create_world_handler(*state, malformed, player));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body.rfind("Failed to deserialize the JSON body into the target type: missing field `system`", 0), 0u)
      << refused.body;
  auto launch = request({{"id", "Whatever00000000"}});
  EXPECT_EQ(run(launch_world_handler(*state, launch, player)).status, 403);
  auto stop = request();
  EXPECT_EQ(run(stop_world_handler(*state, stop, player)).status, 403);
  auto members = request({{"id", "Whatever00000000"}});
  EXPECT_EQ(run(world_members_handler(*state, members, player)).status, 403);
  auto content = request({{"id", "no-such-system"}});
  EXPECT_EQ(run(system_content_handler(*state, content, player)).status, 403);
}

TEST_F(CatalogueRoutes, CreateListLaunchStop) {
  auto empty = request();
  EXPECT_EQ(run(list_worlds_handler(*state, empty, admin)).body, "[]");

  auto bad_title = request({}, R"({"title":" \t ","system":"dnd5e"})");
  EXPECT_EQ(run(create_world_handler(*state, bad_title, admin)).body, R"({"error":"title must be 1–100 characters"})");
  auto runtime = request({}, R"({"title":"T","system":"custom"})");
  EXPECT_EQ(run(create_world_handler(*state, runtime, admin)).body, R"({"error":"unknown game system"})");

  auto create = request({}, R"(["  Keep  ","dnd5e"])");
  auto created = run(create_world_handler(*state, create, admin));
  ASSERT_EQ(created.status, 200) << created.body;
  json::Value world = answer_json(created);
  EXPECT_EQ(world["title"].get<std::string>(), "Keep");
  EXPECT_EQ(world["content"]["ruleset"].get<std::string>(), "srd51");
  EXPECT_TRUE(world["last_played"].is_null());
  const std::string id = world["id"].get<std::string>();

  auto list = request();
  json::Value listed = answer_json(run(list_worlds_handler(*state, list, admin)));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["active"].get<bool>(), false);
  EXPECT_EQ(listed[0]["players"].get<std::uint64_t>(), 1u);

  auto members = request({{"id", id}});
  EXPECT_EQ(run(world_members_handler(*state, members, admin)).body,
            R"([{"id":"AdminUser0000001","name":"Admin","role":"gm"}])");
  auto nobody = request({{"id", "NoSuchWorld00000"}});
  EXPECT_EQ(run(world_members_handler(*state, nobody, admin)).body, "[]");

  auto launch = request({{"id", id}});
  auto launched = run(launch_world_handler(*state, launch, admin));
  ASSERT_EQ(launched.status, 200) << launched.body;
  EXPECT_TRUE(answer_json(launched)["last_played"].is_number_integer());
  listed = answer_json(run(list_worlds_handler(*state, list, admin)));
  EXPECT_EQ(listed[0]["active"].get<bool>(), true);

  auto missing = request({{"id", "NoSuchWorld00000"}});
  EXPECT_EQ(run(launch_world_handler(*state, missing, admin)).body, R"({"error":"no such world"})");

  auto stop = request();
  auto stopped = run(stop_world_handler(*state, stop, admin));
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "");
  listed = answer_json(run(list_worlds_handler(*state, list, admin)));
  EXPECT_EQ(listed[0]["active"].get<bool>(), false);
  EXPECT_EQ(run(stop_world_handler(*state, stop, admin)).status, 200);  // nothing runs: still fine
}

TEST_F(CatalogueRoutes, SystemListingAndContentOffers) {
  auto listing_request = request();
  json::Value listing = answer_json(run(list_systems_handler(*state, listing_request, player)));
  std::vector<std::string> ids;
  for (const auto& system : listing) ids.push_back(system["id"].get<std::string>());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "dnd5e"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "generic"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "custom"), ids.end());

  {
    std::lock_guard lock(state->db_mutex);
    PackRow pack;
    pack.id = "dnd5e.monsters";
    pack.label = "Monsters";
    pack.kind = "Actor";
    pack.system = "dnd5e";
    pack.source = "Built-in";
    pack.players = true;
    ASSERT_TRUE(upsert_pack(state->db, pack));
    pack.id = "other.pack";
    pack.system = "other";
    ASSERT_TRUE(upsert_pack(state->db, pack));
  }
  auto unknown = request({{"id", "nope"}});
  EXPECT_EQ(run(system_content_handler(*state, unknown, admin)).body, R"({"error":"no such game system"})");
  auto twice = request({{"id", "dnd5e"}}, std::nullopt, "ruleset=a&ruleset=b");
  EXPECT_EQ(run(system_content_handler(*state, twice, admin)).status, 400);
  auto content = request({{"id", "dnd5e"}}, std::nullopt, "ruleset=gritty&other=1");
  json::Value offers = answer_json(run(system_content_handler(*state, content, admin)));
  ASSERT_EQ(offers.size(), 1u) << json::write(offers);
  EXPECT_EQ(offers[0]["id"].get<std::string>(), "dnd5e.monsters");
  EXPECT_EQ(offers[0]["on"].get<bool>(), true);
  EXPECT_EQ(offers[0]["take"].get<bool>(), false);  // monsters are not takeable
  EXPECT_EQ(offers[0]["new"].get<bool>(), false);
  auto generic = request({{"id", "generic"}});
  EXPECT_EQ(answer_json(run(system_content_handler(*state, generic, admin))).size(), 2u);
}

TEST_F(CatalogueRoutes, NamedHandlersRunTheSignInGateFirst) {
  EXPECT_FALSE(catalogue_handler_named("login"));
  for (std::string_view name : {"list_worlds_handler", "create_world_handler", "launch_world_handler",
                                "stop_world_handler", "world_members_handler", "list_systems_handler",
                                "system_content_handler"}) {
    auto handler = catalogue_handler_named(name);
    ASSERT_TRUE(handler) << name;
    auto anonymous = request({{"id", "x"}}, R"({"title":"T"})");  // even a bad body: 401 comes first
    auto answer = run((*handler)(state, anonymous));
    EXPECT_EQ(answer.status, 401) << name;
    EXPECT_EQ(answer.body, R"({"error":"not signed in"})") << name;
  }
}

}  // namespace
}  // namespace kestu::server
