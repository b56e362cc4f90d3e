#pragma once
// Routes by symbol, each with its gate.
//
// A subsystem that answers HTTP requests lists its routes in one constant table in its own
// folder and exports it as a function giving `std::span<const GatedRoute>`; startup/routes.cpp
// lists those functions and registers every route. A subsystem adds its routes like this:
//
//   // my_api.hpp
//   std::span<const GatedRoute> my_routes();
//
//   // my_api.cpp
//   boost::asio::awaitable<http::Reply> list_things(AppState& state, http::Request& request,
//                                                   const MemberContext& member);
//   boost::asio::awaitable<http::Reply> add_thing(AppState& state, http::Request& request,
//                                                 const Gm& gm, NewThing body);
//   constexpr GatedRoute my_route_table[] = {
//       route<list_things>("GET", "/api/things", Gate::member),
//       route<add_thing>("POST", "/api/things", Gate::gm),
//   };
//   std::span<const GatedRoute> my_routes() { return my_route_table; }
//
// then adds `my_routes` to `route_sources` in startup/routes.cpp and a row for each route to
// the gate table in startup/routes_test.cpp (a test checks that every method and path is
// there exactly once, behind the gate the row names).
//
// Each gate hands the handler a caller of its own type, so the handler's parameters name its
// gate and a mismatch fails to compile:
//   (AppState&, http::Request&)                          Gate::none, Gate::access_key
//   (AppState&, http::Request&, const Account&)          Gate::signed_in
//   (AppState&, http::Request&, const Admin&)            Gate::admin
//   (AppState&, http::Request&, const GmOrAdmin&)        Gate::gm_or_admin
//   (AppState&, http::Request&, const MemberContext&)    Gate::member
//   (AppState&, http::Request&, const GmOrAssistant&)    Gate::gm_or_assistant
//   (AppState&, http::Request&, const Gm&)               Gate::gm
// and, optionally, one more parameter by value: the request's input, read by `RouteInput<T>`
// (the JSON body record T unless a subsystem specialises it, as for a typed query).
//
// Order: a write (POST, PUT, PATCH, DELETE) that carries the session cookie and an Origin
// other than the request's own host and port is refused first with 403 "request from another
// site's page", on every route but those behind `Gate::access_key`: they never read the cookie,
// so a page elsewhere gains nothing by it (a browser adds the cookie, and cached HTTP
// credentials in Authorization, on its own; it adds no access key). Then a route's own first
// check runs, when it has one (the WebSocket handshake of /ws, read before any cookie). Then
// the gate runs: the sign-in, the membership of the running world (member gates), the role; its
// failure is the answer, whatever the body holds, and the input is read after it. A route whose
// role is checked only once its input is read (a malformed body refused before a missing right)
// says `Rights::after_input`: then the sign-in and the membership run first, the input is
// read, and the role check (GM, administrator) follows.

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "server/accounts/auth.hpp"
#include "server/accounts/callers.hpp"
#include "server/http/handler.hpp"
#include "server/http/json_body.hpp"
#include "server/http/router.hpp"

