// The catalogue's routes on a real application state in a temporary folder, gates included,
// each request answered to its end on a runtime of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/catalogue/systems_api.hpp"
#include "server/catalogue/worlds.hpp"
#include "server/db/server_db.hpp"
#include "server/state/app_state.hpp"
#include "server/systems/pack_rows.hpp"
#include "server/systems/world_content.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

// Each test opens its own application state on an empty folder, with one administrator and one
// ordinary player already in the database. No world exists until a test creates one.
struct CatalogueRoutes : ::testing::Test {
  // Declared before `data`, which copies its path, and before `state`, so that the folder is
  // destroyed after both.
  test_support::ScratchFolder scratch{"catalogue"};
  fs::path data = scratch.path;
  AppStatePtr state;
  Account admin{"AdminUser0000001", "Admin", true};
  Account player{"PlayerUser000001", "Player", false};

  void SetUp() override {
    // The systems are the real ones from the source tree, so the tests that name "dnd5e" or
    // "generic" depend on that folder.
    auto opened = open_app_state(data, fs::path(KESTU_SOURCE_DIR) / "bundle/systems", std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    state = *opened;
    // Held only until the end of SetUp, because the routes need the same database afterwards.
    auto lock = state->db.hold();
    ASSERT_TRUE(insert_user(state->db.connection, admin.id, admin.name, true));
    ASSERT_TRUE(insert_user(state->db.connection, player.id, player.name, false));
  }
  // Lets go of the state while the scratch folder still exists.
  void TearDown() override { state.reset(); }

  // The catalogue's answer to `method` on `target` (path and query), signed in as `caller`
  // when one is given.
  http::Response call(std::string method, std::string target, const Account* caller,
                      std::optional<std::string> json_body = std::nullopt) {
    http::Request request;
    request.method = std::move(method);
    testing::set_target(request, std::move(target));
    if (caller) {
      // Starts a new session for each call. The cookie text also carries attributes, and a client
      // sends back only the part before the first semicolon: "name=value; Path=/" becomes
      // "name=value".
      auto cookie = testing::run(start_session(*state, caller->id, false));
      EXPECT_TRUE(cookie);
      if (cookie) request.headers.add("cookie", cookie->substr(0, cookie->find(';')));
    }
    if (json_body) {
      request.headers.set("content-type", "application/json");
      request.body = std::move(json_body);
    }
    http::Router router;
    add_routes(router, catalogue_routes());
    return testing::run(http::dispatch(router, state, request));
  }

  json::Value answer_json(const http::Response& response) {
    // On text that isn't JSON the expectation fails and shows the body, and the caller gets a null
    // value in place of a crash.
    auto value = json::parse(response.body);
    EXPECT_TRUE(value) << response.body;
    return value ? *value : json::Value();
  }
};

TEST_F(CatalogueRoutes, NonAdministratorsAreRefusedAfterTheirBodyIsRead) {
  EXPECT_EQ(call("GET", "/api/worlds", &player).body, R"({"error":"server admin only"})");
  EXPECT_EQ(call("POST", "/api/worlds", &player, R"({"title":"T","system":"generic"})").status, 403);
  // The missing field is reported even to a player, so this route reads its body before it checks
  // for an administrator. The complete body just above gets 403.
  auto refused = call("POST", "/api/worlds", &player, R"({"title":"T"})");
  EXPECT_EQ(refused.status, 422);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The rest of the message is left open.
  EXPECT_EQ(refused.body.rfind("Failed to deserialize the JSON body into the target type: missing field `system`", 0), 0u)
      << refused.body;
  // These worlds and the system below don't exist, yet the answer is 403 and not 404: rights are
  // checked before anything is looked up.
  EXPECT_EQ(call("POST", "/api/worlds/Whatever00000000/launch", &player).status, 403);
  EXPECT_EQ(call("POST", "/api/worlds/stop", &player).status, 403);
  EXPECT_EQ(call("GET", "/api/worlds/Whatever00000000/members", &player).status, 403);
  EXPECT_EQ(call("GET", "/api/systems/no-such-system/content", &player).status, 403);
  // A repeated `ruleset` is bad input, and like the body it is answered before the rights are.
  EXPECT_EQ(call("GET", "/api/systems/no-such-system/content?ruleset=a&ruleset=b", &player).status, 400);
}

TEST_F(CatalogueRoutes, CreateListLaunchStop) {
  EXPECT_EQ(call("GET", "/api/worlds", &admin).body, "[]");

  // The title is trimmed before it is measured, so blanks alone count as zero characters.
  EXPECT_EQ(call("POST", "/api/worlds", &admin, R"({"title":" \t ","system":"dnd5e"})").body,
            R"({"error":"title must be 1–100 characters"})");
  EXPECT_EQ(call("POST", "/api/worlds", &admin, R"({"title":"T","system":"custom"})").body,
            R"({"error":"unknown game system"})");

  // A body may also be an array with the fields in order, here title and then system. The blanks
  // around the title are dropped.
  auto created = call("POST", "/api/worlds", &admin, R"(["  Keep  ","dnd5e"])");
  ASSERT_EQ(created.status, 200) << created.body;
  json::Value world = answer_json(created);
  EXPECT_EQ(world["title"].get<std::string>(), "Keep");
  // The request named no ruleset, so this is the default for a dnd5e world.
  EXPECT_EQ(world["content"]["ruleset"].get<std::string>(), "srd51");
  EXPECT_TRUE(world["last_played"].is_null());
  const std::string id = world["id"].get<std::string>();

  json::Value listed = answer_json(call("GET", "/api/worlds", &admin));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["active"].get<bool>(), false);
  // The one player is the administrator who created the world, listed below as its GM.
  EXPECT_EQ(listed[0]["players"].get<std::uint64_t>(), 1u);

