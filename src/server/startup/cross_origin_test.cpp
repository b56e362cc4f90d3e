// Writes that a page of another origin makes the browser send with the member's cookie, over
// a real loopback socket against the whole router: refused before they change anything, while
// the server's own page, clients without Origin and /mcp with an access key go on as before.
#include <gtest/gtest.h>

#include "server/startup/loopback_test_fixture.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct CrossOriginWrites : testing::LoopbackFixture {
  std::string admin_id, world_id, cookie;

  void SetUp() override {
    AccountsFixture::SetUp();
    start_serving();
    admin_id = add_user("Ada", true);
    world_id = add_world(admin_id);
    cookie = session_cookie(admin_id);
  }

  testing::FullAnswer stop_world(const Headers& headers) {
    return testing::http_exchange(port, "POST", "/api/worlds/stop", cookie, std::nullopt, headers);
  }
};

TEST_F(CrossOriginWrites, AWriteFromAnotherOriginsPageIsRefusedAndChangesNothing) {
  // The client's requests name "host: localhost"; each Origin is a page elsewhere: another
  // port of this host (the same site to a browser's SameSite rule), another name, another host.
  for (std::string origin : {"http://localhost:8081", "http://127.0.0.1", "http://attacker.example"}) {
    auto refused = stop_world({{"origin", origin}, {"content-type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(refused.status, 403) << origin;
    EXPECT_EQ(refused.body, R"({"error":"request from another site's page"})") << origin;
    EXPECT_EQ(running_world_id(*state), world_id) << origin;
  }
  // The other methods that write, on routes that would otherwise change the world.
  struct Write {
    std::string method, target, body;
  };
  const Write writes[] = {
      {"PATCH", "/api/worlds/" + world_id, R"({"title":"Renamed"})"},
      {"PUT", "/api/worlds/" + world_id + "/members/" + admin_id, R"({"role":null})"},
      {"DELETE", "/api/keys/NoSuchKey0000001", ""},
  };
  for (const Write& write : writes) {
    std::optional<std::string_view> body;
    if (!write.body.empty()) body = write.body;
    auto refused = testing::http_exchange(port, write.method, write.target, cookie, body,
                                          {{"origin", "http://localhost:8081"}});
    EXPECT_EQ(refused.status, 403) << write.method << " " << write.target;
  }
  EXPECT_EQ(running_world_id(*state), world_id);
  auto listed = testing::http_request(port, "GET", "/api/worlds", cookie);
  EXPECT_EQ(testing::parse_json(listed.body)[0]["title"].get<std::string>(), "Keep");
  EXPECT_EQ(testing::http_request(port, "GET", "/api/worlds/" + world_id + "/members", cookie).body,
            R"([{"id":")" + admin_id + R"(","name":"Ada","role":"gm"}])");
}

TEST_F(CrossOriginWrites, ReadsTheServersOwnPageAndClientsWithoutOriginGoOn) {
  // A read from another page is the browser's business (it keeps the answer from the page).
  EXPECT_EQ(testing::http_exchange(port, "GET", "/api/worlds", cookie, std::nullopt, {{"origin", "http://localhost:8081"}})
                .status,
            200);
  // Without the cookie the write is an ordinary unsigned request.
  EXPECT_EQ(testing::http_exchange(port, "POST", "/api/worlds/stop", "", std::nullopt, {{"origin", "http://localhost:8081"}})
                .status,
            401);
  // The server's own page: the same host, its default port written or not.
  EXPECT_EQ(stop_world({{"origin", "http://localhost:80"}}).status, 200);
  EXPECT_EQ(running_world_id(*state), std::nullopt);
  add_world(admin_id, "Again");
  EXPECT_EQ(stop_world({{"origin", "http://LOCALHOST"}}).status, 200);
  EXPECT_EQ(running_world_id(*state), std::nullopt);
  // curl and agents send no Origin.
  add_world(admin_id, "Third");
  EXPECT_EQ(stop_world({}).status, 200);
  EXPECT_EQ(running_world_id(*state), std::nullopt);
}

// Only a route that signs in with an access key takes a write from another page, and such a
// route never signs anyone in by the cookie. Whatever else Authorization carries (HTTP
// credentials a browser adds on its own, a key sent to a cookie route) changes neither rule.
TEST_F(CrossOriginWrites, OnlyAnAccessKeyRouteTakesAWriteFromAnotherPageAndNeverByTheCookie) {
  auto made = testing::http_request(port, "POST", "/api/keys", cookie, R"({"name":"agent"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string key = testing::parse_json(made.body)["secret"].get<std::string>();
  const std::string evil = "http://evil.example", own = "http://localhost";
  const std::string basic = "Basic dTpw", bearer = "Bearer " + key, bogus = "Bearer kestu_" + std::string(64, '0');
  struct Case {
    std::string target;
    bool with_cookie;
    std::string origin, authorization;  // empty: the header is left out
    int status;
  };
  const Case cases[] = {
      // A cookie route: the Origin check holds whatever Authorization says.
      {"/api/worlds/stop", true, evil, "", 403},
      {"/api/worlds/stop", true, evil, basic, 403},
      {"/api/worlds/stop", true, evil, bearer, 403},
      {"/api/worlds/stop", true, evil, bogus, 403},
      {"/api/worlds/stop", true, own, basic, 200},
      {"/api/worlds/stop", true, "", basic, 200},
      {"/api/worlds/stop", true, "", bearer, 200},
      // ... and it signs in by the cookie only: a key is no session.
      {"/api/worlds/stop", false, evil, bearer, 401},
      {"/api/worlds/stop", false, "", bearer, 401},
      // The access-key route: any page, with or without the cookie, and only by the key.
      {"/mcp", true, evil, bearer, 200},
      {"/mcp", false, evil, bearer, 200},
      {"/mcp", true, "", bearer, 200},
      {"/mcp", true, evil, "", 401},
      {"/mcp", true, evil, basic, 401},
      {"/mcp", true, own, bogus, 401},
  };
  for (const Case& c : cases) {
    if (!running_world_id(*state)) add_world(admin_id, "Again");
    Headers headers;
    if (!c.origin.empty()) headers.emplace_back("origin", c.origin);
    if (!c.authorization.empty()) headers.emplace_back("authorization", c.authorization);
    const bool mcp = c.target == "/mcp";
    std::optional<std::string_view> body;
    if (mcp) body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    auto answer = testing::http_exchange(port, "POST", c.target, c.with_cookie ? cookie : "", body, headers);
    const std::string label = c.target + (c.with_cookie ? " cookie" : "") + " origin=" + c.origin + " auth=" +
                              c.authorization.substr(0, 12);
    EXPECT_EQ(answer.status, c.status) << label << " " << answer.body;
    if (!mcp) {
      EXPECT_EQ(running_world_id(*state).has_value(), c.status != 200) << label;
    }
  }
}

}  // namespace
}  // namespace kestu::server
