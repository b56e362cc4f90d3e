#pragma once
// The path router: routes of path patterns with one handler per method, routers nested under
// a prefix, folder services mounted at a prefix, and a fallback for every unmatched path.
//
// Patterns: "/worlds/{id}/launch" — a name in braces captures one non-empty segment, and
// "{*path}" (last) captures the non-empty rest of the path, slashes included. Matching is on
// the path alone and exact (no trailing-slash redirect); where several patterns match, a
// literal segment beats a capture and a capture beats a rest capture, position by position.
// The method is matched afterwards: a known path without the method answers 405 with `allow`.
// Every GET route also answers HEAD. Captures reach the handler percent-decoded.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http/handler.hpp"

namespace kestu::server::http {

// A route's body-limit setting: unset keeps the router's default of 2 MiB.
struct BodyLimit {
  bool unlimited = false;
  std::uint64_t bytes = default_body_limit;

  static constexpr BodyLimit none() { return {true, 0}; }
  static constexpr BodyLimit of(std::uint64_t bytes) { return {false, bytes}; }
  bool operator==(const BodyLimit&) const = default;
};

struct Route {
  std::string pattern;
  std::vector<std::pair<std::string, Handler>> methods;  // in registration order
  BodyLimit body_limit;
  BodyDelivery body_delivery = BodyDelivery::whole;
};

// A service that answers every method itself (the folder services). `rest` is the path
// behind the mount prefix, still percent-encoded ("" or "/..." ).
using Service = std::function<boost::asio::awaitable<Response>(Request& request, std::string_view rest)>;

struct Mount {
  std::string prefix;
  Service service;
};

// The routes by the first segment of their pattern, so that a request tries only the routes
// that can match it: those whose first segment is that literal, and those that open with a
// capture. Positions in Router::routes, in registration order.
struct SegmentHash {
  using is_transparent = void;  // looked up by string_view, no copy
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
struct RouteIndex {
  std::unordered_map<std::string, std::vector<std::size_t>, SegmentHash, std::equal_to<>>
      by_first_segment;
  std::vector<std::size_t> opening_with_capture;
};

struct Router {
  std::vector<Route> routes;
  std::vector<Mount> mounts;
  std::optional<Service> fallback;  // absent: 404 with an empty body
  // Filled by add_route as it adds routes (routes are only ever added that way).
  RouteIndex index;
};

// Registers `method` on `pattern` (adding the path when it is new).
void add_route(Router& router, std::string_view pattern, std::string_view method, Handler handler);
// Sets the body limit of the path `pattern` (every method registered on it).
void set_body_limit(Router& router, std::string_view pattern, BodyLimit limit);
// Declares that the path `pattern` takes its body streamed (every method registered on it).
void set_body_delivery(Router& router, std::string_view pattern, BodyDelivery delivery);
void mount(Router& router, std::string prefix, Service service);

// What matching a path found.
struct RouteMatch {
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> captures;  // still percent-encoded
};
std::optional<RouteMatch> match_route(const Router& router, std::string_view path);

// The methods a path answers, as the `allow` header lists them ("GET,HEAD,POST").
std::string allow_header(const Route& route);

// Routes one request to its handler or service and gives the answer, with the charset
// middleware applied last. The request's captures, body limit and body delivery are set from
// the route.
// A HEAD answer keeps the GET's status and headers; the caller sends no body for HEAD.
boost::asio::awaitable<Response> dispatch(const Router& router, std::shared_ptr<AppState> state, Request& request);

}  // namespace kestu::server::http