  EXPECT_EQ(call("GET", "/api/worlds/" + id + "/members", &admin).body,
            R"([{"id":"AdminUser0000001","name":"Admin","role":"gm"}])");
  // An unknown world gives an empty member list, whereas launching one is an error.
  EXPECT_EQ(call("GET", "/api/worlds/NoSuchWorld00000/members", &admin).body, "[]");

  auto launched = call("POST", "/api/worlds/" + id + "/launch", &admin);
  ASSERT_EQ(launched.status, 200) << launched.body;
  EXPECT_TRUE(answer_json(launched)["last_played"].is_number_integer());
  listed = answer_json(call("GET", "/api/worlds", &admin));
  EXPECT_EQ(listed[0]["active"].get<bool>(), true);

  EXPECT_EQ(call("POST", "/api/worlds/NoSuchWorld00000/launch", &admin).body, R"({"error":"no such world"})");

  auto stopped = call("POST", "/api/worlds/stop", &admin);
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "");
  listed = answer_json(call("GET", "/api/worlds", &admin));
  EXPECT_EQ(listed[0]["active"].get<bool>(), false);
  EXPECT_EQ(call("POST", "/api/worlds/stop", &admin).status, 200);  // nothing runs: still fine
}

TEST_F(CatalogueRoutes, SystemListingAndContentOffers) {
  json::Value listing = answer_json(call("GET", "/api/systems", &player));
  std::vector<std::string> ids;
  for (const auto& system : listing) ids.push_back(system["id"].get<std::string>());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "dnd5e"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "generic"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "custom"), ids.end());

  {
    // The block ends the hold before the calls below, which use the database themselves.
    auto lock = state->db.hold();
    PackRow pack;
    pack.id = "dnd5e.monsters";
    pack.label = "Monsters";
    pack.kind = "Actor";
    pack.system = "dnd5e";
    pack.source = "Built-in";
    pack.players = true;
    ASSERT_TRUE(upsert_pack(state->db.connection, pack));
    // The same row is stored again with only its id and system changed, so nothing but the system
    // can explain which packs are offered.
    pack.id = "other.pack";
    pack.system = "other";
    ASSERT_TRUE(upsert_pack(state->db.connection, pack));
  }
  EXPECT_EQ(call("GET", "/api/systems/nope/content", &admin).body, R"({"error":"no such game system"})");
  EXPECT_EQ(call("GET", "/api/systems/dnd5e/content?ruleset=a&ruleset=b", &admin).status, 400);
  // The unknown parameter `other` is ignored. Of the two packs stored above, only the one for
  // dnd5e is offered.
  json::Value offers = answer_json(call("GET", "/api/systems/dnd5e/content?ruleset=gritty&other=1", &admin));
  ASSERT_EQ(offers.size(), 1u) << json::write(offers);
  EXPECT_EQ(offers[0]["id"].get<std::string>(), "dnd5e.monsters");
  EXPECT_EQ(offers[0]["on"].get<bool>(), true);
  EXPECT_EQ(offers[0]["take"].get<bool>(), false);  // monsters are not takeable
  EXPECT_EQ(offers[0]["new"].get<bool>(), false);
  // The generic system is offered both packs, although neither names it as its system.
  EXPECT_EQ(answer_json(call("GET", "/api/systems/generic/content", &admin)).size(), 2u);
}

TEST_F(CatalogueRoutes, EveryRouteRunsTheSignInGateFirst) {
  // Walks the route table itself, so a route added later is covered without a change here.
  for (const GatedRoute& route : catalogue_routes()) {
    std::string target(route.path);
    // 4 is the length of "{id}". Any text will do in its place, as the request must fail before
    // the id is used.
    if (auto capture = target.find("{id}"); capture != std::string::npos) target.replace(capture, 4, "x");
    // Even a bad body and a bad query: 401 comes first.
    auto answer = call(std::string(route.method), target + "?ruleset=a&ruleset=b", nullptr, R"({"title":"T"})");
    EXPECT_EQ(answer.status, 401) << route.path;
    EXPECT_EQ(answer.body, R"({"error":"not signed in"})") << route.path;
  }
}

}  // namespace
}  // namespace kestu::server