namespace kestu::server {

// Whether the gate checks a role (or the administrator flag) after the sign-in and membership.
constexpr bool checks_role(Gate gate) {
  return gate == Gate::admin || gate == Gate::gm_or_admin || gate == Gate::gm_or_assistant || gate == Gate::gm;
}

// The gates whose 403 text is the route's own: each of their routes names it. The others
// answer with their fixed texts ("GM only", "server admin only").
constexpr bool takes_route_refusal(Gate gate) { return gate == Gate::gm_or_admin || gate == Gate::gm_or_assistant; }

// When the role check runs: before the route's input is read, or after.
enum class Rights { before_input, after_input };

// A route's gate as its table names it: the gate, with the route's 403 text for the gates that
// take one (`{Gate::gm_or_assistant, "GM only"}`).
struct RouteGate {
  Gate gate = Gate::none;
  std::string_view refusal;
  constexpr RouteGate(Gate gate) : gate(gate) {}  // NOLINT: implicit, so a table names a plain gate as it is
  constexpr RouteGate(Gate gate, std::string_view refusal) : gate(gate), refusal(refusal) {}
};

// What the route runner needs of a route's gate.
struct GateRule {
  Gate gate = Gate::none;
  Rights rights = Rights::before_input;
  std::string_view refusal;  // empty unless the gate takes the route's own text
};

// Runs one route: the gate, the input, the handler.
using RouteRunner = boost::asio::awaitable<http::Reply> (*)(std::shared_ptr<AppState> state, http::Request& request,
                                                             GateRule rule);

// A route's own check before its gate; its refusal, when it gives one, is the answer.
using FirstCheck = std::optional<http::Response> (*)(const http::Request& request);

struct GatedRoute {
  std::string_view method;
  std::string_view path;  // the full path pattern, "/api/..." for the JSON API
  Gate gate = Gate::none;
  Rights rights = Rights::before_input;
  std::string_view refusal;  // the gate's 403 text where the route names it
  http::BodyLimit body_limit;
  RouteRunner run = nullptr;
  // Streamed: the handler reads its body piece by piece (http::read_body_chunk).
  http::BodyDelivery body_delivery = http::BodyDelivery::whole;
  FirstCheck first_check = nullptr;
};

// How a route's typed input is read; a subsystem specialises it for an input that is not a
// JSON body (for example a query record).
template <class T>
struct RouteInput {
  static boost::asio::awaitable<std::expected<T, http::Response>> read(http::Request& request) {
    return http::read_json<T>(request);
  }
};

// A signed-in caller on its way through the gate: the account, and the member once the
// membership of the running world has been read (member gates).
struct Admission {
  Account account;
  std::optional<MemberContext> member;
};

// Which side of the input a step of the gate runs on.
enum class InputSide { before, after };

// The steps of the gate after the sign-in that `rule.rights` puts on `side`: the membership
// (409 "no game in session", 403 "you are not a member of this game") before the input, and
// the role check: 403 "server admin only", "GM only" (gm only, not an assistant), or the
// route's own text for the gates that take one. An administrator passes `gm_or_admin`
// without a world; anyone else needs the role gm in the running world.
boost::asio::awaitable<ApiResult<void>> admit(AppState& state, Admission& admission, GateRule rule, InputSide side);

namespace route_detail {

template <class F>
struct Signature;

template <class T>
inline constexpr bool is_caller = gate_of_caller<T>.has_value();

template <class... Params>
struct Parameters {
  static constexpr std::size_t count = 0;
  using Caller = void;
  using Input = void;
};
template <class First, class... Rest>
struct Parameters<First, Rest...> {
  static constexpr std::size_t count = 1 + sizeof...(Rest);
  static constexpr bool first_is_caller = is_caller<First>;
  using Caller = std::conditional_t<first_is_caller, First, void>;
  using Input = std::conditional_t<first_is_caller, typename Parameters<Rest...>::First, First>;
  static_assert(count <= 2 && (count < 2 || first_is_caller), "a route handler takes at most a caller and one input");
};
template <class Only>
struct Parameters<Only> {
  static constexpr std::size_t count = 1;
  static constexpr bool first_is_caller = is_caller<Only>;
  using First = Only;
  using Caller = std::conditional_t<first_is_caller, Only, void>;
  using Input = std::conditional_t<first_is_caller, void, Only>;
};

template <class... Params>
struct Signature<boost::asio::awaitable<http::Reply> (*)(AppState&, http::Request&, Params...)>
    : Parameters<std::remove_cvref_t<Params>...> {
  static constexpr bool has_input = !std::is_void_v<typename Parameters<std::remove_cvref_t<Params>...>::Input>;
};

template <class S>
using CallerOf = typename S::Caller;
template <class S>
using InputOf = typename S::Input;

// The caller the handler takes, from an admission that has passed the whole gate.
template <class Caller>
Caller caller_of(Admission& admission) {
  if constexpr (std::is_base_of_v<MemberContext, Caller>)
    return Caller{std::move(*admission.member)};
  else
    return Caller{std::move(admission.account)};
}

// Written without CO_TRY: g++ 12 fails on its statement expressions in a coroutine template.
template <auto handler>
boost::asio::awaitable<http::Reply> run(std::shared_ptr<AppState> state, http::Request& request, GateRule rule) {
  using S = Signature<decltype(handler)>;
  using Caller = CallerOf<S>;
  using Input = InputOf<S>;
  if constexpr (std::is_void_v<Caller>) {
    if constexpr (std::is_void_v<Input>) {
      co_return co_await handler(*state, request);
    } else {
      auto input = co_await RouteInput<Input>::read(request);
      if (!input) co_return std::unexpected(http::Refusal(std::move(input).error()));
      co_return co_await handler(*state, request, std::move(*input));
    }
  } else {
    auto account = co_await session_user(*state, request);
    if (!account) co_return std::unexpected(http::Refusal(std::move(account).error()));
    if (!http::sign_in(request, account->id)) co_return std::unexpected(http::Refusal(http::signed_in_over_share()));
    Admission admission{std::move(*account), std::nullopt};
    auto admitted = co_await admit(*state, admission, rule, InputSide::before);
    if (!admitted) co_return std::unexpected(http::Refusal(std::move(admitted).error()));
    if constexpr (std::is_void_v<Input>) {
      co_return co_await handler(*state, request, caller_of<Caller>(admission));
    } else {
      auto input = co_await RouteInput<Input>::read(request);
      if (!input) co_return std::unexpected(http::Refusal(std::move(input).error()));
      admitted = co_await admit(*state, admission, rule, InputSide::after);
      if (!admitted) co_return std::unexpected(http::Refusal(std::move(admitted).error()));
      co_return co_await handler(*state, request, caller_of<Caller>(admission), std::move(*input));
    }
  }
}

}  // namespace route_detail

// One route: `handler` behind `gate`. The gate must be the one of the handler's caller type,
// carry a 403 text exactly when it takes the route's own, and `Rights::after_input` needs a
// gate that checks a role and a handler with an input.
template <auto handler>
consteval GatedRoute route(std::string_view method, std::string_view path, RouteGate gate,
                          Rights rights = Rights::before_input, http::BodyLimit body_limit = {},
                          http::BodyDelivery body_delivery = http::BodyDelivery::whole,
                          FirstCheck first_check = nullptr) {
  using S = route_detail::Signature<decltype(handler)>;
  using Caller = route_detail::CallerOf<S>;
  Gate handler_gate = Gate::none;
  if constexpr (!std::is_void_v<Caller>) handler_gate = *gate_of_caller<Caller>;
  const bool fits = gate.gate == handler_gate || (gate.gate == Gate::access_key && handler_gate == Gate::none);
  if (!fits) throw "the gate does not fit the handler's caller parameter";
  if (gate.refusal.empty() == takes_route_refusal(gate.gate))
    throw "a 403 text goes with the gm_or_admin and gm_or_assistant gates, and only with them";
  if (rights == Rights::after_input && (!checks_role(gate.gate) || !S::has_input))
    throw "rights after the input need a gate that checks a role and a handler that takes an input";
  return GatedRoute{method, path, gate.gate, rights, gate.refusal, body_limit, route_detail::run<handler>,
                    body_delivery, first_check};
}

// Registers every route of `routes` on `router`; a limit other than the default, and a
// streamed body, apply to the route's whole path.
void add_routes(http::Router& router, std::span<const GatedRoute> routes);

}  // namespace kestu::server
