#include "server/startup/routes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/state/app_state.hpp"

namespace kestu::server {
namespace {

struct Counts {
  std::size_t pairs = 0;
  std::size_t paths = 0;
};

Counts count_routes(const http::Router& router, bool under_api) {
  Counts counts;
  for (const auto& route : router.routes) {
    if (route.pattern.starts_with("/api/") != under_api) continue;
    ++counts.paths;
    counts.pairs += route.methods.size();
  }
  return counts;
}

http::Router router_without_runtime() {
  auto state = std::make_shared<AppState>();
  return build_router(state, std::nullopt, std::nullopt);
}

TEST(RouteTable, HasEveryRouteOfTheApiAndTheTopLevel) {
  http::Router router = router_without_runtime();
  Counts api = count_routes(router, true);
  Counts top = count_routes(router, false);
  EXPECT_EQ(api.pairs, 96u);
  EXPECT_EQ(api.paths, 79u);
  EXPECT_EQ(top.pairs, 11u);
  EXPECT_EQ(top.paths, 9u);
  EXPECT_TRUE(router.mounts.empty());  // no systems folder known
  EXPECT_FALSE(router.fallback);       // no web root
}

TEST(RouteTable, BodyLimitsDifferOnlyWhereSet) {
  http::Router router = router_without_runtime();
  struct Expected {
    std::string pattern;
    bool unlimited;
    std::uint64_t bytes;
  };
  const Expected special[] = {
      {"/api/content", false, 268435456},  {"/api/assets", false, 536870912}, {"/api/site/zip", false, 67108864},
      {"/api/ddpacks/upload", true, 0},     {"/mcp", false, 67108864},
  };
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
    ASSERT_TRUE(match) << c.path;
    EXPECT_EQ(match->route->pattern, c.pattern);
  }
  EXPECT_EQ(http::allow_header(*http::match_route(router, "/api/sources/baselines")->route), "PUT");
}

TEST(RouteTable, EveryMethodAndPathIsBuiltExactlyOnce) {
  std::map<std::pair<std::string, std::string>, int> seen;
  for (const GatedRoute& route : built_routes()) ++seen[{std::string(route.method), std::string(route.path)}];
  ++seen[{"GET", "/p/{*path}"}];  // added by the router itself, with the web client's folder
  for (const auto& [route, count] : seen) EXPECT_EQ(count, 1) << route.first << " " << route.second;
  EXPECT_EQ(seen.size(), 107u);  // every pair the router counts above
}

// Theme files are fetched by the browser before anyone signs in.
TEST(RouteTable, OnlySigningInAndOutAndThemeFilesAreOpenToAnyone) {
  std::set<std::string> open;
  for (const GatedRoute& route : built_routes())
    if (route.gate == Gate::none) open.insert(std::string(route.method) + " " + std::string(route.path));
  // GET /ws checks the WebSocket handshake before it runs the member gate itself; POST /mcp
  // checks its Bearer key itself, and GET/DELETE /mcp only answer 405.
  // A published link's view and page take its token as their only credential.
  EXPECT_EQ(open, (std::set<std::string>{"POST /api/login", "POST /api/join", "POST /api/logout", "GET /ws",
                                         "GET /content/{id}/{*path}", "GET /content/{id}/", "POST /mcp", "GET /mcp", "DELETE /mcp",
                                         "GET /api/published/{token}"}));
}

}  // namespace
}  // namespace kestu::server
