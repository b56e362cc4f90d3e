/*
 * Finds the handler, mounted service or fallback that answers a request path, and runs it.
 * Registration fills a list of routes and an index of their positions by first segment; a request
 * looks up its own first segment there, tries the candidates and keeps the best ranking. The
 * winning route then sets captures, body limit and body delivery on the request before its handler
 * runs. A matched route ends the search even when it lacks the method, so mounts, and after them
 * the fallback, see only paths that no route matches. Matches point into the route list, so no
 * route may be added while one is in use.
 */
#include "server/http/router.hpp"

#include <algorithm>

#include "server/http/charset.hpp"
#include "shared/percent.hpp"
#include "shared/unicode.hpp"

namespace kestu::server::http {

namespace {

// The values are the ranking order: match_route compares them as numbers, so reordering them
// changes which route wins.
enum class SegmentKind : std::uint8_t { literal = 0, capture = 1, rest = 2 };

// Matches one pattern against a path; on success fills the captures and the ranking, one
// entry per pattern segment, where a smaller ranking is the better match. It runs for every
// route on every request, so it walks both texts in place instead of splitting them.
bool match_pattern(std::string_view pattern, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& captures, std::vector<SegmentKind>& ranking) {
  captures.clear();
  ranking.clear();
  if (path.empty() || path.front() != '/') return false;
  if (pattern.empty() || pattern.front() != '/') return true;  // a pattern of no segments
  std::string_view rest_of_pattern = pattern.substr(1);
  std::string_view rest_of_path = path.substr(1);
  while (true) {
    auto pattern_slash = rest_of_pattern.find('/');
    std::string_view part = rest_of_pattern.substr(0, pattern_slash);
    // Tested before the slashes are compared, since a rest capture spans several segments, and
    // before the plain capture, whose brace test it would also pass. For "{*path}" the name starts
    // at 2 and is 7 - 3 = 4 characters long.
    if (part.starts_with("{*") && part.ends_with("}")) {
      if (rest_of_path.empty()) return false;
      captures.emplace_back(std::string(part.substr(2, part.size() - 3)), std::string(rest_of_path));
      ranking.push_back(SegmentKind::rest);
      return true;
    }
    auto slash = rest_of_path.find('/');
    std::string_view segment = rest_of_path.substr(0, slash);
    bool last_pattern_segment = pattern_slash == std::string_view::npos;
    bool last_path_segment = slash == std::string_view::npos;
    // Pattern and path must run out at the same segment: "/api/me" fails on "/api/me/" here. After
    // this check both slashes exist or neither does, which the two remove_prefix calls below rely
    // on.
    if (last_pattern_segment != last_path_segment) return false;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      if (segment.empty()) return false;
      captures.emplace_back(std::string(part.substr(1, part.size() - 2)), std::string(segment));
      ranking.push_back(SegmentKind::capture);
    } else {
      if (segment != part) return false;
      ranking.push_back(SegmentKind::literal);
    }
    if (last_pattern_segment) return true;
    rest_of_pattern.remove_prefix(pattern_slash + 1);
    rest_of_path.remove_prefix(slash + 1);
  }
}

// The first segment of a pattern or path ("" for "/" or a pattern of no segments).
std::string_view first_segment(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

// Has to agree with match_pattern on what a capture is, since a capture filed as a literal would
// be tried only for paths that spell out its braces. A pattern without a leading slash has no
// literal to be filed under and counts as a capture.
bool opens_with_capture(std::string_view pattern) {
  std::string_view first = first_segment(pattern);
  return pattern.empty() || pattern.front() != '/' || (first.size() >= 2 && first.front() == '{' && first.back() == '}');
}

// Files the route at `position` under its first segment, or with those opening with a capture.
void index_route(RouteIndex& index, std::string_view pattern, std::size_t position) {
  if (opens_with_capture(pattern))
    index.opening_with_capture.push_back(position);
  else
    index.by_first_segment[std::string(first_segment(pattern))].push_back(position);
}

// Compares the pattern text, so "/a/{id}" and "/a/{name}" are two routes. The pointer holds only
// until the next route is added, as the vector may move.
Route* find_route(Router& router, std::string_view pattern) {
  for (auto& route : router.routes)
    if (route.pattern == pattern) return &route;
  return nullptr;
}

const Handler* handler_for(const Route& route, std::string_view method) {
  for (const auto& [name, handler] : route.methods)
    if (name == method) return &handler;
  return nullptr;
}

// The prefix must end at a segment boundary: "/systems" covers "/systems/a" with the rest "/a",
// but not "/systemsx". `rest` is a view into `path` and stays untouched on failure.
bool mount_covers(std::string_view prefix, std::string_view path, std::string_view& rest) {
  if (!path.starts_with(prefix)) return false;
  std::string_view after = path.substr(prefix.size());
  if (!after.empty() && after.front() != '/') return false;
  rest = after;
  return true;
}

}  // namespace

void add_route(Router& router, std::string_view pattern, std::string_view method, Handler handler) {
  Route* route = find_route(router, pattern);
  if (!route) {
    router.routes.push_back(Route{std::string(pattern), {}, {}});
    route = &router.routes.back();
    index_route(router.index, route->pattern, router.routes.size() - 1);
  }
  route->methods.emplace_back(std::string(method), std::move(handler));
}

// Does nothing for a pattern that is not registered yet, so it has to come after add_route.
void set_body_limit(Router& router, std::string_view pattern, BodyLimit limit) {
  if (Route* route = find_route(router, pattern)) route->body_limit = limit;
}

void set_body_delivery(Router& router, std::string_view pattern, BodyDelivery delivery) {
  if (Route* route = find_route(router, pattern)) route->body_delivery = delivery;
}

// The first mount that covers a path answers it, so a prefix nested in another has to be mounted
// before the shorter one.
void mount(Router& router, std::string prefix, Service service) {
  router.mounts.push_back(Mount{std::move(prefix), std::move(service)});
}

std::optional<RouteMatch> match_route(const Router& router, std::string_view path) {
  std::optional<RouteMatch> best;
  std::vector<SegmentKind> best_ranking;
  std::vector<std::pair<std::string, std::string>> captures;
  std::vector<SegmentKind> ranking;
  auto try_route = [&](const Route& route) {
    if (!match_pattern(route.pattern, path, captures, ranking)) return;
    // For "/api/worlds/stop" the literal route ranks 0, 0, 0 and "/api/worlds/{id}" ranks 0, 0, 1,
    // so the literal one wins whichever came first. Only a strictly smaller ranking replaces the
    // best.
    if (best && !std::ranges::lexicographical_compare(ranking, best_ranking)) return;
    best = RouteMatch{&route, captures};
    best_ranking = ranking;
  };
  const RouteIndex& index = router.index;
  // Both lists in registration order, merged, so that ties go to the earlier route as when
  // every route is tried.
  static const std::vector<std::size_t> none;
  auto literal = index.by_first_segment.find(first_segment(path));
  const auto& by_literal = literal == index.by_first_segment.end() ? none : literal->second;
  const auto& by_capture = index.opening_with_capture;
  std::size_t a = 0, b = 0;
  while (a < by_literal.size() || b < by_capture.size()) {
    // With by_literal {0, 3} and by_capture {1} the routes are tried as 0, 1, 3. A route is filed
    // in one list only, so two positions are never equal.
    bool take_literal = b == by_capture.size() || (a < by_literal.size() && by_literal[a] < by_capture[b]);
    try_route(router.routes[take_literal ? by_literal[a++] : by_capture[b++]]);
  }
  return best;
}

std::string allow_header(const Route& route) {
  std::string allow;
  for (const auto& [method, handler] : route.methods) {
    if (!allow.empty()) allow += ',';
    allow += method;
    // A HEAD handler of its own is listed by its own turn in the loop, so it must not be added
    // here too.
    if (method == "GET" && !handler_for(route, "HEAD")) allow += ",HEAD";
  }
  return allow;
}

namespace {

boost::asio::awaitable<Response> route_request(const Router& router, std::shared_ptr<AppState> state, Request& request) {
  if (auto found = match_route(router, request.path)) {
    request.captures.clear();
    for (auto& [name, raw] : found->captures) {
      // Decoding waits until the path is matched, so "%2F" puts a slash into a capture without
      // splitting the segment.
      std::string decoded = shared::percent_decode(raw);
      if (!shared::is_valid_utf8(decoded))
        co_return text_response(400, "Invalid URL: Cannot parse `" + raw + "` to a `String`");
      request.captures.emplace_back(name, std::move(decoded));
    }
    const Route& route = *found->route;
    // Set before the method is checked, so a request refused with 405 carries them too. An empty
    // optional means no limit.
    request.body_limit = route.body_limit.unlimited ? std::nullopt : std::optional<std::uint64_t>(route.body_limit.bytes);
    request.body_delivery = route.body_delivery;
    const Handler* handler = handler_for(route, request.method);
    if (!handler && request.method == "HEAD") handler = handler_for(route, "GET");
    if (!handler) {
      Response refused = empty_response(405);
      refused.headers.set("allow", allow_header(route));
      co_return refused;
    }
    Reply reply = co_await (*handler)(std::move(state), request);
    co_return reply ? std::move(*reply) : std::move(reply.error().response);
  }
  for (const auto& service_mount : router.mounts) {
    std::string_view rest;
    if (mount_covers(service_mount.prefix, request.path, rest)) co_return co_await service_mount.service(request, rest);
  }
  if (router.fallback) co_return co_await (*router.fallback)(request, request.path);
  co_return empty_response(404);
}

}  // namespace

// The charset step sits outside route_request so that the answer of each of its early returns
// passes through it, refusals and service answers included.
boost::asio::awaitable<Response> dispatch(const Router& router, std::shared_ptr<AppState> state, Request& request) {
  Response response = co_await route_request(router, std::move(state), request);
  add_utf8_charset(response);
  co_return response;
}

}  // namespace kestu::server::http
