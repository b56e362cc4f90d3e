/*
 * Drives the router and the charset step with GoogleTest, without a network. The routing tests
 * send a request built in memory through dispatch, and the handlers reply with their own name and
 * captures, so that the body tells which route ran and with what. One test calls match_route
 * directly to compare the indexed search with a search of every route. The charset tests call
 * add_utf8_charset on bare responses.
 */
#include "server/http/router.hpp"

#include <gtest/gtest.h>

#include "server/http/charset.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server::http {
namespace {

namespace asio = boost::asio;

using test_support::run;

// A handler that answers its own name and its captures: "name id=1 path=a/b".
Handler named(std::string name) {
  // The coroutine reads the name from the closure, so the router holding the handler must outlive
  // the run. Captures print decoded and in pattern order.
  return [name](std::shared_ptr<AppState>, Request& request) -> asio::awaitable<Reply> {
    std::string text = name;
    for (const auto& [key, value] : request.captures) text += " " + key + "=" + value;
    co_return text_response(200, text);
  };
}

// The expected answers depend on overlaps in this table: "/api/worlds/stop" also fits
// "/api/worlds/{id}", and "/api/packs/all" shares its start with "/api/packs/{id}/index".
Router sample_router() {
  Router top;
  add_route(top, "/api/worlds", "GET", named("list_worlds"));
  add_route(top, "/api/worlds", "POST", named("create_world"));
  add_route(top, "/api/worlds/stop", "POST", named("stop_world"));
  add_route(top, "/api/worlds/{id}", "PATCH", named("update_world"));
  add_route(top, "/api/worlds/{id}/launch", "POST", named("launch_world"));
  add_route(top, "/api/sources/baselines", "PUT", named("set_baselines"));
  add_route(top, "/api/sources/{id}", "GET", named("compare_source"));
  add_route(top, "/api/packs/all", "GET", named("all_packs"));
  add_route(top, "/api/packs/{id}/index", "GET", named("pack_index"));
  add_route(top, "/api/me", "GET", named("me"));
  add_route(top, "/api/content", "POST", named("install_content"));
  set_body_limit(top, "/api/content", BodyLimit::of(10));
  add_route(top, "/api/ddpacks/upload", "POST", named("upload"));
  set_body_limit(top, "/api/ddpacks/upload", BodyLimit::none());
  add_route(top, "/assets/{*path}", "GET", named("serve_asset"));
  add_route(top, "/mcp", "POST", named("mcp_post"));
  add_route(top, "/mcp", "GET", named("mcp_get"));
  // Answers with the same name as GET, so a body of "mcp_get" does not tell the two methods apart.
  add_route(top, "/mcp", "DELETE", named("mcp_get"));
  return top;
}

// Runs one request to its end. The handlers here ignore the application state, so it is null.
// `seen` receives the request afterwards, which lets a test read what the router wrote into it.
Response request(const Router& router, std::string method, std::string path, Request* seen = nullptr) {
  Request message;
  message.method = std::move(method);
  message.path = std::move(path);
  Response response = run(dispatch(router, nullptr, message));
  if (seen) *seen = std::move(message);
  return response;
}

TEST(Router, ChoosesLiteralSegmentsBeforeCapturesAndDecodesCaptures) {
  Router router = sample_router();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/worlds", 200, "list_worlds"},
      {"POST", "/api/worlds", 200, "create_world"},
      {"POST", "/api/worlds/stop", 200, "stop_world"},
      {"PATCH", "/api/worlds/abc", 200, "update_world id=abc"},
      {"POST", "/api/worlds/a%20b/launch", 200, "launch_world id=a b"},
      {"GET", "/api/sources/other", 200, "compare_source id=other"},
      {"GET", "/api/packs/all", 200, "all_packs"},
      // The literal "all" fails further on; the capture route still takes the path.
      {"GET", "/api/packs/all/index", 200, "pack_index id=all"},
      {"GET", "/assets/ab/cd.webp", 200, "serve_asset path=ab/cd.webp"},
      {"GET", "/assets/x%2Fy", 200, "serve_asset path=x/y"},
      {"DELETE", "/mcp", 200, "mcp_get"},
      {"GET", "/mcp", 200, "mcp_get"},
      // A literal path with another method is not handed to the capture route.
      {"GET", "/api/sources/baselines", 405, ""},
      {"GET", "/api/worlds/stop", 405, ""},
      // Exact paths: no trailing-slash leniency, no empty captures or rests.
      {"GET", "/api/me/", 404, ""},
      {"GET", "/api/worlds//launch", 404, ""},
      {"GET", "/assets/", 404, ""},
      {"GET", "/assets", 404, ""},
      {"GET", "/api", 404, ""},
      {"GET", "/nowhere", 404, ""},
  };
  for (const auto& c : cases) {
    Response response = request(router, c.method, c.path);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
  }
}

