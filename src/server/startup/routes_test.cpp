/*
 * Checks the server's route table from two sides: the list from built_routes(), which carries each
 * route's gate, and the router from build_router(), which carries patterns, methods and body
 * limits. The first tests look at counts, limits and path matching on a router around a bare
 * AppState. A hand-kept table of gates is then compared as sets with both sides, so a route added,
 * dropped or moved behind another gate shows up. A fixture with accounts and a world sends
 * requests through http::dispatch to see in which order membership, input and role are judged.
 */
#include "server/startup/routes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/live/handshake.hpp"
#include "server/state/app_state.hpp"

namespace kestu::server {
namespace {

// A route adds one to paths and one to pairs per method, so /mcp with its three methods adds 1 and
// 3.
struct Counts {
  std::size_t pairs = 0;
  std::size_t paths = 0;
};

// Tallies the patterns under /api/ when under_api is true and the others when it is false, so the
// two calls together cover each route once.
Counts count_routes(const http::Router& router, bool under_api) {
  Counts counts;
  for (const auto& route : router.routes) {
    if (route.pattern.starts_with("/api/") != under_api) continue;
    ++counts.paths;
    counts.pairs += route.methods.size();
  }
  return counts;
}

// Leaves out both optional arguments, so the router has no mounts and no fallback. The
// default-built state is enough for tests that read the table and match paths but call no handler.
http::Router router_without_runtime() {
  auto state = std::make_shared<AppState>();
  return build_router(state, std::nullopt, std::nullopt);
}

TEST(RouteTable, HasEveryRouteOfTheApiAndTheTopLevel) {
  http::Router router = router_without_runtime();
  Counts api = count_routes(router, true);
  Counts top = count_routes(router, false);
  // The halves add up to 96 + 11 = 107 pairs, the total the test of methods and paths expects
  // further down, so a new route means changing both places.
  EXPECT_EQ(api.pairs, 96u);
  EXPECT_EQ(api.paths, 79u);
  EXPECT_EQ(top.pairs, 11u);
  EXPECT_EQ(top.paths, 9u);
  EXPECT_TRUE(router.mounts.empty());  // no systems folder known
  EXPECT_FALSE(router.fallback);       // no web root
}

// Walks the routes and not the table of exceptions, so a new route that sets its own limit fails
// until it gets a row here. A pattern outside the table must have the common limit of 2097152
// bytes, which is 2 * 1024 * 1024.
TEST(RouteTable, BodyLimitsDifferOnlyWhereSet) {
  http::Router router = router_without_runtime();
  struct Expected {
    std::string pattern;
    bool unlimited;
    std::uint64_t bytes;
  };
  // The sizes are 268435456 = 256 MiB, 536870912 = 512 MiB, 67108864 = 64 MiB and 65536 = 64 KiB.
  // The 0 of the unlimited row is not compared, since the loop reads bytes only for rows with a
  // limit.
  const Expected special[] = {
      {"/api/content", false, 268435456},  {"/api/assets", false, 536870912}, {"/api/site/zip", false, 67108864},
      {"/api/ddpacks/upload", true, 0},     {"/mcp", false, 67108864},
      // What strangers may send a body to stays small.
      {"/api/login", false, 65536},         {"/api/join", false, 65536},
  };
  // Collects the exceptions met in the router. Without it, a row whose pattern was renamed or
  // removed would go unnoticed, as no route would ever lead to it.
  std::set<std::string> seen;
  for (const auto& route : router.routes) {
    auto found = std::ranges::find(special, route.pattern, &Expected::pattern);
    if (found == std::end(special)) {
      EXPECT_FALSE(route.body_limit.unlimited) << route.pattern;
      EXPECT_EQ(route.body_limit.bytes, 2097152u) << route.pattern;
      continue;
    }
    seen.insert(route.pattern);
    EXPECT_EQ(route.body_limit.unlimited, found->unlimited) << route.pattern;
    if (!found->unlimited) {
      EXPECT_EQ(route.body_limit.bytes, found->bytes) << route.pattern;
    }
  }
  EXPECT_EQ(seen.size(), std::size(special));
}

// /api/sources/baselines would also fit /api/sources/{id}, and /api/tokens/folders would fit
// /api/tokens/{hash}. Each case names the pattern that has to win, and /api/tokens/abc shows that
// the capture still takes what no literal claims.
TEST(RouteTable, LiteralPathsAreNotTakenByTheirCaptureNeighbours) {
  http::Router router = router_without_runtime();
  struct Case {
    std::string path;
    std::string pattern;
  };
  const Case cases[] = {
      {"/api/sources/baselines", "/api/sources/baselines"}, {"/api/generate/style", "/api/generate/style"},
      {"/api/worlds/stop", "/api/worlds/stop"},             {"/api/branches/promote", "/api/branches/promote"},
      {"/api/keys/activity", "/api/keys/activity"},         {"/api/tokens/folders", "/api/tokens/folders"},
      {"/api/packs/all", "/api/packs/all"},                 {"/api/effects/clips", "/api/effects/clips"},
      {"/api/ddpacks/browse", "/api/ddpacks/browse"},       {"/api/sources/changed", "/api/sources/changed"},
      {"/api/tokens/abc", "/api/tokens/{hash}"},            {"/content/pack1/theme.css", "/content/{id}/{*path}"},
      {"/content/pack1/", "/content/{id}/"},
  };
  for (const auto& c : cases) {
    auto match = http::match_route(router, c.path);
    // ASSERT ends the test on a path without a match. The line after the loop relies on that too,
    // as it reads a match without testing it again.
    ASSERT_TRUE(match) << c.path;
    EXPECT_EQ(match->route->pattern, c.pattern);
  }
  // The literal wins whatever the method: /api/sources/baselines is registered for PUT alone and
  // /api/sources/{id} for GET, and the Allow header must name PUT without borrowing the
  // neighbour's GET.
  EXPECT_EQ(http::allow_header(*http::match_route(router, "/api/sources/baselines")->route), "PUT");
}

TEST(RouteTable, EveryMethodAndPathIsBuiltExactlyOnce) {
  // Counts in a map because a set would swallow the duplicates this test looks for: a pair listed
  // twice ends at 2 and fails.
  std::map<std::pair<std::string, std::string>, int> seen;
  for (const GatedRoute& route : built_routes()) ++seen[{std::string(route.method), std::string(route.path)}];
  // Should built_routes() ever list this pair itself, its count becomes 2 and the test fails, a
  // sign that this line has to go.
  ++seen[{"GET", "/p/{*path}"}];  // added by the router itself, with the web client's folder
  for (const auto& [route, count] : seen) EXPECT_EQ(count, 1) << route.first << " " << route.second;
  EXPECT_EQ(seen.size(), 107u);  // every pair the router counts above
}

// Every route the server registers, with its gate and where the gate's role check falls
// against the route's input. A route added without its row here, or behind another gate,
// fails this test.
struct GateRow {
  std::string_view method;
  std::string_view path;
  Gate gate;
  Rights rights = Rights::before_input;
};

// Rows run by path and then by method, with the router's own page last. The order helps only the
// reader, since the test copies the rows into sets.
constexpr GateRow every_route_gate[] = {
      {"GET", "/api/accounts", Gate::gm_or_admin},
      {"POST", "/api/accounts", Gate::admin, Rights::after_input},
      {"POST", "/api/adventures/export", Gate::gm},
      {"POST", "/api/adventures/preview", Gate::gm},
      {"POST", "/api/adventures/{id}/import", Gate::gm},
      {"GET", "/api/adventures/{id}/zip", Gate::gm_or_admin},
      {"GET", "/api/assets", Gate::gm_or_assistant},
      {"POST", "/api/assets", Gate::gm_or_assistant, Rights::after_input},
      {"POST", "/api/assets/token", Gate::member},
      {"POST", "/api/branches", Gate::admin, Rights::after_input},
      {"POST", "/api/branches/promote", Gate::admin},
      {"DELETE", "/api/branches/{id}", Gate::admin},
      {"GET", "/api/content", Gate::signed_in},
      {"POST", "/api/content", Gate::admin},
      {"DELETE", "/api/content/{id}", Gate::admin},
      {"GET", "/api/custom-systems", Gate::admin},
      {"POST", "/api/custom-systems/import", Gate::admin, Rights::after_input},
      {"DELETE", "/api/custom-systems/{id}", Gate::admin},
      {"GET", "/api/custom-systems/{id}", Gate::admin},
      {"PUT", "/api/custom-systems/{id}", Gate::admin, Rights::after_input},
      {"POST", "/api/custom-systems/{id}/entries", Gate::admin, Rights::after_input},
      {"GET", "/api/ddpacks", Gate::admin},
      {"GET", "/api/ddpacks/browse", Gate::gm_or_assistant, Rights::after_input},
      {"POST", "/api/ddpacks/import", Gate::admin, Rights::after_input},
      {"POST", "/api/ddpacks/upload", Gate::admin, Rights::after_input},
      {"POST", "/api/ddpacks/use", Gate::gm_or_assistant, Rights::after_input},
      {"DELETE", "/api/ddpacks/{id}", Gate::admin},
      {"GET", "/api/effects", Gate::admin},
      {"GET", "/api/effects/clips", Gate::member},
      {"POST", "/api/effects/import", Gate::admin, Rights::after_input},
      {"DELETE", "/api/effects/{id}", Gate::admin},
      {"GET", "/api/generate", Gate::gm},
      {"POST", "/api/generate", Gate::gm},
      {"PUT", "/api/generate/style", Gate::gm},
      {"GET", "/api/generate/{id}", Gate::gm},
      {"GET", "/api/generators", Gate::admin},
      {"PUT", "/api/generators", Gate::admin, Rights::after_input},
      {"POST", "/api/generators/{id}/tools", Gate::admin},
      {"POST", "/api/import", Gate::admin, Rights::after_input},
      {"GET", "/api/import/scan", Gate::admin, Rights::after_input},
      {"POST", "/api/join", Gate::none},
      {"GET", "/api/keys", Gate::signed_in},
      {"POST", "/api/keys", Gate::signed_in},
      {"GET", "/api/keys/activity", Gate::gm},
      {"DELETE", "/api/keys/{id}", Gate::signed_in},
      {"POST", "/api/login", Gate::none},
      {"POST", "/api/logout", Gate::none},
      {"GET", "/api/me", Gate::signed_in},
      {"GET", "/api/packs", Gate::member},
      {"GET", "/api/packs/all", Gate::admin},
      {"POST", "/api/packs/import", Gate::admin, Rights::after_input},
      {"GET", "/api/packs/sources", Gate::admin, Rights::after_input},
      {"DELETE", "/api/packs/{id}", Gate::admin},
      {"GET", "/api/packs/{id}/entries/{entry}", Gate::member},
      {"GET", "/api/packs/{id}/index", Gate::member},
      {"GET", "/api/publish", Gate::gm},
      {"POST", "/api/publish", Gate::gm},
      {"DELETE", "/api/publish/{token}", Gate::gm},
      {"POST", "/api/publish/{token}/rotate", Gate::gm},
      {"GET", "/api/published/{token}", Gate::none},
      {"GET", "/api/server", Gate::admin},
      {"PUT", "/api/server", Gate::admin, Rights::after_input},
      {"GET", "/api/server/public", Gate::admin},
      {"GET", "/api/site/book", Gate::gm},
      {"GET", "/api/site/view", Gate::gm},
      {"POST", "/api/site/zip", Gate::gm},
      {"GET", "/api/snapshots", Gate::gm},
      {"POST", "/api/snapshots", Gate::gm},
      {"DELETE", "/api/snapshots/{id}", Gate::gm},
      {"POST", "/api/snapshots/{id}/restore", Gate::gm},
      {"PUT", "/api/sources/baselines", Gate::gm},
      {"GET", "/api/sources/changed", Gate::gm},
      {"GET", "/api/sources/{id}", Gate::gm},
      {"GET", "/api/systems", Gate::signed_in},
      {"GET", "/api/systems/{id}/content", Gate::admin, Rights::after_input},
      {"GET", "/api/tokens", Gate::member},
      {"POST", "/api/tokens", Gate::gm},
      {"POST", "/api/tokens/folders", Gate::gm},
      {"DELETE", "/api/tokens/folders/{id}", Gate::gm},
      {"PATCH", "/api/tokens/folders/{id}", Gate::gm},
      {"DELETE", "/api/tokens/{hash}", Gate::gm},
      {"PATCH", "/api/tokens/{hash}", Gate::gm},
      {"GET", "/api/users", Gate::gm},
      {"POST", "/api/users", Gate::gm},
      {"PUT", "/api/users/{id}", Gate::gm},
      {"POST", "/api/users/{id}/invite", Gate::signed_in},
      {"GET", "/api/world/content", Gate::gm_or_assistant},
      {"PUT", "/api/world/content", Gate::gm_or_assistant, Rights::after_input},
      {"GET", "/api/worlds", Gate::admin},
      {"POST", "/api/worlds", Gate::admin, Rights::after_input},
      {"POST", "/api/worlds/stop", Gate::admin},
      {"PATCH", "/api/worlds/{id}", Gate::admin, Rights::after_input},
      {"GET", "/api/worlds/{id}/import-report", Gate::admin},
      {"POST", "/api/worlds/{id}/launch", Gate::admin},
      {"GET", "/api/worlds/{id}/members", Gate::admin},
      {"PUT", "/api/worlds/{id}/members/{user}", Gate::admin, Rights::after_input},
      {"GET", "/assets/{*path}", Gate::member},
      {"GET", "/content/{id}/", Gate::none},
      {"GET", "/content/{id}/{*path}", Gate::none},
      {"GET", "/ddpacks/{pack}/{*path}", Gate::gm_or_assistant},
      {"GET", "/effects/{lib}/{*path}", Gate::member},
      {"DELETE", "/mcp", Gate::none},
      {"GET", "/mcp", Gate::none},
      {"POST", "/mcp", Gate::access_key},
      {"GET", "/system-assets/{*path}", Gate::member},
      {"GET", "/ws", Gate::member},
      // The published-wiki page: added by the router itself, its token the only credential.
      {"GET", "/p/{*path}", Gate::none},
};

// Makes two comparisons because each source knows something the other does not: built_routes() has
// the gate and rights, the router has what is really registered. A route put on the router outside
// built_routes() would pass the first comparison and fail the second.
TEST(RouteTable, EveryRegisteredRouteStandsBehindTheGateItsRowNames) {
  using Row = std::tuple<std::string, std::string, Gate, Rights>;
  std::set<Row> expected;
  std::set<std::pair<std::string, std::string>> expected_pairs;
  for (const GateRow& row : every_route_gate) {
    expected.emplace(row.method, row.path, row.gate, row.rights);
    expected_pairs.emplace(row.method, row.path);
  }
  // Catches only rows equal in all four values. Two rows for one method and path with different
  // gates pass here, but fail the comparison below as long as the route is built once.
  EXPECT_EQ(expected.size(), std::size(every_route_gate));  // no row twice

  std::set<Row> built;
  for (const GatedRoute& route : built_routes())
    built.emplace(std::string(route.method), std::string(route.path), route.gate, route.rights);
  built.emplace("GET", "/p/{*path}", Gate::none, Rights::before_input);
  EXPECT_EQ(built, expected);

  std::set<std::pair<std::string, std::string>> registered;
  // The loop binds to a member of the temporary router, which keeps the whole router alive until
  // the loop ends. Fetching the routes through a function returning a reference might not.
  for (const auto& route : router_without_runtime().routes)
    for (const auto& [method, handler] : route.methods) registered.emplace(method, route.pattern);
  EXPECT_EQ(registered, expected_pairs);
}

// GET /ws checks the WebSocket handshake before its member gate reads the cookie; no other
// route has a check of its own before its gate.
TEST(RouteTable, OnlyTheWebSocketChecksItsHandshakeBeforeItsGate) {
  std::set<std::string> checked_first;
  for (const GatedRoute& route : built_routes()) {
    if (!route.first_check) continue;
    checked_first.insert(std::string(route.method) + " " + std::string(route.path));
    EXPECT_EQ(route.first_check, &refuse_handshake);
  }
  EXPECT_EQ(checked_first, (std::set<std::string>{"GET /ws"}));
}

// The routes whose handlers once checked roles themselves answer as they did: each with its
// own text, the membership before the input, and the role after it where the input came first.
struct RoleGatedRoutes : testing::AccountsFixture {
  http::Router router;
  // What add_user returned for each account. The outsider has an account but gets no role in the
  // world, which is what makes the membership refusals testable.
  std::string gm, assistant, player, outsider;