TEST(Router, WrongMethodAnswers405WithTheAllowList) {
  Router router = sample_router();
  struct Case {
    std::string method, path, allow;
  };
  // HEAD follows GET directly and the others keep registration order: "/mcp" was registered as
  // POST, GET, DELETE, which gives "POST,GET,HEAD,DELETE".
  const Case cases[] = {
      {"PUT", "/api/worlds", "GET,HEAD,POST"},
      {"GET", "/api/sources/baselines", "PUT"},
      {"PUT", "/mcp", "POST,GET,HEAD,DELETE"},
  };
  for (const auto& c : cases) {
    Response response = request(router, c.method, c.path);
    EXPECT_EQ(response.status, 405) << c.path;
    EXPECT_EQ(response.headers.get("allow").value_or(""), c.allow) << c.path;
    EXPECT_TRUE(response.body.empty());
  }
}

TEST(Router, HeadReachesTheGetHandler) {
  Router router = sample_router();
  Response response = request(router, "HEAD", "/api/worlds");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "list_worlds");  // the connection sends the headers only
  // This path has only POST, so there is no GET handler to answer HEAD.
  EXPECT_EQ(request(router, "HEAD", "/api/worlds/stop").status, 405);
}

TEST(Router, SetsTheRouteBodyLimitOnTheRequest) {
  Router router = sample_router();
  Request seen;
  request(router, "POST", "/api/content", &seen);
  EXPECT_EQ(seen.body_limit, std::optional<std::uint64_t>(10));
  request(router, "POST", "/api/ddpacks/upload", &seen);
  // BodyLimit::none() holds 0 bytes, but it must arrive as an empty optional and not as a limit of
  // 0.
  EXPECT_EQ(seen.body_limit, std::nullopt);
  request(router, "POST", "/api/worlds", &seen);
  EXPECT_EQ(seen.body_limit, std::optional<std::uint64_t>(default_body_limit));
}

TEST(Router, UnmatchedPathsGoToTheFallbackAndMountsTakeTheirPrefix) {
  Router router = sample_router();
  mount(router, "/systems", [](Request&, std::string_view rest) -> asio::awaitable<Response> {
    co_return text_response(200, "systems:" + std::string(rest));
  });
  router.fallback = [](Request& message, std::string_view) -> asio::awaitable<Response> {
    co_return text_response(200, "fallback:" + message.path);
  };
  EXPECT_EQ(request(router, "GET", "/systems").body, "systems:");
  EXPECT_EQ(request(router, "GET", "/systems/dnd5e/system.json").body, "systems:/dnd5e/system.json");
  // The prefix ends inside a segment here, so the mount must leave the path to the fallback.
  EXPECT_EQ(request(router, "GET", "/systemsx").body, "fallback:/systemsx");
  EXPECT_EQ(request(router, "GET", "/api/unknown").body, "fallback:/api/unknown");
  // The trailing slash makes this a different path from "/api/me"; with a fallback set, it goes
  // there instead of answering 404.
  EXPECT_EQ(request(router, "GET", "/api/me/").body, "fallback:/api/me/");
}

TEST(Router, RefusesCapturesThatAreNotUtf8) {
  Router router = sample_router();
  // "%FF" decodes to a single byte that cannot occur in UTF-8, so the request is refused before
  // its method is even looked up.
  Response response = request(router, "PATCH", "/api/worlds/%FF");
  EXPECT_EQ(response.status, 400);
}