  void SetUp() override {
    AccountsFixture::SetUp();
    router = build_router(state, std::nullopt, std::nullopt);
    gm = add_user("Gemma");
    assistant = add_user("Ash");
    player = add_user("Pip");
    outsider = add_user("Uma");
    const std::string world = add_world(gm);
    set_role(world, assistant, Role::assistant_gm);
    set_role(world, player, Role::player);
  }

  // Plays one request in-process, with a JSON body only when one is given. run returns the
  // finished response, so the local request outlives the dispatch that uses it.
  http::Response call(const std::string& user, std::string method, std::string target,
                      std::optional<std::string> json_body) {
    http::Request request = signed_in(user, std::move(method));
    testing::set_target(request, std::move(target));
    if (json_body) request = with_json(std::move(request), std::move(*json_body));
    return testing::run(http::dispatch(router, state, request));
  }
};

// For a route with Rights::after_input the order is membership, input, role. POST /api/assets
// shows all three: an outsider without a name gets 403 for not being a member, a player without a
// name gets 400, and the player with a name gets 403 for the role.
TEST_F(RoleGatedRoutes, EachAnswersWithItsOwnTextInItsOwnOrder) {
  const std::string gm_only = R"({"error":"GM only"})";
  const std::string not_a_member = R"({"error":"you are not a member of this game"})";
  const std::string content_text = R"({"error":"only a GM can change the world's content"})";
  // This body and the next are complete, so the player gets past the input check and is stopped by
  // the role. The cases with {} or without packs answer 422 to the same player, which shows that
  // the input is judged first.
  const std::string use_body = R"({"pack":"forest","file":"a.webp"})";
  const std::string content_body = R"({"ruleset":"srd51","packs":{}})";
  struct Case {
    const std::string* user;
    std::string method, target;
    std::optional<std::string> body;
    int status;
    std::string answer;  // the whole body, unless empty
  };
  // The text belongs to the route and not to the gate: the adventure zip and the accounts both
  // stand behind gm_or_admin, yet refuse the assistant with different words. The rows for the GM
  // show the gate open, with 404 for the missing adventure and 200 for the account list.
  const Case cases[] = {
      {&player, "GET", "/api/assets", std::nullopt, 403, gm_only},
      {&player, "POST", "/api/assets", std::nullopt, 400, ""},  // the name is read first
      {&player, "POST", "/api/assets?name=a.png", std::nullopt, 403, R"({"error":"only the GM can upload"})"},
      {&outsider, "POST", "/api/assets", std::nullopt, 403, not_a_member},
      {&player, "GET", "/api/ddpacks/browse?offset=-1", std::nullopt, 400, ""},
      {&player, "GET", "/api/ddpacks/browse", std::nullopt, 403, gm_only},
      {&outsider, "GET", "/api/ddpacks/browse?offset=-1", std::nullopt, 403, not_a_member},
      {&player, "POST", "/api/ddpacks/use", "{}", 422, ""},
      {&player, "POST", "/api/ddpacks/use", use_body, 403, gm_only},
      {&outsider, "POST", "/api/ddpacks/use", "{}", 403, not_a_member},
      {&player, "GET", "/ddpacks/forest/a.webp", std::nullopt, 403, gm_only},
      {&outsider, "GET", "/ddpacks/forest/a.webp", std::nullopt, 403, not_a_member},
      {&player, "GET", "/api/world/content", std::nullopt, 403, content_text},
      {&player, "PUT", "/api/world/content", R"({"ruleset":"srd51"})", 422, ""},
      {&player, "PUT", "/api/world/content", content_body, 403, content_text},
      {&outsider, "PUT", "/api/world/content", R"({"ruleset":"srd51"})", 403, not_a_member},
      {&assistant, "GET", "/api/adventures/keep/zip", std::nullopt, 403, R"({"error":"GM or admin only"})"},
      {&outsider, "GET", "/api/adventures/keep/zip", std::nullopt, 403, R"({"error":"GM or admin only"})"},
      {&gm, "GET", "/api/adventures/keep/zip", std::nullopt, 404, R"({"error":"no adventure with that id"})"},
      {&assistant, "GET", "/api/accounts", std::nullopt, 403, gm_only},
      {&outsider, "GET", "/api/accounts", std::nullopt, 403, gm_only},
      {&gm, "GET", "/api/accounts", std::nullopt, 200, ""},
  };
  for (const Case& c : cases) {
    http::Response answer = call(*c.user, c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << answer.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer) << c.method << " " << c.target;
    }
  }
}

// Theme files are fetched by the browser before anyone signs in.
TEST(RouteTable, OnlySigningInAndOutAndThemeFilesAreOpenToAnyone) {
  // Comparing whole sets works both ways: a route that loses its gate fails, and so does an open
  // one that gains one. The page under /p/ is absent because the router adds it and this loop
  // reads built_routes().
  std::set<std::string> open;
  for (const GatedRoute& route : built_routes())
    if (route.gate == Gate::none) open.insert(std::string(route.method) + " " + std::string(route.path));
  // GET/DELETE /mcp only answer 405 (POST /mcp stands behind its access key).
  // A published link's view and page take its token as their only credential.
  EXPECT_EQ(open, (std::set<std::string>{"POST /api/login", "POST /api/join", "POST /api/logout",
                                         "GET /content/{id}/{*path}", "GET /content/{id}/", "GET /mcp", "DELETE /mcp",
                                         "GET /api/published/{token}"}));
}

}  // namespace
}  // namespace kestu::server