// Routes are indexed by their first segment; a route opening with a capture competes with
// every literal, and the answer is the one trying every route in order would give.
TEST(Router, IndexedMatchingFindsWhatTryingEveryRouteFinds) {
  Router router = sample_router();
  add_route(router, "/{world}/scenes", "GET", named("scenes_of_world"));
  add_route(router, "/{*page}", "GET", named("any_page"));
  add_route(router, "/", "GET", named("root"));
  // An index that files every route as opening with a capture: every route is tried, in order.
  Router unindexed = router;
  unindexed.index = RouteIndex{};
  // The positions go in rising, as match_route expects of each list. With no literals filed, its
  // merge then walks the routes from first to last.
  for (std::size_t position = 0; position < router.routes.size(); ++position)
    unindexed.index.opening_with_capture.push_back(position);
  // Among these are paths that only a capture route takes ("/w1"), paths with an empty first
  // segment ("/" and "//"), and the empty path, which matches nothing because a path must start
  // with a slash.
  const char* paths[] = {"/api/worlds", "/api/worlds/w1/launch", "/api/scenes", "/api/nothing", "/mcp",
                         "/assets/a/b.png", "/w1/scenes", "/w1", "/", "//", "/mcp/x", "/nothing/at/all", ""};
  for (const char* path : paths) {
    auto indexed = match_route(router, path);
    auto every = match_route(unindexed, path);
    // Ends the test on a mismatch, so that neither result is dereferenced below while empty.
    ASSERT_EQ(indexed.has_value(), every.has_value()) << path;
    if (!indexed) continue;
    // Compares patterns and not route pointers, because the two routers hold separate copies of
    // the routes.
    EXPECT_EQ(indexed->route->pattern, every->route->pattern) << path;
    EXPECT_EQ(indexed->captures, every->captures) << path;
  }
  // No route under "api" fits, so two capture routes compete: "/{world}/scenes" ranks 1, 0 and
  // "/{*page}" ranks 2, and the smaller first position wins.
  EXPECT_EQ(match_route(router, "/api/scenes")->route->pattern, "/{world}/scenes");
  EXPECT_EQ(match_route(router, "/api/worlds")->route->pattern, "/api/worlds");
  // The pattern "/" is one empty literal segment. The rest capture refuses an empty rest, so only
  // the root route fits.
  EXPECT_EQ(match_route(router, "/")->route->pattern, "/");
}

TEST(Router, HandlerFailuresBecomeTheirAnswers) {
  Router router;
  // The handler returns the error side of Reply, and dispatch must pass on the response held in it
  // as an ordinary answer.
  add_route(router, "/fail", "GET", [](std::shared_ptr<AppState>, Request&) -> asio::awaitable<Reply> {
    co_return std::unexpected(api_error(409, "world is archived"));
  });
  Response response = request(router, "GET", "/fail");
  EXPECT_EQ(response.status, 409);
  EXPECT_EQ(response.body, R"({"error":"world is archived"})");
  EXPECT_EQ(response.headers.get("content-type").value_or(""), "application/json");
}

TEST(Charset, AddsUtf8OnlyWhereNoCharsetIsNamed) {
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> expected;  // the one value after; none: no header
  };
  // The expected value equals the input where the header has to stay as it is, as with
  // "image/svg+xml; x=1", which already has a parameter, or "TEXT/HTML" in capitals.
  const Case cases[] = {
      {{"text/html"}, "text/html; charset=utf-8"},
      {{"text/css; charset=utf-8"}, "text/css; charset=utf-8"},
      {{"text/plain; CHARSET=latin1"}, "text/plain; CHARSET=latin1"},
      {{"TEXT/HTML"}, "TEXT/HTML"},
      {{"image/svg+xml"}, "image/svg+xml; charset=utf-8"},
      {{"image/svg+xml; x=1"}, "image/svg+xml; x=1"},
      {{"application/javascript"}, "application/javascript; charset=utf-8"},
      {{"application/json"}, "application/json"},
      {{"image/webp"}, "image/webp"},
      {{"text/x-charset-thing"}, "text/x-charset-thing"},
      {{"text/plain\xC3\xA9"}, "text/plain\xC3\xA9"},
      {{""}, ""},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Response response;
    response.body = "body";
    response.headers.add("x-other", "kept");
    // An empty list adds nothing, which gives the case of a response without the header.
    for (const auto& value : c.values) response.headers.add("content-type", value);
    add_utf8_charset(response);
    auto values = response.headers.get_all("content-type");
    if (!c.expected) {
      EXPECT_TRUE(values.empty());
      continue;
    }
    ASSERT_EQ(values.size(), 1u) << *c.expected;
    EXPECT_EQ(values.front(), *c.expected);
    EXPECT_EQ(response.body, "body");
    EXPECT_EQ(response.headers.get("x-other").value_or(""), "kept");
  }
}

TEST(Charset, KeepsOneValueWhenTwoWereSet) {
  Response response;
  response.headers.add("content-type", "text/html");
  response.headers.add("content-type", "text/plain");
  add_utf8_charset(response);
  auto values = response.headers.get_all("content-type");
  ASSERT_EQ(values.size(), 1u);
  // The first value is kept and gets the charset, while "text/plain" is dropped.
  EXPECT_EQ(values.front(), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace kestu::server::http
